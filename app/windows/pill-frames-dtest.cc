// The real program's first pill after a start, as the screen shows it every
// 40 ms, without a compositing manager and with picom, light and dark: in
// the margin of the pill's window, which the pill never reaches, the screen
// shows what it showed before the pill came (an unshaped or unpainted window
// shows black there), and once the pill has gone all of it comes back. Above
// a window of a colour of its own, and above the onboarding's title on its
// try step. Bad frames stay in build/ui-screenshots as pill-frames-*.png to
// be looked at.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/window-pictures-test-support.h"
#include "app/windows/windows.h"
#include "tests/support/desktop-session.h"
#include "tests/support/main-loop.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;
using namespace lib::testing;

constexpr Pixel kBelow{0, 160, 80, 255};
constexpr auto kFrameInterval = 40ms;
// Starts per compositor in one run of the test, light and dark by turns.
constexpr int kStarts = 3;

// Alike, or one is the other under the pill's soft shadow.
bool near(Pixel a, Pixel b) {
  return std::abs(a.r - b.r) < 48 && std::abs(a.g - b.g) < 48 && std::abs(a.b - b.b) < 48;
}

// A screen-wide window in kBelow, under the pill.
class BelowWindow {
 public:
  BelowWindow() : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), screen.width, screen.height);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer drawn) {
                       cairo_set_source_rgb(cr, kBelow.r / 255.0, kBelow.g / 255.0, kBelow.b / 255.0);
                       cairo_paint(cr);
                       *static_cast<bool*>(drawn) = true;
                       return TRUE;
                     }),
                     &drawn_);
    gtk_widget_show(window_);
    EXPECT_TRUE(testing_support::pump_until([&] { return drawn_; }, 10s)) << "the window below never drew";
  }
  ~BelowWindow() { gtk_widget_destroy(window_); }
  BelowWindow(const BelowWindow&) = delete;
  BelowWindow& operator=(const BelowWindow&) = delete;

 private:
  GtkWidget* window_;
  bool drawn_ = false;
};

// picom on the test's display, until compositing is on as GDK sees it.
class Compositor {
 public:
  Compositor() {
    testing_support::require_program("picom");
    process_ = std::make_unique<testing_support::BackgroundProcess>(
        std::vector<std::string>{"picom", "--config", "/dev/null", "--backend", "xrender"});
    EXPECT_TRUE(testing_support::pump_until([] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 30s))
        << "picom did not start compositing";
  }
  ~Compositor() {
    process_.reset();
    testing_support::pump_until([] { return !gdk_screen_is_composited(gdk_screen_get_default()); }, 30s);
  }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

 private:
  std::unique_ptr<testing_support::BackgroundProcess> process_;
};

// Pixels unlike the picture before the pill came: anywhere, or in the
// window's margin only, which the pill and its enter animation never reach.
int changes(const shell::Image& frame, const shell::Image& before, bool margin_only) {
  int changed = 0;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const bool margin = x < 10 || x >= frame.width - 10 || y < 4 || y >= frame.height - 4;
      if ((margin || !margin_only) && !near(at(frame, x, y), at(before, x, y))) ++changed;
    }
  }
  return changed;
}

struct Film {
  int frames = 0;
  int with_pill = 0;
  std::vector<std::string> bad;  // what was wrong, frame by frame
};

// The pill window's place on the screen every 40 ms through a dictation,
// from `press` (which starts it, and stops it once the pill and the words
// have come) until the pill has gone and the screen there is again as before.
// Each frame's margin must be as before; bad frames are saved as
// pill-frames-NAME-N.png.
Film film_dictation(const std::string& name, const QuorvaneProgram& program, const std::function<void()>& press) {
  // Xvfb's one monitor, with no panel: the program puts the pill there.
  GdkRectangle screen;
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  const windows::Placement area = windows::overlay_placement(settings::OverlayPosition::TopCenter, 1.0, 1.0,
                                                             {screen.x, screen.y, screen.width, screen.height});
  const shell::Image before = grab_screen(area.x, area.y, area.width, area.height);
  save_png(before, screenshots() / fmt::format("pill-frames-{}-before.png", name));
  Film film;
  const std::size_t started_at = program.log().size();
  press();
  std::optional<std::size_t> stopped_at;
  bool gone = false;
  const auto started = std::chrono::steady_clock::now();
  auto next = started;
  while (!gone && std::chrono::steady_clock::now() - started < 120s) {
    testing_support::pump_until([&] { return std::chrono::steady_clock::now() >= next; });
    next += kFrameInterval;
    const std::string log = program.log();
    if (!stopped_at && film.with_pill > 0 && log.find("\"hello\", \"world\"]", started_at) != std::string::npos) {
      stopped_at = log.size();
      press();
    }
    const bool idle = stopped_at && log.find("→ Idle", *stopped_at) != std::string::npos;
    shell::Image frame = grab_screen(area.x, area.y, area.width, area.height);
    if (frame.width != before.width || frame.height != before.height) continue;
    ++film.frames;
    const int changed = changes(frame, before, false);
    film.with_pill += changed > 0;
    gone = idle && changed == 0;
    const int margin = changes(frame, before, true);
    if (margin == 0) continue;
    const std::string file = fmt::format("pill-frames-{}-{:03}.png", name, film.frames);
    film.bad.push_back(fmt::format("frame {}: {} pixels of the margin changed ({})", film.frames, margin, file));
    save_png(std::move(frame), screenshots() / file);
  }
  EXPECT_TRUE(gone) << name << ": the pill's place never showed again what it showed before\n" << program.log();
  return film;
}

