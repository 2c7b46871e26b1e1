#pragma once
// A window's snapshot taken as the control socket takes it, on another
// thread, while the test's thread runs the main loop; with how long the
// caller waited.
#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "app/windows/windows.h"
#include "tests/support/main-loop.h"

namespace windows::testing {

inline std::pair<core::Result<WindowCapture, std::string>, std::chrono::milliseconds> capture_on_worker(
    const std::string& label) {
  auto started = std::chrono::steady_clock::now();
  auto result = std::async(std::launch::async, [label] { return capture_window(lib::App{}, label); });
  testing_support::pump_until([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return {result.get(), waited};
}

// Captures until one is not late: a loaded machine can take longer to draw a
// page than one capture waits. The last answer once `limit` has passed.
inline core::Result<WindowCapture, std::string> capture_once_drawn(
    const std::string& label, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto result = capture_on_worker(label).first;
  while (!result.ok() && result.error().ends_with("did not render in time") &&
         std::chrono::steady_clock::now() < deadline) {
    result = capture_on_worker(label).first;
  }
  return result;
}

}  // namespace windows::testing
