#pragma once
// The state of the engine process as the supervisor publishes it.
#include <cstdint>
#include <string>

#include "ime/watch.h"

namespace ime::supervisor {

struct SupervisorStatus {
  enum class Kind : std::uint8_t { Starting = 0, Running = 1, ExternalInstance = 2, Restarting = 3, Failed = 4, Stopped = 5 };

  Kind kind = Kind::Starting;
  std::uint32_t pid = 0;   // Running
  std::string reason;      // Restarting, Failed

  static SupervisorStatus starting() { return {Kind::Starting, 0, {}}; }
  static SupervisorStatus running(std::uint32_t pid) { return {Kind::Running, pid, {}}; }
  static SupervisorStatus external_instance() { return {Kind::ExternalInstance, 0, {}}; }
  static SupervisorStatus restarting(std::string reason) { return {Kind::Restarting, 0, std::move(reason)}; }
  static SupervisorStatus failed(std::string reason) { return {Kind::Failed, 0, std::move(reason)}; }
  static SupervisorStatus stopped() { return {Kind::Stopped, 0, {}}; }

  bool operator==(const SupervisorStatus&) const = default;
};

// For log lines: `Running { pid: 42 }`, `Failed { reason: "spawn ..." }`, `Stopped`.
std::string debug_form(const SupervisorStatus& status);
// For the diagnostics' engine line: "running (pid 42)", "failed: ...", ...
std::string text_form(const SupervisorStatus& status);

using StatusSender = WatchSender<SupervisorStatus>;
using StatusReceiver = WatchReceiver<SupervisorStatus>;

}  // namespace ime::supervisor
