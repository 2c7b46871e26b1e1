#pragma once
// Usage statistics, sent only while the user allows them, and feedback, sent
// whenever the user asks.
#include <nlohmann/json.hpp>
#include <string>

#include "app/analytics/posthog.h"
#include "app/settings/settings.h"
#include "core/result.h"

namespace lib {
struct App;
}

namespace analytics {

// Sends one usage event on a thread of its own when usage_stats is on; never
// reports a failure. Takes the settings lock: do not call it with that lock held.
void capture(const lib::App& app, const std::string& event, const nlohmann::ordered_json& properties,
             const Ingest& ingest = default_ingest());

// The body of capture's thread: one attempt, a failure logged at info.
void send_in_background(const std::string& event, const nlohmann::json& payload, const Ingest& ingest);

// The eleven properties that describe the settings.
nlohmann::json settings_properties(const settings::Settings& settings);

// One survey response (message and email trimmed) under a fresh random id;
// waits for the answer.
core::Result<void, std::string> send_feedback(const std::string& message, const std::string& email,
                                              const Ingest& ingest = default_ingest());

}  // namespace analytics
