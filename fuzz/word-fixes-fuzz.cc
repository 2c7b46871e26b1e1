// The word fixes reader and the clean-up that applies them: every fix has both
// sides trimmed and non-empty, and cleaning the same text with them ends.
#include <string_view>

#include "core/unicode.h"
#include "core/vocab.h"
#include "fuzz/fuzz-file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fixes = core::vocab::parse_word_fixes(text);
  for (const auto& fix : fixes) {
    FUZZ_CHECK(!fix.heard.empty() && !fix.meant.empty());
    FUZZ_CHECK(core::unicode::trim(fix.heard) == fix.heard && core::unicode::trim(fix.meant) == fix.meant);
  }
  core::vocab::clean_plain_text(fixes, text);
  return 0;
}
