// The real program's settings window as WebKitGTK draws it on a private
// desktop: each page, wide and narrow, light and dark. The pictures stay in
// build/ui-screenshots to be looked at.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "app/shell/tray.h"
#include "tests/support/desktop-session.h"
#include "tests/support/image-check.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

fs::path screenshots() {
  fs::path dir = testing_support::binary_dir() / "ui-screenshots";
  fs::create_directories(dir);
  return dir;
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe)) out += chunk.data();
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run_program(argv);
}

struct Pixel {
  int r, g, b, a;
};

Pixel at(const shell::Image& image, int x, int y) {
  const unsigned char* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

int luminance(Pixel p) { return (p.r * 299 + p.g * 587 + p.b * 114) / 1000; }

// A share of the pixels that differ between two pictures of one size.
double changed_share(const shell::Image& a, const shell::Image& b) {
  if (a.width != b.width || a.height != b.height) return 1.0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i + 3 < a.rgba.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(a.rgba[i + c] - b.rgba[i + c]) > 16) {
        ++changed;
        break;
      }
    }
  }
  return static_cast<double>(changed) / (static_cast<double>(a.rgba.size()) / 4);
}

// xdotool's account of a window: X, Y, WIDTH, HEIGHT (none when it is gone).
std::map<std::string, int> window_geometry(const std::string& xid) {
  std::map<std::string, int> geometry;
  std::istringstream lines(output_of("xdotool getwindowgeometry --shell " + xid + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    auto equals = line.find('=');
    if (equals != std::string::npos) geometry[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
  }
  return geometry;
}

std::pair<int, int> window_origin(const std::string& xid) {
  auto geometry = window_geometry(xid);
  return {geometry["X"], geometry["Y"]};
}

// The window's pixels as the X server shows them, cut from the screen
// (nothing covers the window), saved as PNG.
shell::Image grab_once(const std::string& xid, const fs::path& file) {
  shell::Image image;
  auto geometry = window_geometry(xid);
  if (geometry["WIDTH"] <= 0 || geometry["HEIGHT"] <= 0) return image;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), geometry["X"], geometry["Y"],
                                                 geometry["WIDTH"], geometry["HEIGHT"]);
  if (!pixbuf) return image;
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  for (int y = 0; y < image.height; ++y) {
    image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + image.width * 4);
  }
  gdk_pixbuf_save(rgba, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(rgba);
  return image;
}

// Grabs until two pictures in a row agree: a page still drawing changes
// between them.
shell::Image grab_window(const std::string& xid, const fs::path& file) {
  shell::Image last;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(150ms);
    shell::Image image = grab_once(xid, file);
    if (image.width == 0) continue;
    bool settled = changed_share(image, last) == 0.0;
    last = std::move(image);
    if (settled && testing_support::not_blank(last.rgba, last.width, last.height)) break;
  }
  return last;
}

constexpr std::array<const char*, 5> kPages = {"general", "speech", "history", "diagnostics", "feedback"};

// Shows each page with a click on its sidebar button in the wide window,
// then narrows the window, and keeps a picture of each width. Returns the
// page area's background brightness (the top right corner, away from text).
std::vector<int> show_pages(const std::string& xid, const std::string& theme) {
  std::vector<int> backgrounds;
  std::map<int, std::vector<shell::Image>> shots;
  for (int page = 0; page < static_cast<int>(kPages.size()); ++page) {
    for (int width : {960, 720}) {
      EXPECT_TRUE(xdotool({"windowsize", "--sync", xid, std::to_string(width), "680"}));
      std::string name = "program-settings-" + std::string(kPages[page]) + "-" + std::to_string(width) + "-" + theme;
      auto differs_from_earlier = [&](const shell::Image& shot) {
        for (const shell::Image& earlier : shots[width]) {
          if (changed_share(earlier, shot) <= 0.005) return false;
        }
        return true;
      };
      shell::Image shot = grab_window(xid, screenshots() / (name + ".png"));
      // A click that comes while the wider layout is still being drawn lands
      // on the old one: the click is tried again until the page changes.
      for (int attempt = 0; width == 960 && attempt < 3 && shot.width > 0; ++attempt) {
        // The sidebar's buttons are 36 pixels high, 2 apart, below 8 of padding.
        auto [x, y] = window_origin(xid);
        EXPECT_TRUE(xdotool({"mousemove", "--sync", std::to_string(x + 100), std::to_string(y + 26 + 38 * page),
                             "click", "1"}));
        shot = grab_window(xid, screenshots() / (name + ".png"));
        if (differs_from_earlier(shot)) break;
      }
      if (shot.width == 0) {
        ADD_FAILURE() << "the settings window is gone at " << name;
        return backgrounds;
      }
      EXPECT_EQ(shot.width, width) << name;
      EXPECT_EQ(shot.height, 680) << name;
      EXPECT_TRUE(testing_support::not_blank(shot.rgba, shot.width, shot.height)) << name;
      EXPECT_TRUE(differs_from_earlier(shot)) << name << " looks like an earlier page";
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
    std::string xid = output_of("xdotool search --sync --onlyvisible --name '^Quorvane$' | head -1");
    ASSERT_FALSE(xid.empty()) << "no settings window";
    // The page has drawn before the clicks come.
    grab_window(xid, dir / "first.png");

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
