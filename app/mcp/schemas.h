#pragma once
// The MCP tools' input schemas (JSON Schema 2020-12), one per parameter
// record, and the empty schema of the tools without parameters.
#include <nlohmann/json.hpp>

#include "app/mcp/request.h"

namespace mcp {

// Built on first use and then shared; never changed.
template <class Record>
const nlohmann::json& input_schema();
const nlohmann::json& empty_schema();

}  // namespace mcp
