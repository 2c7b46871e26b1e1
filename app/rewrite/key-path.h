#pragma once
#include <filesystem>

namespace rewrite {

// The configuration directory's quorvane/claude-api-key.
std::filesystem::path key_path();

}  // namespace rewrite
