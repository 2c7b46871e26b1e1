#pragma once
// The capture API of the usage-statistics service: one event, one request.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/result.h"

namespace analytics {

// Where events go: "{base}/i/v0/e/".
using Ingest = core::http::Endpoint;

// The build's host and the process's one client, made on first use.
const Ingest& default_ingest();

// The build's survey id that feedback answers.
extern const std::string_view kSurveyId;

// The four members, with the common properties under the event's own (an own
// property of the same name wins; properties that are not an object are
// dropped). Members serialise in byte order of their names.
nlohmann::json build_payload(const std::string& distinct_id, const std::string& event,
                             const nlohmann::json& properties);

// A status of 400 or above fails like a transport error; the body is not read.
core::Result<void, std::string> post_event(const nlohmann::json& payload, const Ingest& ingest = default_ingest());

}  // namespace analytics
