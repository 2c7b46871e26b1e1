/*
 * Joins the data home, or a relative .local/share when there is none, with
 * quorvane/voice-fingerprint.json.
 */
#include "app/voice/fingerprint-path.h"

#include "app/settings/dirs.h"

namespace voice {

std::filesystem::path fingerprint_path() {
  const std::filesystem::path base = dirs::data_home().value_or(std::filesystem::path(".local/share"));
  return base / "quorvane" / "voice-fingerprint.json";
}

}  // namespace voice
