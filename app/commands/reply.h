#pragma once
// What every command body answers with, and how it decodes an argument.
#include <nlohmann/json.hpp>
#include <string>

#include "app/shell/shell.h"
#include "core/result.h"

// Decodes one argument or answers the call with the decoding error.
#define QV_ARG(name, expr)                                            \
  auto name##_decoded = (expr);                                       \
  if (!name##_decoded.ok()) return core::err(name##_decoded.error()); \
  auto name = std::move(name##_decoded.value())

namespace commands {

inline shell::CommandResult null_reply() { return nlohmann::ordered_json(nullptr); }

inline shell::CommandResult from(core::Result<void, std::string> result) {
  if (!result.ok()) return core::err(result.error());
  return null_reply();
}

}  // namespace commands
