// The real program's pill on a private desktop during a dictation: the web
// view's own picture of it, and clicks beside it reaching the window below.
// The picture stays in build/ui-screenshots to be looked at.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "app/mcp/bridge.h"
#include "app/lib/window-pictures-test-support.h"
#include "tests/support/desktop-session.h"
#include "tests/support/main-loop.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;
using namespace lib::testing;

struct PillPicture {
  json reply;  // null when the call failed
  std::string error;
  shell::Image image;  // empty without a picture
};

// The pill through the control socket, as an AI tool gets it.
PillPicture capture_pill() {
  auto reply = mcp::call_app(mcp::Request{mcp::CapturePill{}});
  if (!reply.ok()) return {nullptr, reply.error(), {}};
  PillPicture picture{reply.value(), "", {}};
  if (!picture.reply["png"].is_string()) return picture;
  gsize size = 0;
  guchar* bytes = g_base64_decode(picture.reply["png"].get<std::string>().c_str(), &size);
  std::string png(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  testing_support::write_file(screenshots() / "program-pill.png", png);
  auto image = shell::decode_png(reinterpret_cast<const unsigned char*>(png.data()), png.size());
  if (image.ok()) picture.image = image.value();
  else picture.error = image.error();
  return picture;
}

bool drawn(const shell::Image& image) {
  return image.width > 0 && testing_support::not_blank(image.rgba, image.width, image.height, 0.02);
}

TEST(ProgramPillDesktopTest, ShownPillIsDrawnAndClicksBesideItReachTheWindowBelow) {
  testing_support::shared_desktop();
  testing_support::require_program("xdotool");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  // Silence after the words keeps the dictation listening while the clicks
  // come.
  fs::path audio = testing_support::write_words(dir, {"hello", "world"}, 60.0);
  testing_support::write_settings(dir, R"({"onboarding_done": true, "mcp_enabled": true})");
  QuorvaneProgram program(dir);
  pid_t first = program.start({}, {"QUORVANE_TEST_AUDIO=" + audio.string()});
  ASSERT_TRUE(program.wait_for_log("speech model parakeet-tdt-0.6b-v2-int8 loaded")) << program.log();
  ASSERT_TRUE(program.wait_for_log("mcp: AI tools can use Quorvane")) << program.log();

  PillPicture hidden = capture_pill();
  ASSERT_FALSE(hidden.reply.is_null()) << hidden.error;
  EXPECT_FALSE(hidden.reply["pill"]["visible"].get<bool>());
  EXPECT_TRUE(hidden.reply["png"].is_null());

  // A window of ours where the pill will show, so that the pill opens above it.
  GtkWidget* below = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(below), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(below), 1280, 300);
  gtk_window_move(GTK_WINDOW(below), 0, 0);
  gtk_widget_add_events(below, GDK_BUTTON_PRESS_MASK);
  std::vector<std::pair<int, int>> presses;
  g_signal_connect(below, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer out) {
                     static_cast<decltype(presses)*>(out)->emplace_back(static_cast<int>(event->x_root),
                                                                        static_cast<int>(event->y_root));
                     return FALSE;
                   }),
                   &presses);
  // Clicks that come before the first frame are dropped.
  bool below_drawn = false;
  g_signal_connect(below, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer out) {
                     *static_cast<bool*>(out) = true;
                     return FALSE;
                   }),
                   &below_drawn);
  // In a colour of its own, to be told apart from the pill and from black.
  g_signal_connect_after(below, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) {
                           cairo_set_source_rgb(cr, 0, 160 / 255.0, 80 / 255.0);
                           cairo_paint(cr);
                           return FALSE;
                         }),
                         nullptr);
  gtk_widget_show_all(below);
  ASSERT_TRUE(testing_support::pump_until([&] { return below_drawn; }, 5s));

  EXPECT_EQ(program.run({"toggle"}), 0);
  // The words are in the recogniser's guess, then reach the page.
  ASSERT_TRUE(program.wait_for_log("\"hello\", \"world\"]", 30s)) << program.log();
  // The pill as the web view draws it: see-through around the pill, the
  // words drawn on it. The first dictation may come before the page's own
  // process has started, which takes seconds on a loaded machine.
  PillPicture shown;
  EXPECT_TRUE(testing_support::eventually([&] { return drawn((shown = capture_pill()).image); }, 60s))
      << "the pill was not drawn: " << (shown.error.empty() ? shown.reply.dump() : shown.error) << "\n"
      << program.log();
  ASSERT_FALSE(shown.reply.is_null());
  EXPECT_TRUE(shown.reply["pill"]["visible"].get<bool>());
  ASSERT_GT(shown.image.width, 0);
  const shell::Image& picture = shown.image;
  for (auto [x, y] : {std::pair{0, 0}, {picture.width - 1, 0}, {0, picture.height - 1}}) {
    EXPECT_EQ(at(picture, x, y).a, 0) << "not see-through at " << x << "," << y;
  }
  // The pill's window is above ours: a click beside the pill reaches ours
  // once the page has reported where it draws, one on it does not.
  const std::string pill_window = find_window("Quorvane");
  Geometry geometry = window_geometry(pill_window);
  ASSERT_EQ(geometry.width, 480) << "the pill's window is not shown";
  int left = geometry.x, top = geometry.y;

  // No compositing manager runs here: on the screen, the window beside the
  // pill and at its rounded corners is ours below, not a black box.
  auto shows_below = [](const shell::Image& screen, int x, int y) {
    Pixel p = at(screen, x, y);
    return std::abs(p.r - 0) < 12 && std::abs(p.g - 160) < 12 && std::abs(p.b - 80) < 12;
  };
  // The pill's box: the pixels that are not ours.
  struct Box {
    int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
  };
  auto pill_box = [&](const shell::Image& screen) {
    Box box;
    for (int y = 0; y < screen.height; ++y) {
      for (int x = 0; x < screen.width; ++x) {
        if (shows_below(screen, x, y)) continue;
        box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x), std::max(box.bottom, y)};
      }
    }
    return box;
  };
  shell::Image screen;
  Box box;
  // Our window redraws what the pill's window uncovers: the main loop runs
  // between the pictures.
  auto next_picture = std::chrono::steady_clock::now();
  bool shaped = testing_support::pump_until(
      [&] {
        if (std::chrono::steady_clock::now() < next_picture) return false;
        next_picture = std::chrono::steady_clock::now() + 100ms;
        screen = grab_once(pill_window, screenshots() / "program-pill-on-screen.png");
        if (screen.width == 0) return false;
        box = pill_box(screen);
        return shows_below(screen, 0, 0) && shows_below(screen, screen.width - 1, screen.height - 1) &&
               box.right - box.left > 300 && box.bottom - box.top > 30;
      },
      30s);
  auto below_share = [&] {
    int seen = 0;
    for (int y = 0; y < screen.height; ++y) {
      for (int x = 0; x < screen.width; ++x) seen += shows_below(screen, x, y);
    }
    return fmt::format("{} of the window's {} pixels show the window below", seen, screen.width * screen.height);
  };
  ASSERT_TRUE(shaped) << "the pill's window covers the window below (" << box.left << "," << box.top << " to "
                      << box.right << "," << box.bottom << "; " << below_share()
                      << "); see program-pill-on-screen.png";
  std::printf("%s\n", below_share().c_str());
  EXPECT_LE(box.right - box.left + 1, 382) << "wider than the pill";
  EXPECT_LE(box.bottom - box.top + 1, 70) << "taller than the pill";
  for (auto [x, y] : {std::pair{box.left, box.top}, {box.right, box.top}, {box.left, box.bottom}, {box.right, box.bottom}}) {
    EXPECT_TRUE(shows_below(screen, x, y)) << "the pill's corner at " << x << "," << y << " is not rounded";
  }
  EXPECT_FALSE(shows_below(screen, (box.left + box.right) / 2, (box.top + box.bottom) / 2)) << "no pill drawn";
  auto click = [](int x, int y) {
    return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
  };
  bool passed = false;
  for (int attempt = 0; attempt < 20 && !passed; ++attempt) {
    ASSERT_TRUE(click(left + 10, top + 90));
    passed = testing_support::pump_until([&] { return !presses.empty(); }, 1s);
  }
  ASSERT_TRUE(passed) << "the clicks beside the pill were lost";
  EXPECT_EQ(presses.front(), (std::pair{left + 10, top + 90}));
  presses.clear();
  ASSERT_TRUE(click(left + 200, top + 34));
  testing_support::pump_until([] { return false; }, 500ms);
  EXPECT_TRUE(presses.empty()) << "a click on the pill went through it";

  gtk_widget_destroy(below);
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 15s), 0) << program.log();
}

