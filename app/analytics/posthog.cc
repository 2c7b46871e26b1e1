/*
 * Builds the JSON body of an event and posts it over HTTPS. build_payload merges the common
 * properties with the event's own, and post_event turns a transport error or an error status into
 * text. Callers that name no endpoint share the one client held by default_ingest.
 */
#include "app/analytics/posthog.h"

#include <chrono>
#include <fmt/format.h>

#include "build-info.h"
#include "core/http.h"

namespace analytics {
namespace {

constexpr std::chrono::seconds kRequestLimit{15};

}  // namespace

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope is otherwise private to its file.
const std::string_view kSurveyId = build_info::kSurveyId;

const Ingest& default_ingest() {
  // Initialised once, even when several threads call first. The client comes before ingest, which
  // stores its address.
  static const core::http::Agent client(core::http::default_options());
  static const Ingest ingest{std::string(build_info::kPosthogHost), &client};
  return ingest;
}

nlohmann::json build_payload(const std::string& distinct_id, const std::string& event,
                             const nlohmann::json& properties) {
  nlohmann::json all = {{"$lib", "quorvane"}, {"app_version", build_info::kVersion}, {"os", "linux"},
                        {"$process_person_profile", false}};
  if (properties.is_object()) {
    // Assigned after the common values, so an own "os" replaces "linux".
    for (const auto& [name, value] : properties.items()) all[name] = value;
  }
  return {{"api_key", build_info::kPosthogKey}, {"distinct_id", distinct_id}, {"event", event}, {"properties", all}};
}

core::Result<void, std::string> post_event(const nlohmann::json& payload, const Ingest& ingest) {
  // With the default handler dump() throws on invalid UTF-8; replace substitutes U+FFFD, and the
  // event still goes out.
  std::string body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto response = ingest.client->post(ingest.base + "/i/v0/e/", {"Content-Type: application/json"}, std::move(body),
                                      kRequestLimit);
  if (!response.ok()) return core::err(response.error().text);
  // Status 399 still counts as sent, 400 does not.
  if (long status = response.value().status(); status >= 400) {
    return core::err(fmt::format("server answered with status {}", status));
  }
  return {};
}

}  // namespace analytics
