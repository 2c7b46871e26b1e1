// The main of every GoogleTest program: its tests run outside the caller's
// desktop session, and in CI a skipped test fails the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "tests/support/session-environment.h"

int main(int argc, char** argv) {
  // A death test's child is this program again, with the parent's environment.
  bool death_test_child = false;
  for (int i = 1; i < argc; ++i) {
    death_test_child |= std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test");
  }
  if (!death_test_child) testing_support::leave_session();
  testing::InitGoogleMock(&argc, argv);
  int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (status == 0 && run.skipped_test_count() > 0 && testing_support::prerequisites_required()) {
    std::fprintf(stderr, "FAILED: %d test(s) skipped, and CI=true needs every prerequisite\n",
                 run.skipped_test_count());
    status = 1;
  }
  return status;
}
