#pragma once
// One recognised word. Kept apart from the recogniser so that text clean-up
// and joining can use it without pulling in the speech library.
#include <optional>
#include <string>

namespace core::asr {

struct Word {
  // As the recogniser wrote it, punctuation attached ("test." or "well,").
  std::string text;
  // Seconds from the start of the decoded buffer; words split from plain
  // text have neither.
  std::optional<float> start;
  std::optional<float> end;

  bool operator==(const Word&) const = default;
};

}  // namespace core::asr
