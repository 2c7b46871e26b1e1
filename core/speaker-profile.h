#pragma once
// The voice fingerprint as stored in voice-fingerprint.json: compact JSON with
// its keys in a fixed order and floats in their shortest round-trip form, and
// the strict reader of that file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace core::speaker {

struct SpeakerProfile {
  std::uint32_t version = 1;
  // The catalogue id of the speaker model that made the embeddings.
  std::string model_id;
  // Seconds of speech the profile was computed from.
  float enrolled_secs = 0;
  // One unit-length embedding per chunk of the enrolment speech, in order.
  std::vector<std::vector<float>> embeddings;

  bool operator==(const SpeakerProfile&) const = default;
};

// {"version":1,"model_id":"...","enrolled_secs":12.0,"embeddings":[[...],...]}
std::string serialize_profile(const SpeakerProfile& profile);

// The reader's message carries its line and column ("missing field `version`
// at line 1 column 2").
Result<SpeakerProfile, std::string> deserialize_profile(std::string_view text);

// The shortest decimal text that reads back to the same 32-bit float; a whole
// value keeps ".0" (12.0), a value that is not finite is null.
std::string format_f32(float value);

}  // namespace core::speaker
