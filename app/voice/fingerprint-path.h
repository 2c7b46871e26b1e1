#pragma once
#include <filesystem>

namespace voice {

// The data directory's quorvane/voice-fingerprint.json.
std::filesystem::path fingerprint_path();

}  // namespace voice
