#pragma once
// When another program's top-level window is shown and when it first shows
// drawn content, read from the X server of $DISPLAY: the map comes as an
// event, then the window's pixels are read until they are no longer one
// colour (GTK's grey, the view's white, an unpainted black pill). For the
// benchmark and the desktop tests of the program's first draw; a process
// that uses it runs no GDK of its own (it sets Xlib's error handler).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/image-check.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

// Last, and its plainest macros undefined at the end: Xlib's None, Bool and
// Status would rename what later headers (GoogleTest's) declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lib::testing {

// Milliseconds from the moment the watch's caller gave.
struct FirstDraw {
  double shown_ms = -1;
  double drawn_ms = -1;
  double shown_to_drawn_ms() const { return drawn_ms - shown_ms; }
};

// Which of the program's windows: the pill and the settings window share
// their title and differ in their type.
enum class WindowKind { Normal, Notification };

class FirstDrawWatch {
 public:
  // Listens for maps from now on; nothing shown before is seen.
  FirstDrawWatch() : display_(XOpenDisplay(nullptr)) {
    // A window may go away between two reads; its error is an answer, not a
    // reason to end the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (!display_) return;
    const Window root = DefaultRootWindow(display_);
    // Xvfb's desktop is a pattern, which a window that has not drawn shows
    // through: one colour instead.
    XSetWindowBackground(display_, root, BlackPixel(display_, DefaultScreen(display_)));
    XClearWindow(display_, root);
    XSelectInput(display_, root, SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~FirstDrawWatch() {
    if (display_) XCloseDisplay(display_);
  }
  FirstDrawWatch(const FirstDrawWatch&) = delete;
  FirstDrawWatch& operator=(const FirstDrawWatch&) = delete;

  bool connected() const { return display_ != nullptr; }

  // Waits for a window of this title and kind to be mapped, then reads its
  // pixels, one picture after another with no pause, until they are drawn;
  // the times are from `since`. Nothing when no such window was mapped or
  // drawn within `timeout` of the call.
  std::optional<FirstDraw> wait(const std::string& title, WindowKind kind, std::chrono::steady_clock::time_point since,
                                std::chrono::milliseconds timeout) {
    if (!display_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Window window = None;
    FirstDraw draw;
    while (window == None) {
      if (!next_event(deadline)) return std::nullopt;
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != MapNotify || event.xmap.override_redirect) continue;
      if (name(event.xmap.window) == title && kind_of(event.xmap.window) == kind) {
        window = event.xmap.window;
        draw.shown_ms = ms_from(since);
      }
    }
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<unsigned char> rgba;
      int width = 0, height = 0;
      if (read_pixels(window, rgba, width, height) && testing_support::not_blank(rgba, width, height)) {
        draw.drawn_ms = ms_from(since);
        return draw;
      }
    }
    return std::nullopt;
  }

 private:
  static double ms_from(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
  }

  // An event is queued, or false once the deadline has passed.
  bool next_event(std::chrono::steady_clock::time_point deadline) {
    while (XPending(display_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
    return true;
  }

  std::string name(Window window) {
    std::string text = utf8_property(window, "_NET_WM_NAME");
    if (!text.empty()) return text;
    char* plain = nullptr;
    if (XFetchName(display_, window, &plain) && plain) {
      text = plain;
      XFree(plain);
    }
    return text;
  }

  std::string utf8_property(Window window, const char* property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      if (format == 8) text.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    return text;
  }

  WindowKind kind_of(Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    WindowKind kind = WindowKind::Normal;
    const Atom notification = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), 0, 16, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; format == 32 && i < count; ++i) {
        if (atoms[i] == notification) kind = WindowKind::Notification;
      }
      XFree(data);
    }
    return kind;
  }

