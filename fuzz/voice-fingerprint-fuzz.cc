// The voice fingerprint reader: a profile that reads, written back, reads back
// the same; a refusal names its position within the text.
#include <cmath>
#include <string_view>

#include "core/speaker-profile.h"
#include "fuzz/fuzz-file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = core::speaker::deserialize_profile(text);
  if (!profile) {
    FUZZ_CHECK(profile.error().find(" at line ") != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(std::isfinite(profile->enrolled_secs));
  // Embedding components beyond the float range are refused by load_profile,
  // not by this reader; written back they are null.
  for (const auto& embedding : profile->embeddings) {
    for (float x : embedding) {
      if (!std::isfinite(x)) return 0;
    }
  }
  const std::string written = core::speaker::serialize_profile(*profile);
  auto again = core::speaker::deserialize_profile(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *profile);
  FUZZ_CHECK(core::speaker::serialize_profile(*again) == written);
  return 0;
}