void write_theme(const TempDir& dir, bool dark) {
  testing_support::write_file(dir / "config/gtk-3.0/settings.ini",
                              fmt::format("[Settings]\ngtk-application-prefer-dark-theme={}\n", dark));
}

// One start in the desktop's light or dark theme: a dictation toggled on
// and off as a shortcut does, its pill filmed from the first toggle.
Film film_first_pill(const std::string& name, bool dark) {
  TempDir dir;
  fs::path audio = testing_support::write_words(dir, {"hello", "world"}, 60.0);
  testing_support::write_settings(dir, R"({"onboarding_done": true})");
  write_theme(dir, dark);
  QuorvaneProgram program(dir);
  pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + audio.string()});
  EXPECT_TRUE(program.wait_for_log("speech model parakeet-tdt-0.6b-v2-int8 loaded")) << program.log();
  // A second launch's toggle waits for its answer: the frames go on meanwhile.
  std::vector<std::future<int>> toggles;
  Film film = film_dictation(name, program, [&] {
    toggles.push_back(std::async(std::launch::async, [&] { return program.run({"toggle"}); }));
  });
  for (std::future<int>& toggled : toggles) EXPECT_EQ(toggled.get(), 0);
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(pid, 15s), 0) << program.log();
  return film;
}

void report(const std::string& name, const Film& film) {
  EXPECT_GT(film.with_pill, 0) << name << ": no frame showed the pill";
  for (const std::string& line : film.bad) ADD_FAILURE() << name << ": " << line;
  std::printf("%s: %d frames, %d with the pill, %zu bad\n", name.c_str(), film.frames, film.with_pill,
              film.bad.size());
}

void film_starts(const std::string& compositor) {
  for (int start = 1; start <= kStarts; ++start) {
    const bool dark = start % 2 == 0;
    const std::string name = fmt::format("{}-{}-{}", compositor, start, dark ? "dark" : "light");
    report(name, film_first_pill(name, dark));
  }
}

// The onboarding window, centred where the pill's window overlaps its top,
// walked to the try step by clicks, pictures cut from the screen.
class OnboardingWalk {
 public:
  OnboardingWalk() {
    if (testing_support::eventually([] { return !find_window(kOnboarding).empty(); }, 60s)) {
      xid_ = find_window(kOnboarding);
    }
  }

  bool found() const { return !xid_.empty(); }

  // Clicks at a place of the 480 x 720 window and waits for the page to
  // draw something else.
  bool click(int x, int y, const std::string& name) {
    const shell::Image before = grab_window(xid_, screenshots() / ("pill-frames-" + name + "-before.png"), 60s);
    Geometry window = window_geometry(xid_);
    if (!xdotool({"mousemove", "--sync", std::to_string(window.x + x), std::to_string(window.y + y), "click", "1",
                  "mousemove", "--sync", std::to_string(window.x + 240), std::to_string(window.y + 600)})) {
      return false;
    }
    shell::Image after = grab_window_until(
        xid_, screenshots() / ("pill-frames-" + name + ".png"),
        [&](const shell::Image& shot) { return changed_share(shot, before) > 0.02; }, 60s);
    return changed_share(after, before) > 0.02;
  }

  bool to_try_step(const std::string& name) {
    for (int step = 2; step <= 4; ++step) {
      if (!click(406, 686, fmt::format("{}-step-{}", name, step))) return false;
    }
    return true;
  }

  // The try step's Start and Stop, which show no other step.
  bool press_start_stop() {
    Geometry window = window_geometry(xid_);
    return xdotool({"mousemove", "--sync", std::to_string(window.x + 73), std::to_string(window.y + 322), "click",
                    "1", "mousemove", "--sync", std::to_string(window.x + 240), std::to_string(window.y + 600)});
  }

 private:
  static constexpr const char* kOnboarding = "Welcome to Quorvane";
  std::string xid_;
};

// A first start's onboarding: on the try step a dictation shows the first
// pill over the wizard's title; the title shows around it and again after it.
Film film_try_step_pill(const std::string& name, bool dark) {
  TempDir dir;
  fs::path audio = testing_support::write_words(dir, {"hello", "world"}, 60.0);
  write_theme(dir, dark);
  QuorvaneProgram program(dir);
  pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + audio.string()});
  EXPECT_TRUE(program.wait_for_log("speech model parakeet-tdt-0.6b-v2-int8 loaded")) << program.log();
  OnboardingWalk walk;
  Film film;
  if (!walk.found() || !walk.to_try_step(name)) {
    ADD_FAILURE() << name << ": the onboarding did not reach its try step\n" << program.log();
    return film;
  }
  film = film_dictation(name, program, [&] { EXPECT_TRUE(walk.press_start_stop()); });
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(pid, 15s), 0) << program.log();
  return film;
}

TEST(PillFramesDesktopTest, FirstPillAfterAStartWithoutCompositorShowsOnlyThePill) {
  testing_support::shared_desktop();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
  BelowWindow below;
  film_starts("no-compositor");
}

TEST(PillFramesDesktopTest, FirstPillAfterAStartWithPicomShowsOnlyThePill) {
  testing_support::shared_desktop();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Compositor picom;
  BelowWindow below;
  film_starts("picom");
}

}  // namespace

TEST(PillFramesDesktopTest, TryStepPillLeavesTheOnboardingTitleAlone) {
  testing_support::shared_desktop();
  testing_support::require_program("xdotool");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  BelowWindow below;
  for (bool dark : {false, true}) {
    const std::string name = fmt::format("onboarding-{}", dark ? "dark" : "light");
    report(name, film_try_step_pill(name, dark));
  }
}
