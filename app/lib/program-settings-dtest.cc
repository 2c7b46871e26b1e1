// The real program's settings window as WebKitGTK draws it on a private
// desktop: each page, wide and narrow, light and dark. The pictures stay in
// build/ui-screenshots to be looked at.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <map>

#include "app/lib/window-pictures-test-support.h"
#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;
using namespace lib::testing;

constexpr std::array<const char*, 5> kPages = {"general", "speech", "history", "diagnostics", "feedback"};

// The two layouts are told apart by the line between the page list and the
// page: the sidebar's right edge at x 199 when wide, the list's bottom edge at
// y 82 when narrow. A picture with neither is an old frame cut to the new size.
bool line_at(const shell::Image& shot, int x, int y, int dx, int dy) {
  auto differs = [](Pixel a, Pixel b) { return a.r != b.r || a.g != b.g || a.b != b.b; };
  Pixel line = at(shot, x, y);
  return differs(line, at(shot, x - dx, y - dy)) && differs(line, at(shot, x + dx, y + dy));
}
bool wide_layout(const shell::Image& shot) {
  return shot.width == 960 && line_at(shot, 199, 300, 1, 0) && line_at(shot, 199, 600, 1, 0);
}
bool narrow_layout(const shell::Image& shot) {
  return shot.width == 720 && line_at(shot, 400, 82, 0, 2) && line_at(shot, 600, 82, 0, 2);
}

// The sidebar buttons are 36 pixels high, 2 apart, below 8 of padding; the
// current page's button is tinted where the others show the sidebar. -1 when
// not exactly one is (the pointer's hover tints another on the way).
int tinted_button(const shell::Image& shot) {
  Pixel sidebar = at(shot, 12, 300);
  int tinted = -1;
  for (int page = 0; page < static_cast<int>(kPages.size()); ++page) {
    Pixel p = at(shot, 12, 26 + 38 * page);
    if (p.r == sidebar.r && p.g == sidebar.g && p.b == sidebar.b) continue;
    if (tinted != -1) return -1;
    tinted = page;
  }
  return tinted;
}

// A picture of the window showing `page` at `width`: in the wide layout its
// sidebar button is clicked until the page is the current one.
shell::Image show_page(const std::string& xid, int page, int width, const fs::path& file) {
  EXPECT_TRUE(xdotool({"windowsize", "--sync", xid, std::to_string(width), "680"}));
  auto shown = [&](const shell::Image& shot) {
    return width == 960 ? wide_layout(shot) && tinted_button(shot) == page : narrow_layout(shot);
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  shell::Image shot;
  do {
    shot = grab_window_until(xid, file, [&](const shell::Image& s) { return shown(s) || wide_layout(s); }, 10s);
    if (shot.width == 0 || shown(shot)) return shot;
    if (wide_layout(shot)) {
      Geometry window = window_geometry(xid);
      EXPECT_TRUE(xdotool({"mousemove", "--sync", std::to_string(window.x + 100),
                           std::to_string(window.y + 26 + 38 * page), "click", "1"}));
    }
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << file.filename().string() << ": the page was not shown at width " << width;
  return shot;
}

// Shows each page in the wide window, then narrows the window, and keeps a
// picture of each width. Returns the page area's background brightness (the
// top right corner, away from text).
std::vector<int> show_pages(const std::string& xid, const std::string& theme) {
  std::vector<int> backgrounds;
  std::map<int, std::vector<shell::Image>> shots;
  for (int page = 0; page < static_cast<int>(kPages.size()); ++page) {
    for (int width : {960, 720}) {
      std::string name = "program-settings-" + std::string(kPages[page]) + "-" + std::to_string(width) + "-" + theme;
      shell::Image shot = show_page(xid, page, width, screenshots() / (name + ".png"));
      if (shot.width == 0) {
        ADD_FAILURE() << "the settings window is gone at " << name;
        return backgrounds;
      }
      EXPECT_EQ(shot.width, width) << name;
      EXPECT_EQ(shot.height, 680) << name;
      EXPECT_TRUE(testing_support::not_blank(shot.rgba, shot.width, shot.height)) << name;
      for (const shell::Image& earlier : shots[width]) {
        EXPECT_GT(changed_share(earlier, shot), 0.005) << name << " looks like an earlier page";
      }
      backgrounds.push_back(luminance(at(shot, shot.width - 4, 4)));
      shots[width].push_back(std::move(shot));
    }
  }
  return backgrounds;
}

TEST(ProgramSettingsDesktopTest, SettingsPagesWideAndNarrowInLightAndDark) {
  testing_support::shared_desktop();
  testing_support::require_program("xdotool");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  for (std::string theme : {"light", "dark"}) {
    TempDir dir;
    testing_support::write_file(dir / "config/quorvane/settings.json", R"({"onboarding_done": true})");
    // The web view follows the desktop's preference, which GTK reads here.
    testing_support::write_file(dir / "config/gtk-3.0/settings.ini",
                                "[Settings]\ngtk-application-prefer-dark-theme=" +
                                    std::string(theme == "dark" ? "true" : "false") + "\n");
    QuorvaneProgram program(dir);
    pid_t first = program.start({});
    ASSERT_TRUE(program.wait_for_log(" INFO  quorvane_lib: ready")) << program.log();
    EXPECT_EQ(program.run({"open"}), 0);
    std::string xid = find_window("Quorvane");
    ASSERT_FALSE(xid.empty()) << "no settings window";
    // The page has drawn before the clicks come. A new window's page starts
    // its own process first, which takes seconds on a loaded machine.
    shell::Image first_picture = grab_window(xid, dir / "first.png", 60s);
    ASSERT_TRUE(testing_support::not_blank(first_picture.rgba, first_picture.width, first_picture.height))
        << "the settings window was never drawn\n" << program.log();

    std::vector<int> backgrounds = show_pages(xid, theme);
    for (int brightness : backgrounds) {
      if (theme == "dark") EXPECT_LT(brightness, 80) << "a light page in the dark theme";
      else EXPECT_GT(brightness, 200) << "a dark page in the light theme";
    }
    EXPECT_EQ(program.run({"quit"}), 0);
    EXPECT_EQ(program.wait(first, 15s), 0) << program.log();
  }
}

}  // namespace