  // The window's pixels as RGBA rows; a window without alpha reads opaque.
  bool read_pixels(Window window, std::vector<unsigned char>& rgba, int& width, int& height) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) return false;
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) return false;
    width = image->width;
    height = image->height;
    const bool alpha = attributes.depth == 32;
    rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint32_t word = 0;
        if (direct) std::memcpy(&word, image->data + y * image->bytes_per_line + x * 4, 4);
        unsigned long pixel = direct ? word : XGetPixel(image, x, y);
        unsigned char* out = &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 4];
        out[0] = static_cast<unsigned char>(pixel >> 16);
        out[1] = static_cast<unsigned char>(pixel >> 8);
        out[2] = static_cast<unsigned char>(pixel);
        out[3] = alpha ? static_cast<unsigned char>(pixel >> 24) : 255;
      }
    }
    XDestroyImage(image);
    return true;
  }

  Display* display_;
};

// The floor's first draw in a window of this size (bench/floor-webview
// first-draw): a bare web view with an inline page, from its spawn.
inline std::optional<FirstDraw> floor_first_draw(FirstDrawWatch& watch, int width, int height,
                                                 std::chrono::milliseconds timeout) {
  const std::string floor = (testing_support::binary_dir() / "bench/floor-webview").string();
  const std::string w = std::to_string(width), h = std::to_string(height);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(open("/dev/null", O_WRONLY), 1);
    execl(floor.c_str(), floor.c_str(), "first-draw", w.c_str(), h.c_str(), nullptr);
    _exit(127);
  }
  std::optional<FirstDraw> draw = watch.wait("floor", WindowKind::Normal, started, timeout);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return draw;
}

// The windows of the program as a user first sees them, at a zoom of 1.
struct ProgramWindow {
  enum Which { Onboarding, Settings, Pill } which;
  const char* name;
  const char* title;
  WindowKind kind;
  int width, height;
};

inline constexpr ProgramWindow kProgramWindows[] = {
    {ProgramWindow::Onboarding, "onboarding", "Welcome to Quorvane", WindowKind::Normal, 480, 720},
    {ProgramWindow::Settings, "settings", "Quorvane", WindowKind::Normal, 960, 680},
    {ProgramWindow::Pill, "pill", "Quorvane", WindowKind::Notification, 480, 100},
};

// A start of the program that shows the window: a new user's start for the
// onboarding, timed from the start; `quorvane open` and `quorvane toggle`
// once the program is ready to type, timed from that launch. `launcher`:
// another build's, to compare two.
inline std::optional<FirstDraw> program_first_draw(
    const ProgramWindow& window, FirstDrawWatch& watch, std::chrono::milliseconds timeout,
    const std::filesystem::path& launcher = testing_support::binary_dir() / "quorvane") {
  using namespace std::chrono_literals;
  testing_support::TempDir dir;
  testing_support::QuorvaneProgram program(dir, launcher);
  const std::vector<std::string> env = {"QUORVANE_LOG=info"};
  std::optional<FirstDraw> draw;
  if (window.which == ProgramWindow::Onboarding) {
    const auto started = std::chrono::steady_clock::now();
    pid_t first = program.start({}, env);
    draw = watch.wait(window.title, window.kind, started, timeout);
    program.run({"quit"});
    program.wait(first, 15s);
    return draw;
  }
  std::vector<std::string> first_env = env;
  if (window.which == ProgramWindow::Pill) {
    std::filesystem::path audio = testing_support::prepare_dictation(dir, {"hello", "world"});
    first_env.push_back("QUORVANE_TEST_AUDIO=" + audio.string());
  } else {
    testing_support::write_settings(dir, R"({"onboarding_done": true})");
  }
  pid_t first = program.start({}, first_env);
  if (program.ready_to_type()) {
    const auto asked = std::chrono::steady_clock::now();
    pid_t launch = program.start({window.which == ProgramWindow::Pill ? "toggle" : "open"}, env);
    draw = watch.wait(window.title, window.kind, asked, timeout);
    program.wait(launch, 20s);
  }
  program.run({"quit"});
  program.wait(first, 15s);
  return draw;
}

}  // namespace lib::testing

#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success
