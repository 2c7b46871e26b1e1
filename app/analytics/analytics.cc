#include "app/analytics/analytics.h"

#include "core/log.h"

namespace analytics {

void capture(const lib::App&, const std::string&, const nlohmann::ordered_json&) {}

nlohmann::ordered_json settings_properties(const settings::Settings& settings) {
  return {{"model", settings.model_id}, {"mode", settings::to_string(settings.mode)}};
}

core::Result<void, std::string> send_feedback(const std::string&, const std::string&) {
  core::log::warn("quorvane_lib::analytics", "feedback: not sent (feedback is not available)");
  return core::err(std::string("Couldn't send. Check the connection and try again."));
}

}  // namespace analytics
