// The process-wide logger: set up once, so this file runs in its own process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/logbuf/logbuf.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

TEST(InitLogging, OnceWithLevelFromTheEnvironment) {
  EXPECT_TRUE(logbuf::recent_lines().empty());

  TempDir dir;
  ScopedEnv state("XDG_STATE_HOME", (dir / "state").c_str());
  ScopedEnv level(logbuf::kLevelVariable, "debug");
  fs::path log = dir / "state" / "quorvane" / "quorvane.log";
  write_file(log, std::string(logbuf::kMaxStartSize + 1, 'x'));
  testing::internal::CaptureStderr();
  {
    logbuf::init_logging();
    EXPECT_EQ(logbuf::max_level(), 4);
    core::log::debug("quorvane_lib::settings", "settings: {}", "debug line");
    core::log::debug("updater", "updater debug");
    core::log::info("gio", "library info");
    core::log::trace("quorvane_lib", "too detailed");

    // Changed at run time, as the log-level request does.
    logbuf::set_max_level(1);
    core::log::warn("quorvane_lib", "hidden warning");
    core::log::error("quorvane_lib", "shown error");
    logbuf::set_max_level(3);

    // A second set-up changes nothing.
    ScopedEnv other_state("XDG_STATE_HOME", (dir / "other").c_str());
    logbuf::init_logging();
    core::log::info("quorvane_lib", "after second init");
  }
  std::string err = testing::internal::GetCapturedStderr();
  auto lines = logbuf::recent_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} DEBUG quorvane_lib::settings: settings: debug line"));
  EXPECT_THAT(lines[1], testing::EndsWith(" DEBUG updater: updater debug"));
  EXPECT_THAT(lines[2], testing::EndsWith(" ERROR quorvane_lib: shown error"));
  EXPECT_THAT(lines[3], testing::EndsWith(" INFO  quorvane_lib: after second init"));

  std::string expected;
  for (const auto& line : lines) expected += line + "\n";
  // The oversized file was emptied before the first line; stderr got the same lines.
  EXPECT_EQ(read_file(log), expected);
  EXPECT_EQ(err, expected);
  // The second call opened its own file only to close it again.
  EXPECT_EQ(read_file(dir / "other" / "quorvane" / "quorvane.log"), "");
}

}  // namespace
