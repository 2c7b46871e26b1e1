// The pill's snapshot under Xvfb: a real web view rendering a test page in the
// overlay window, captured from another thread while the main loop runs.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>


#include "app/context/assets-test-support.h"
#include "app/shell/shell.h"
#include "app/shell/tray.h"
#include "app/windows/capture-test-support.h"
#include "tests/support/desktop-session.h"

namespace {

using namespace std::chrono_literals;

// A red pill on a transparent page; the page says when it has painted.
constexpr const char* kPage =
    "<!doctype html><html><head><style>html,body{margin:0;background:transparent}"
    "#pill{position:absolute;left:140px;top:30px;width:200px;height:40px;background:#ff0000}</style>"
    "<script src=\"/page.js\"></script></head><body><div id=\"pill\"></div></body></html>";
// A callback asked for in one frame runs before that frame is drawn, so the message waits for a
// second one, when the first frame has gone by.
constexpr const char* kScript =
    "requestAnimationFrame(() => requestAnimationFrame(() =>"
    " window.webkit.messageHandlers.quorvane.postMessage({cmd: 'painted', args: {}})));";
// A page whose script never gives the web process back.
constexpr const char* kStuckPage = "<!doctype html><html><head><script src=\"/stuck.js\"></script></head></html>";
// The message goes out before the loop starts, since nothing after the loop would ever run.
constexpr const char* kStuckScript =
    "window.webkit.messageHandlers.quorvane.postMessage({cmd: 'stuck', args: {}}); for (;;) {}";

using testing_support::pump_until;

// The capture blocks its caller until the main loop has done the work, so it runs on a worker
// while this thread pumps; called directly here it would only time out.
auto capture() { return windows::testing::capture_on_worker("overlay"); }

// One shell goes through the window's states in order: missing, hidden, shown, reloading, stuck.
// The stuck page comes last because its web process can draw nothing afterwards.
TEST(CaptureDesktopTest, HiddenShownAndStuckPill) {
  testing_support::shared_desktop();
  shell::Config config;
  config.asset = assets::testing::table_assets({
      {"/index.html", kPage}, {"/page.js", kScript}, {"/stuck.html", kStuckPage}, {"/stuck.js", kStuckScript}});
  shell::Shell shell(config);
  ASSERT_TRUE(shell.open_display().ok());
  bool painted = false, stuck = false;
  // Both flags stay true once set, so each wait below relies on its message not having come
  // before.
  shell.set_command_handler([&](shell::Invocation call, shell::Reply reply) {
    painted = painted || call.command == "painted";
    stuck = stuck || call.command == "stuck";
    reply(nlohmann::ordered_json(nullptr));
    return true;
  });

  auto [missing, missing_wait] = capture();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "the pill window does not exist");
  auto [no_settings, no_settings_wait] = windows::testing::capture_on_worker("settings");
  ASSERT_FALSE(no_settings.ok());
  EXPECT_EQ(no_settings.error(), "the settings window does not exist");

  ASSERT_TRUE(windows::create_overlay(lib::App{}).ok());
  // For a hidden window the geometry is the whole answer: the page is never asked, so nothing here
  // depends on it having loaded.
  auto [hidden, hidden_wait] = capture();
  ASSERT_TRUE(hidden.ok()) << hidden.error();
  EXPECT_FALSE(hidden.value().visible);
  EXPECT_FALSE(hidden.value().png) << "a hidden pill gives no image";
  EXPECT_EQ(hidden.value().width, 480u);
  EXPECT_EQ(hidden.value().height, 100u);
  EXPECT_LT(hidden_wait, 1s) << "a hidden pill gives no wait";

  windows::show_overlay(lib::App{});
  ASSERT_TRUE(pump_until([&] { return painted; })) << "the shown page never painted";
  auto [shown, shown_wait] = capture();
  ASSERT_TRUE(shown.ok()) << shown.error();
  const windows::PillCapture& pill = shown.value();
  EXPECT_TRUE(pill.visible);
  EXPECT_EQ(pill.width, 480u);
  EXPECT_EQ(pill.height, 100u);
  int x = 0, y = 0;
  // The capture multiplies the window's place by the scale factor while GTK's position is
  // unscaled, so the two agree at scale 1.
  gtk_window_get_position(shell.window("overlay"), &x, &y);
  EXPECT_EQ(pill.x, x);
  EXPECT_EQ(pill.y, y);
  ASSERT_TRUE(pill.png);
  ASSERT_EQ(pill.png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto image = shell::decode_png(reinterpret_cast<const unsigned char*>(pill.png->data()), pill.png->size());
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_EQ(image.value().width, 480);
  ASSERT_EQ(image.value().height, 100);
  // Rows follow each other with four bytes a pixel: (240, 50) starts at (50 * 480 + 240) * 4 =
  // 96960. The size checks above keep the index in range.
  auto pixel = [&](int px, int py) {
    const unsigned char* p = &image.value().rgba[(static_cast<std::size_t>(py) * 480 + px) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // The pill covers x 140 to 339 and y 30 to 69, so both corners lie outside it and (240, 50) is
  // its centre.
  EXPECT_EQ(pixel(5, 5)[3], 0) << "the background is transparent";
  EXPECT_EQ(pixel(475, 95)[3], 0);
  EXPECT_EQ(pixel(240, 50), (std::array<int, 4>{255, 0, 0, 255})) << "the pill itself";

  // A capture asked while the page loads again waits for the new page: the
  // question sent into the old one would be dropped with it.
  webkit_web_view_reload(shell.web_view("overlay"));
  auto reloaded = windows::testing::capture_once_drawn("overlay");
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();
  EXPECT_TRUE(reloaded.value().png);

  webkit_web_view_load_uri(shell.web_view("overlay"), "quorvane://localhost/stuck.html");
  // Once this message is in, the script is about to loop or looping, so the capture cannot get its
  // painted report.
  ASSERT_TRUE(pump_until([&] { return stuck; }));
  auto [late, late_wait] = capture();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "the pill did not render in time");
  // The bounds enclose the capture's limit of five seconds, with room above for a slow machine.
  EXPECT_GE(late_wait, 4900ms);
  EXPECT_LT(late_wait, 7s);
  // The endless script would otherwise keep the web process busy.
  webkit_web_view_terminate_web_process(shell.web_view("overlay"));
}

}  // namespace
