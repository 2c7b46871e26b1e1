// Key press to dictation start (the engine's start call inside the
// controller's start) under Xvfb: through the X11 grab, with the key sent
// by XTEST from this process, and through the stand-in portal's Activated
// signal. Each reports the median of 20 presses.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <gio/gio.h>

#include <chrono>
#include <vector>

#include "app/shortcuts/main-loop.h"
#include "app/shortcuts/registration.h"
#include "app/shortcuts/test-app.h"
#include "app/shortcuts/x11-grab.h"
#include "bench/bench-support.h"
#include "tests/support/desktop-session.h"
#include "tests/support/test-support.h"

#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Each benchmark sets up a test app and a callable that fires its shortcut, then hands both to
// one_press, which fires it, spins until the engine's run count grows and stops the dictation
// again. The samples are timed by hand and their median goes into a counter, so the library's own
// time covers twenty whole cycles, stops included. Shortcuts must be registered before the first
// press, and one_press waits for the stop so that the next press finds the app idle.
constexpr int kPresses = 20;

// Waits without sleeping, so the figure is not rounded up to a sleep.
template <class Pred>
bool spin_until(Pred pred, std::chrono::seconds timeout = 5s) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    // The condition is tested before the clock, so one that already holds succeeds at once. The
    // deadline is looked at only between tests: a predicate that blocks can overrun it.
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One dictation started by `press`, then stopped; the time to the start.
template <class Press>
double one_press(shortcuts::testing::TestApp& t, Press press) {
  // Read before the press, because the start may come while press() is still running. Only a count
  // above this one is a new start.
  std::size_t runs = t.engine->runs();
  auto sent = Clock::now();
  press();
  // No new run within 5 s gives -1, which no real time can be.
  if (!spin_until([&] { return t.engine->runs() > runs; })) return -1;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  // The engine's count rises inside the controller's start, before the app need report itself
  // active. Stopping waits for that, so it meets a dictation that has fully started.
  spin_until([&] { return t.active(); });
  controller::stop_dictation(t.state->controller);
  spin_until([&] { return !t.active(); });
  return ms;
}

void BM_KeyPressToStartThroughTheGrab(benchmark::State& state) {
  testing_support::shared_desktop();
  void* xlib = dlopen("libX11.so.6", RTLD_NOW);
  void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
  if (!xlib || !xtst) {
    state.SkipWithError("libX11 or libXtst is missing");
    return;
  }
  // dlsym returns untyped pointers, so the compiler can't check these signatures: they must match
  // the X headers by hand. The libraries stay open because the pointers are used until the end.
  auto open_display = reinterpret_cast<Display* (*)(const char*)>(dlsym(xlib, "XOpenDisplay"));
  auto keysym_to_keycode = reinterpret_cast<KeyCode (*)(Display*, KeySym)>(dlsym(xlib, "XKeysymToKeycode"));
  auto flush = reinterpret_cast<int (*)(Display*)>(dlsym(xlib, "XFlush"));
  auto fake_key = reinterpret_cast<int (*)(Display*, unsigned, Bool, unsigned long)>(dlsym(xtst, "XTestFakeKeyEvent"));
  Display* display = open_display(nullptr);
  // Keysyms are fixed by X, but keycodes depend on the server's keyboard map and XTEST takes
  // keycodes, hence the lookup.
  KeyCode ctrl = keysym_to_keycode(display, 0xffe3), alt = keysym_to_keycode(display, 0xffe9),
          space = keysym_to_keycode(display, 0x20);

  // Declared before the app, so it is destroyed after it.
  shortcuts::testing::MainLoop loop;
  shortcuts::testing::TestApp t;
  t.state->shortcut_facility = shortcuts::x11_facility(
      [&t](const shortcuts::Hotkey& hotkey, shortcuts::KeyState s) { shortcuts::on_global_shortcut(t.app, hotkey, s); },
      [&t](const shortcuts::Hotkey& hotkey) { return shortcuts::held_to_talk(t.app, hotkey); },
      testing_support::binary_dir() / "quorvane");
  shortcuts::register_shortcuts(t.app);
  auto press = [&] {
    // The modifiers go down first so that space arrives with both held, and the release runs in
    // reverse. Xlib only queues these requests; without the flush they could stay in this process
    // while one_press waits.
    for (KeyCode code : {ctrl, alt, space}) fake_key(display, code, True, 0);
    for (KeyCode code : {space, alt, ctrl}) fake_key(display, code, False, 0);
    flush(display);
  };
  for (auto _ : state) {
    std::vector<double> samples;
    for (int i = 0; i < kPresses; ++i) samples.push_back(one_press(t, press));
    state.counters["median_ms"] = bench::median(samples);
  }
  (void)t.state->shortcut_facility->unregister_all();
}
// One iteration, since the twenty presses are inside it and a further one would overwrite the
// counter.
BENCHMARK(BM_KeyPressToStartThroughTheGrab)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ActivatedToStartThroughThePortal(benchmark::State& state) {
  testing_support::shared_desktop();
  testing_support::ScopedEnv wayland("WAYLAND_DISPLAY", "");
  // Started before the app, so the app is torn down while the portal still runs. Starting the
  // process doesn't mean it serves yet; the Log calls below find that out.
  testing_support::BackgroundProcess portal(
      {"/usr/bin/python3", (testing_support::source_dir() / "app/shortcuts/portal-stand-in.py").string()});
  shortcuts::testing::TestApp t;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Gives null when the call fails, also while nobody owns the bus name. A floating args variant
  // is consumed by the call; a reply belongs to the caller, who must unref it.
  auto call = [&](const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/com/quorvane/test",
                                       "com.quorvane.test.Portal", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                       nullptr, nullptr);
  };
  // Registered once the stand-in serves and the task reports.
  bool bound = spin_until(
      [&] {
        if (GVariant* up = call("Log", nullptr)) {
          g_variant_unref(up);
          return true;
        }
        return false;
      },
      10s);
  shortcuts::register_shortcuts(t.app);
  // Skipped when the portal never answered, so a failed set-up doesn't wait another 10 s. The last
  // event must report the registration, with at least one event before it.
  bound = bound && spin_until([&] { return t.events().size() >= 2 && t.events().back()["registered"] == true; }, 10s);
  if (!bound) {
    state.SkipWithError("the stand-in portal did not bind");
    return;
  }
  std::string session;
  {
    GVariant* log = call("Log", nullptr);
    const char* text = nullptr;
    // "&s" borrows the string from the variant, so log may be released only after the parse.
    // Should the log hold several CreateSession entries, the last one's session wins.
    g_variant_get(log, "(&s)", &text);
    for (const auto& entry : nlohmann::json::parse(text)) {
      if (entry[0] == "CreateSession") session = entry[1];
    }
    g_variant_unref(log);
  }
  // Both calls wait for their replies before one_press starts to spin, so the measured time
  // includes the bus round trips of Activated and Deactivated.
  auto press = [&] {
    for (const char* signal : {"Activated", "Deactivated"}) {
      if (GVariant* r = call("Emit", g_variant_new("(sos)", signal, session.c_str(), "dictate"))) g_variant_unref(r);
    }
  };
  for (auto _ : state) {
    std::vector<double> samples;
    for (int i = 0; i < kPresses; ++i) samples.push_back(one_press(t, press));
    state.counters["median_ms"] = bench::median(samples);
  }
}
BENCHMARK(BM_ActivatedToStartThroughThePortal)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
