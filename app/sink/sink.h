#pragma once
// The text sink: the controller's way to put text into other applications,
// through Quorvane's IBus engine. Every engine call runs on the sink's own
// runtime while the calling thread waits a bounded time for the answer. Until
// the engine is up, and for good when it cannot be used, the sink runs
// overlay-only: the pill stands in for the focused field.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/controller/text-sink.h"

namespace sink {

struct SinkShared;

// The sink handle; copies share one sink. When the last copy goes, the sink's
// runtime stops and whatever still runs there is dropped.
class ImeSink {
 public:
  ImeSink() = default;
  explicit operator bool() const { return static_cast<bool>(shared_); }
  const std::shared_ptr<SinkShared>& shared() const { return shared_; }

 private:
  friend ImeSink start();
  struct Keeper;
  std::shared_ptr<SinkShared> shared_;
  std::shared_ptr<Keeper> keeper_;
};

// The input-method part of the diagnostics report.
struct ImeDiagnostics {
  std::string state;    // "starting", "ready", "unavailable"
  std::string message;
  std::vector<std::string> warnings;
  std::string engine;   // the supervisor's state, "not started" without one
  bool active = false;
  std::string global_engine;
};
nlohmann::ordered_json to_json(const ImeDiagnostics& diagnostics);

// Builds the sink and starts bringing the engine up in the background.
ImeSink start();
// The callback that hears about readiness, focus and activation changes; it
// runs on the thread "quorvane-ime-events", never on the caller's.
void set_on_change(const ImeSink& sink, std::function<void()> on_change);
// The controller's view of the sink.
std::shared_ptr<controller::TextSink> text_sink(const ImeSink& sink);

// The TextSink operations.
std::string describe(const ImeSink& sink);
bool injects(const ImeSink& sink);
status::SinkTyping typing(const ImeSink& sink);
controller::FocusInfo focus(const ImeSink& sink);
controller::DeliveryOutcome preedit(const ImeSink& sink, const controller::FocusInfo& target, const std::string& text);
controller::CommitAnswer commit(const ImeSink& sink, const controller::FocusInfo& target, const std::string& text);
controller::DeliveryOutcome clear_preedit(const ImeSink& sink, const controller::FocusInfo& target);
controller::DeliveryOutcome settle(const ImeSink& sink, controller::WriteId write);
void set_active(const ImeSink& sink, bool active);

ImeDiagnostics diagnostics(const ImeSink& sink);
// Stops the engine and gives back the IBus engine the user had; waits at most 8 s.
void shutdown(const ImeSink& sink);

}  // namespace sink
