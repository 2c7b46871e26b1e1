#pragma once
// Runs the default GLib main context on the test's thread until a condition
// holds: GTK and WebKit only make progress while it runs.
#include <glib.h>

#include <chrono>
#include <thread>

namespace testing_support {

template <class Predicate>
bool pump_until(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
