#pragma once
// Transcript clean-up: hesitation sounds out, the user's word fixes in.
#include <string>
#include <string_view>
#include <vector>

#include "core/word.h"

namespace core::vocab {

// One "heard => meant" line of the settings, both sides trimmed and non-empty.
struct WordFix {
  std::string heard;
  std::string meant;

  bool operator==(const WordFix&) const = default;
};

// Lines in order; blank lines, "#" comments and lines without a usable
// "heard => meant" pair are skipped.
std::vector<WordFix> parse_word_fixes(std::string_view text);

// The form words are compared in: letters, digits and ASCII apostrophes,
// lower-cased; everything else dropped ("Don't," gives "don't").
std::string word_key(std::string_view text);

// Removes fillers (moving their sentence mark and capital to the neighbours),
// then applies the fixes, longest heard text first. Times survive where the
// words had them.
void clean_transcript(const std::vector<WordFix>& fixes, std::vector<core::asr::Word>& words);

// clean_transcript on untimed words split from the text, joined with single spaces.
std::string clean_plain_text(const std::vector<WordFix>& fixes, std::string_view text);

}  // namespace core::vocab
