// The pill's window under Xvfb follows a position chosen while it shows: each
// status that shows it puts the window where the setting says, as X reports it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>

#include "app/context/assets-test-support.h"
#include "app/shell/shell.h"
#include "app/windows/windows.h"
#include "tests/support/desktop-session.h"
#include "tests/support/main-loop.h"

namespace {

using namespace std::chrono_literals;
using settings::OverlayPosition;

// Where X has the window, in physical pixels.
std::pair<int, int> on_screen(GtkWindow* window) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
  return {x, y};
}

// Where the placement puts the pill on the only monitor.
std::pair<int, int> expected(OverlayPosition position) {
  GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  auto placed = windows::overlay_placement(position, 1.0, 1.0, {area.x, area.y, area.width, area.height});
  return {placed.x, placed.y};
}

TEST(OverlayPlaceDesktopTest, VisiblePillMovesToAPositionChosenWhileItShows) {
  testing_support::shared_desktop();
  shell::Config config;
  config.asset = assets::testing::table_assets({{"/index.html", "<!doctype html><html><body></body></html>"}});
  shell::Shell shell(config);
  ASSERT_TRUE(shell.open_display().ok());
  ASSERT_EQ(gdk_display_get_n_monitors(gdk_display_get_default()), 1);
  auto state = std::make_shared<lib::AppState>();
  lib::App app{state, {}};
  auto choose = [&](OverlayPosition position) {
    std::lock_guard lock(state->settings_mutex);
    state->settings.overlay_position = position;
  };
  ASSERT_TRUE(windows::create_overlay(app).ok());
  GtkWindow* window = shell.window("overlay");
  ASSERT_NE(window, nullptr);

  choose(OverlayPosition::TopCenter);
  windows::show_overlay(app);
  const auto top = expected(OverlayPosition::TopCenter);
  EXPECT_TRUE(testing_support::pump_until([&] { return on_screen(window) == top; }, 10s))
      << on_screen(window).first << "," << on_screen(window).second;

  // Every later status of the same dictation shows the pill again.
  for (OverlayPosition position : {OverlayPosition::BottomRight, OverlayPosition::TopRight, OverlayPosition::BottomCenter}) {
    SCOPED_TRACE(static_cast<int>(position));
    choose(position);
    windows::show_overlay(app);
    const auto want = expected(position);
    EXPECT_TRUE(testing_support::pump_until([&] { return on_screen(window) == want; }, 10s))
        << on_screen(window).first << "," << on_screen(window).second << " wanted " << want.first << ","
        << want.second;
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(std::pair(width, height), std::pair(480, 100)) << "a shown pill is not resized";
  }
  webkit_web_view_terminate_web_process(shell.web_view("overlay"));
}

}  // namespace
