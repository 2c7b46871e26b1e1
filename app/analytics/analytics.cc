/*
 * Sends usage events and feedback through build_payload and post_event. A usage event passes the
 * usage_stats check, takes the install id and goes out on a detached thread, where a failure ends
 * in the log. Feedback skips that check, uses a new id and blocks the caller until the answer is
 * known. The shared state is the settings, read under settings_mutex.
 */
#include "app/analytics/analytics.h"

#include <mutex>

#include "app/lib/app-state.h"
#include "app/settings/uuid.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/unicode.h"

namespace analytics {
namespace {

constexpr std::string_view kLogTarget = "quorvane_lib::analytics";

}  // namespace

void capture(const lib::App& app, const std::string& event, const nlohmann::ordered_json& properties,
             const Ingest& ingest) {
  if (!app.state) return;
  std::string install_id;
  {
    // Held only to read the switch and copy the id; building the payload and starting the thread
    // happen after its release.
    std::lock_guard lock(app.state->settings_mutex);
    if (!app.state->settings.usage_stats) return;
    install_id = app.state->settings.install_id;
  }
  nlohmann::json payload = build_payload(install_id, event, nlohmann::json(properties));
  // The thread outlives this call, so everything is captured by value. The client behind ingest is
  // only a pointer and has to outlive the thread.
  auto started = core::thread::detach("", [event, payload = std::move(payload), ingest] {
    send_in_background(event, payload, ingest);
  });
  // No thread: the event is lost like one that failed to send.
  if (!started.ok()) core::log::info(kLogTarget, "usage stats: {} not sent ({})", event, started.error());
}

void send_in_background(const std::string& event, const nlohmann::json& payload, const Ingest& ingest) {
  if (auto sent = post_event(payload, ingest); !sent.ok()) {
    core::log::info(kLogTarget, "usage stats: {} not sent ({})", event, sent.error());
  }
}

core::Result<void, std::string> send_feedback(const std::string& message, const std::string& email,
                                              const Ingest& ingest) {
  nlohmann::json properties = {
      {"$survey_id", kSurveyId},
      {"$survey_questions", nlohmann::json::array({{{"question", "Feedback"}}, {{"question", "Email"}}})},
      {"$survey_response", std::string(core::unicode::trim(message))},
      {"$survey_response_1", std::string(core::unicode::trim(email))},
  };
  // A new id on each call means that neither two messages nor a message and the usage events share
  // a distinct_id.
  auto sent = post_event(build_payload(uuid::v4(), "survey sent", properties), ingest);
  // The cause goes to the log; the caller gets one fixed sentence fit for the user.
  if (!sent.ok()) {
    core::log::warn(kLogTarget, "feedback: not sent ({})", sent.error());
    return core::err(std::string("Couldn't send. Check the connection and try again."));
  }
  return {};
}

}  // namespace analytics
