// Dictation and pill commands.
#include "app/analytics/analytics.h"
#include "app/commands/bodies.h"
#include "app/commands/commands.h"
#include "app/commands/reply.h"
#include "app/controller/controller.h"
#include "app/lib/actions.h"
#include "core/audio.h"
#include "core/log.h"

namespace commands {

using nlohmann::ordered_json;

// Turns the dictation, microphone test and pill commands into calls on the controller kept in the
// shared app state. Bodies decode their arguments first, then answer with null, a value or an
// error text. The microphone test also records which window started it, under mic_test_mutex, so
// that stop_mic_test_of can end it when that window closes.
shell::CommandResult body_dictation(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(action, text_arg(call, "action"));
  // Only "start" from the onboarding window takes this path; its "toggle" and "stop" go through
  // dispatch_action like those of other windows. A failed practice start is logged, and the reply
  // is null either way.
  if (action == "start" && call.label == "onboarding") {
    // The wizard's Start: the words go to its own practice field.
    core::log::info(kLogTarget, "action: start (practice field)");
    auto started = controller::start_practice_dictation(app.state->controller, lib::build_session_request(*app.state));
    if (!started.ok()) core::log::error(kLogTarget, "action start failed: {}", started.error());
    return null_reply();
  }
  lib::Action chosen;
  if (action == "toggle") {
    chosen = lib::Action::Toggle;
  } else if (action == "start") {
    chosen = lib::Action::Start;
  } else if (action == "stop") {
    chosen = lib::Action::Stop;
  } else {
    return core::err("unknown action " + action);
  }
  // Nothing is read back from the action, so the null reply means no more than that its name was
  // accepted.
  lib::dispatch_action(app, chosen);
  return null_reply();
}

shell::CommandResult body_mic_test(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(on, bool_arg(call, "on"));
  // Held across the call, so that a window going away meanwhile sees the owner.
  std::lock_guard lock(app.state->mic_test_mutex);
  controller::SessionRequest request = lib::build_session_request(*app.state);
  if (auto tested = controller::mic_test(app.state->controller, on, request); !tested.ok()) {
    core::log::warn(kLogTarget, "microphone check: {}", tested.error());
    return core::err(tested.error());
  }
  // Reached only when the controller accepted the change, so a refused start leaves the recorded
  // owner as it was. Turning the test off clears the owner whichever window asked.
  app.state->mic_test_by = on ? std::optional<std::string>(call.label) : std::nullopt;
  return null_reply();
}

void stop_mic_test_of(const lib::App& app, const std::string& label) {
  std::lock_guard lock(app.state->mic_test_mutex);
  // An empty optional equals no label, so this also returns when no window owns a test.
  if (app.state->mic_test_by != label) return;
  // Cleared before the status check, so that the label does not linger when a dictation has
  // already ended the test.
  app.state->mic_test_by.reset();
  // A dictation ends the test by itself.
  if (!controller::status(app.state->controller).mic_test) return;
  core::log::info(kLogTarget, "window {} closed during its microphone test: test stopped", label);
  controller::SessionRequest request = lib::build_session_request(*app.state);
  // The window is gone and nobody waits for an answer, so a failure here only goes to the log.
  if (auto stopped = controller::mic_test(app.state->controller, false, request); !stopped.ok()) {
    core::log::warn(kLogTarget, "stopping the microphone check: {}", stopped.error());
  }
}

shell::CommandResult body_list_input_devices(const lib::App&, const shell::Invocation&) {
  auto devices = core::audio::list_input_devices();
  if (!devices.ok()) return core::err(devices.error().message());
  return ordered_json(devices.value());
}

shell::CommandResult body_copy_text(const lib::App& app, const shell::Invocation&) {
  auto copied = controller::copy_text(app.state->controller);
  if (!copied.ok()) return core::err(copied.error());
  return ordered_json(copied.value());
}

shell::CommandResult body_close_pill(const lib::App& app, const shell::Invocation&) {
  // The marker is set before close_pill, so it is in place if that call ends the dictation. The
  // inner scope releases stop_mutex first, so close_pill does not run with it held.
  if (controller::is_dictating(app.state->controller)) {
    std::lock_guard lock(app.state->stop_mutex);
    app.state->stop_marker = lib::StopMarker::CloseButton;
  }
  status::Phase phase = controller::close_pill(app.state->controller);
  analytics::capture(app, "pill_closed", {{"phase", status::wire_name(phase)}});
  return null_reply();
}

shell::CommandResult body_put_here(const lib::App& app, const shell::Invocation&) {
  return ordered_json(controller::wire_name(controller::put_here(app.state->controller)));
}

shell::CommandResult body_type_as_said(const lib::App& app, const shell::Invocation&) {
  (void)controller::type_as_said(app.state->controller);
  return null_reply();
}

}  // namespace commands
