#pragma once
// The real program's windows as the X server shows them, for desktop tests:
// found and moved with xdotool, cut from the screen, compared pixel by pixel.
// The pictures stay in build/ui-screenshots to be looked at.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/tray.h"
#include "tests/support/image-check.h"
#include "tests/support/test-support.h"

namespace lib::testing {

inline std::filesystem::path screenshots() {
  std::filesystem::path dir = testing_support::binary_dir() / "ui-screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

inline testing_support::Captured xdotool_output(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run_captured(argv, testing_support::current_environment());
}

inline bool xdotool(const std::vector<std::string>& args) { return xdotool_output(args).status == 0; }

// The first shown window with exactly this title, as xdotool names it; ""
// when there is none.
inline std::string find_window(const std::string& title) {
  std::string out = xdotool_output({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}).out;
  return out.substr(0, out.find('\n'));
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// All zero when the window is gone.
inline Geometry window_geometry(const std::string& xid) {
  Geometry geometry;
  std::istringstream lines(xdotool_output({"getwindowgeometry", "--shell", xid}).out);
  for (std::string line; std::getline(lines, line);) {
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = line.substr(0, equals);
    int value = std::atoi(line.c_str() + equals + 1);
    if (name == "X") geometry.x = value;
    if (name == "Y") geometry.y = value;
    if (name == "WIDTH") geometry.width = value;
    if (name == "HEIGHT") geometry.height = value;
  }
  return geometry;
}

struct Pixel {
  int r, g, b, a;
};

inline Pixel at(const shell::Image& image, int x, int y) {
  const unsigned char* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

inline int luminance(Pixel p) { return (p.r * 299 + p.g * 587 + p.b * 114) / 1000; }

// The share of pixels that differ between two pictures (all of them when the
// sizes differ).
inline double changed_share(const shell::Image& a, const shell::Image& b) {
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

inline void save_png(shell::Image image, const std::filesystem::path& file) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

// The screen's pixels in a rectangle; empty when it is not on the screen.
inline shell::Image grab_screen(int x, int y, int width, int height) {
  shell::Image image;
  if (width <= 0 || height <= 0) return image;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  if (!pixbuf) return image;
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  for (int row = 0; row < image.height; ++row) {
    image.rgba.insert(image.rgba.end(), pixels + row * stride, pixels + row * stride + image.width * 4);
  }
  g_object_unref(rgba);
  return image;
}

// The window's pixels cut from the screen (nothing may cover it), saved as PNG.
inline shell::Image grab_once(const std::string& xid, const std::filesystem::path& file) {
  Geometry geometry = window_geometry(xid);
  shell::Image image = grab_screen(geometry.x, geometry.y, geometry.width, geometry.height);
  if (image.width > 0) save_png(image, file);
  return image;
}

// Grabs until two pictures in a row agree and are not blank: a page still
// drawing changes between them. The last picture when it never settles.
inline shell::Image grab_window(const std::string& xid, const std::filesystem::path& file,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  using namespace std::chrono_literals;
  shell::Image last;
  auto deadline = std::chrono::steady_clock::now() + timeout;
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

// Settled, drawn pictures of the window until one passes `wanted` or the time
// is up: a picture that agrees with the one before may still be an old frame
// of a page not yet drawn anew. The last picture, which the caller checks
// again, stays in `file`.
inline shell::Image grab_window_until(const std::string& xid, const std::filesystem::path& file,
                                      const std::function<bool(const shell::Image&)>& wanted,
                                      std::chrono::milliseconds timeout) {
  shell::Image shot;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    shot = grab_window(xid, file);
    if (testing_support::not_blank(shot.rgba, shot.width, shot.height) && wanted(shot)) return shot;
  } while (std::chrono::steady_clock::now() < deadline);
  return shot;
}

}  // namespace lib::testing