// The pill's leave, as the screen shows it every 40 ms (no compositing
// manager: the desktop below is black). Fading, the pill only darkens; a
// picture with light pixels where the pill at rest had dark ones shows its
// words a second time. The pictures stay as program-pill-leave-*.png.
TEST(ProgramPillDesktopTest, LeavingPillNeverShowsItsContentTwice) {
  testing_support::shared_desktop();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  // Silence after the words keeps the dictation listening until the pill
  // has drawn: on a loaded machine its page loads for longer than "done"
  // stays.
  fs::path audio = testing_support::write_words(dir, {"hello", "world"}, 60.0);
  testing_support::write_settings(dir, R"({"onboarding_done": true})");
  QuorvaneProgram program(dir);
  pid_t first = program.start({}, {"QUORVANE_TEST_AUDIO=" + audio.string()});
  ASSERT_TRUE(program.wait_for_log("speech model parakeet-tdt-0.6b-v2-int8 loaded")) << program.log();
  EXPECT_EQ(program.run({"toggle"}), 0);
  const std::string pill_window = find_window("Quorvane");
  ASSERT_FALSE(pill_window.empty());
  ASSERT_TRUE(testing_support::eventually([&] { return drawn(grab_once(pill_window, dir / "frame.png")); }, 60s))
      << "the listening pill was never drawn\n" << program.log();
  // Stopped before its words, the dictation would end with nothing to show.
  ASSERT_TRUE(program.wait_for_log("\"hello\", \"world\"]", 30s)) << program.log();
  EXPECT_EQ(program.run({"toggle"}), 0);
  ASSERT_TRUE(program.wait_for_log("→ Done", 60s)) << program.log();
  // At rest, then from the idle status until a second after it. The status
  // is read after each picture: one that began before it and ended after
  // may show the leave.
  shell::Image rest;
  std::vector<shell::Image> leaving;
  std::optional<std::chrono::steady_clock::time_point> idle_at;
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < 30s) {
    const auto at = std::chrono::steady_clock::now();
    if (idle_at && at - *idle_at > 1s) break;
    shell::Image image = grab_once(pill_window, dir / "frame.png");
    if (!idle_at && program.log().find("→ Idle") != std::string::npos) idle_at = std::chrono::steady_clock::now();
    (idle_at ? leaving.emplace_back() : rest) = std::move(image);
    std::this_thread::sleep_until(at + 40ms);
  }
  ASSERT_TRUE(idle_at) << program.log();
  ASSERT_TRUE(drawn(rest)) << "the pill at rest was not drawn\n" << program.log();
  auto save = [](shell::Image image, const std::string& name) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                 image.height, image.width * 4, nullptr, nullptr);
    gdk_pixbuf_save(pixbuf, (screenshots() / name).c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  };
  save(rest, "program-pill-leave-rest.png");
  for (std::size_t i = 0; i < leaving.size(); ++i) {
    const shell::Image& frame = leaving[i];
    if (frame.width != rest.width || frame.height != rest.height) continue;
    std::size_t lighter = 0;
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) lighter += luminance(at(frame, x, y)) > luminance(at(rest, x, y)) + 48;
    }
    const double share = static_cast<double>(lighter) / (static_cast<double>(frame.width) * frame.height);
    save(frame, fmt::format("program-pill-leave-{:02}.png", i));
    EXPECT_LT(share, 0.002) << "picture " << i << " of the leave: " << lighter << " pixels lighter than at rest";
  }
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 15s), 0) << program.log();
}

}  // namespace
