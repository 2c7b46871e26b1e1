// The real program's windows draw their page as soon as they are shown: from
// the map to the first picture that is not one blank colour, the onboarding
// (a new user's start) and the settings window (`quorvane open`) take no
// longer than a bare web view's window of the same size (bench/floor-webview
// first-draw) in the same run, before and after it. A build that showed the
// window before its page had loaded left it blank grey for seconds while the
// bare view drew.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "app/lib/first-draw-test-support.h"
#include "ime/testing/desktop.h"

namespace lib::testing {

// Failures name the window, not its bytes.
void PrintTo(const ProgramWindow& window, std::ostream* out) { *out << window.name; }

}  // namespace lib::testing

namespace {

using namespace std::chrono_literals;
using namespace lib::testing;

constexpr auto kLimit = 60s;

class ProgramFirstDraw : public ::testing::TestWithParam<ProgramWindow> {};

TEST_P(ProgramFirstDraw, DrawsNoLaterAfterItsShowThanABareView) {
  const ProgramWindow& window = GetParam();
  ime::testing::Desktop desktop;
  FirstDrawWatch watch;
  ASSERT_TRUE(watch.connected());
  auto floor_before = floor_first_draw(watch, window.width, window.height, kLimit);
  auto program = program_first_draw(window, watch, kLimit);
  auto floor_after = floor_first_draw(watch, window.width, window.height, kLimit);
  ASSERT_TRUE(floor_before && floor_after) << "the bare view's window was not shown and drawn";
  ASSERT_TRUE(program) << "the " << window.name << " window was not shown and drawn";
  const double floor_ms = std::max(floor_before->shown_to_drawn_ms(), floor_after->shown_to_drawn_ms());
  EXPECT_LE(program->shown_to_drawn_ms(), floor_ms)
      << "the " << window.name << " window stayed blank " << program->shown_to_drawn_ms()
      << " ms after it was shown; the bare view drew " << floor_before->shown_to_drawn_ms() << " and "
      << floor_after->shown_to_drawn_ms() << " ms after its show";
}

INSTANTIATE_TEST_SUITE_P(Windows, ProgramFirstDraw,
                         ::testing::Values(kProgramWindows[ProgramWindow::Onboarding],
                                           kProgramWindows[ProgramWindow::Settings]),
                         [](const ::testing::TestParamInfo<ProgramWindow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
