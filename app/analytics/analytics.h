#pragma once
// Usage statistics and feedback. Nothing is sent: events are dropped and
// feedback answers its failure text.
#include <nlohmann/json.hpp>
#include <string>

#include "app/settings/settings.h"
#include "core/result.h"

namespace lib {
struct App;
}

namespace analytics {

void capture(const lib::App& app, const std::string& event, const nlohmann::ordered_json& properties);
nlohmann::ordered_json settings_properties(const settings::Settings& settings);
core::Result<void, std::string> send_feedback(const std::string& message, const std::string& email);

}  // namespace analytics
