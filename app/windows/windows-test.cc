/*
 * Checks the window arithmetic as plain functions of numbers, with no display, shell or window
 * behind them: where the pill goes, which zoom a page width stands for, how the pill's shapes are
 * cut and how far a wizard grows. The expected values follow from the 480 x 100 pill and the 480 x
 * 720 wizard, so a change to those sizes or to the margins has to be carried over here.
 */
#include "app/windows/windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using settings::OverlayPosition;

// The third case has a work area that starts at x 1920, which has to be added to the centring:
// 1920 + (1280 - 480) / 2 = 2320. At scale 2 the pill and its margins double along with the area.
TEST(OverlayTest, PlacementOnTheWorkArea) {
  struct Case {
    OverlayPosition position;
    double zoom, scale;
    windows::WorkArea area;
    windows::Placement expected;
  } cases[] = {
      {OverlayPosition::TopCenter, 1, 1, {0, 0, 1920, 1040}, {720, 8, 480, 100}},
      {OverlayPosition::BottomRight, 1, 1, {0, 0, 1920, 1040}, {1436, 932, 480, 100}},
      {OverlayPosition::BottomCenter, 1, 1, {1920, 0, 1280, 800}, {2320, 692, 480, 100}},
      {OverlayPosition::TopRight, 1, 2, {0, 0, 3840, 2080}, {2872, 16, 960, 200}},
      // Above 1.2 and 1.5 the margins turn negative.
      {OverlayPosition::TopRight, 2, 1, {0, 0, 1920, 1040}, {976, -8, 960, 200}},
  };
  for (const Case& c : cases) {
    auto placed = windows::overlay_placement(c.position, c.zoom, c.scale, c.area);
    EXPECT_EQ(placed.x, c.expected.x) << static_cast<int>(c.position) << " zoom " << c.zoom;
    EXPECT_EQ(placed.y, c.expected.y) << static_cast<int>(c.position) << " zoom " << c.zoom;
    EXPECT_EQ(placed.width, c.expected.width);
    EXPECT_EQ(placed.height, c.expected.height);
  }
}

// None means the window can stay as it is. 480 x 1.0 / 384 gives 1.25, while 60 would give 8 and
// 2000 would give 0.24, so those two end at the limits 4.0 and 0.5.
TEST(OverlayTest, ZoomFromTheReportedViewport) {
  EXPECT_EQ(windows::zoom_for_viewport(1.0, 480), std::nullopt);
  EXPECT_EQ(windows::zoom_for_viewport(1.0, 384), 1.25);
  EXPECT_EQ(windows::zoom_for_viewport(1.0, 0.5), std::nullopt);
  EXPECT_EQ(windows::zoom_for_viewport(1.0, NAN), std::nullopt);
  EXPECT_EQ(windows::zoom_for_viewport(1.0, 60), 4.0);
  EXPECT_EQ(windows::zoom_for_viewport(1.0, 2000), 0.5);
  EXPECT_EQ(windows::zoom_for_viewport(1.0, 478), std::nullopt) << "a change below 0.01";
  // The page reports its width under the current zoom.
  EXPECT_EQ(windows::zoom_for_viewport(1.25, 480), std::nullopt);
  // The window is 480 x 1.25 = 600 wide, and 600 / 400 gives 1.5.
  EXPECT_EQ(windows::zoom_for_viewport(1.25, 400), 1.5);
}

TEST(OverlayTest, InputShapeAndConversions) {
  // The origin is rounded down and the size up plus one pixel: 100.2 becomes 101, then 102.
  auto shape = windows::input_rectangle(10.4, 5.6, 100.2, 30.0, 1.0);
  EXPECT_EQ(shape.x, 10);
  EXPECT_EQ(shape.y, 5);
  EXPECT_EQ(shape.width, 102);
  EXPECT_EQ(shape.height, 31);
  EXPECT_EQ(windows::to_i32(-2.9), -2);
  EXPECT_EQ(windows::to_i32(NAN), 0);
  EXPECT_EQ(windows::to_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(windows::to_i32(-1e12), std::numeric_limits<std::int32_t>::min());
}

// The window's shape without a compositing manager: rows that cover the
// rounded box and nothing beside it, the same at top and bottom.
TEST(OverlayTest, RoundedOutline) {
  struct Case {
    windows::Placement box;
    double radius;
    double used;  // the radius once clamped to half the box's shorter side
  };
  const Case cases[] = {
      {{50, 8, 381, 37}, 18, 18},     // the pill
      {{50, 8, 381, 69}, 18, 18},     // the tall pill, with the reason line
      {{0, 0, 100, 20}, 50, 10},      // a radius beyond half the height
      {{3, 4, 10, 10}, 0, 0},         // square corners
      {{0, 0, 761, 137}, 36, 36},     // zoom 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box.width);
    auto rows = windows::rounded_rows(c.box, c.radius);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.box.height));
    double area = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const windows::Placement& row = rows[i];
      const windows::Placement& mirror = rows[rows.size() - 1 - i];
      EXPECT_EQ(row.y, c.box.y + static_cast<int>(i));
      EXPECT_EQ(row.height, 1);
      EXPECT_GE(row.x, c.box.x);
      EXPECT_LE(row.x + row.width, c.box.x + c.box.width);
      EXPECT_EQ(row.x - c.box.x, c.box.x + c.box.width - (row.x + row.width)) << "centred";
      EXPECT_EQ(row.width, mirror.width) << "row " << i;
      area += row.width;
    }
    // Each corner loses its square less a quarter circle, so the four together lose (4 - pi) r².
    // Rounding every row to whole pixels is what the one per cent allows for.
    const double rounded = double(c.box.width) * c.box.height - (4 - M_PI) * c.used * c.used;
    EXPECT_NEAR(area, rounded, rounded * 0.01);
    EXPECT_EQ(rows[rows.size() / 2].width, c.box.width) << "the middle row is whole";
    // Skipped for square corners, where the first row is as wide as the box.
    if (c.used > 2) {
      EXPECT_LT(rows.front().width, c.box.width - c.used) << "the corners are cut";
    }
  }
}

// At 480 wide with a viewport of 400 the zoom is 1.2, which gives 576 x 864. With 700 and 500 it
// is 1.4: the width wanted is 672, so the present 700 stays and only the height grows.
TEST(WizardTest, GrowsOnlyWhenThePageIsZoomed) {
  EXPECT_EQ(windows::grown_wizard_size(480, 720, 480), std::nullopt);
  EXPECT_EQ(windows::grown_wizard_size(480, 720, 400), std::pair(576, 864));
  EXPECT_EQ(windows::grown_wizard_size(700, 720, 500), std::pair(700, 1008)) << "a side never shrinks";
  EXPECT_EQ(windows::grown_wizard_size(600, 900, 480), std::nullopt) << "already large enough";
}

}  // namespace
