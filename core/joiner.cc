/*
 * Fits a batch of recognised words to the end of the text so far. format_words works out the
 * leading space and the case of the first word from `text` and the flags, and append_words commits
 * that result. Blank words are dropped, and words after the first keep their case.
 */
#include "core/joiner.h"

#include <string_view>

#include "core/unicode.h"

namespace core::joiner {

namespace {

namespace uc = core::unicode;

bool is_closing_mark(char32_t c) {
  return c == '"' || c == '\'' || c == ')' || c == ']' || c == U'\u2019' || c == U'\u201D';
}

// Whether `text` ends a sentence, looking through trailing white space and
// then closing quotes and brackets; an empty text counts as one.
bool ends_sentence(std::string_view text) {
  std::size_t pos = text.size();
  char32_t c = uc::kInvalid;
  while (pos > 0) {
    // `prev` moves the copy, so `pos` passes only accepted characters and `c` keeps the one that
    // stopped the scan.
    std::size_t at = pos;
    c = uc::prev(text, at);
    if (!uc::is_white_space(c)) break;
    pos = at;
  }
  // White space is not skipped again here: in `end. "` the quote is passed, the space stops the
  // scan, and the text ends no sentence.
  while (pos > 0) {
    std::size_t at = pos;
    c = uc::prev(text, at);
    if (!is_closing_mark(c)) break;
    pos = at;
  }
  if (pos == 0) return true;
  return c == '.' || c == '?' || c == '!' || c == U'\u2026';
}

// The upper-case form may be longer than the original, so the word is rebuilt: "ßo" gives "SSo".
std::string upper_first(std::string_view word) {
  std::size_t pos = 0;
  char32_t first = uc::next(word, pos);
  if (first == uc::kInvalid) return std::string(word);
  std::string out;
  uc::append_upper(out, first);
  out += word.substr(pos);
  return out;
}

// "Three" becomes "three"; "NASA", "McDonald", "I" and "I'm" stay, since
// the letters after the capital are not all lower case or there are none.
std::string lower_unless_proper(std::string_view word) {
  std::size_t pos = 0;
  char32_t first = uc::next(word, pos);
  if (!uc::is_upper(first)) return std::string(word);
  std::size_t run_end = pos;
  bool any = false;
  while (run_end < word.size()) {
    std::size_t at = run_end;
    char32_t c = uc::next(word, at);
    if (!uc::is_alphabetic(c)) break;
    if (uc::is_upper(c)) return std::string(word);
    any = true;
    run_end = at;
  }
  if (!any) return std::string(word);
  std::string out;
  uc::append_lower(out, first);
  out += word.substr(pos);
  return out;
}

}  // namespace

std::string SessionText::format_words(const std::vector<std::string>& words) const {
  const bool boundary = ends_sentence(text);
  bool space = false;
  if (!text.empty()) {
    std::size_t pos = text.size();
    space = !uc::is_white_space(uc::prev(text, pos));
  }
  std::string out;
  bool first = true;
  for (const std::string& raw : words) {
    std::string_view word = uc::trim(raw);
    if (word.empty()) continue;
    if (space) out += ' ';
    // The two cases exclude each other through `boundary`. With both flags set, "then" after
    // "Done." gives " Then", and "Went" after "so we" gives " went".
    if (first && capitalize && sentence_start && boundary) {
      out += upper_first(word);
    } else if (first && continuation && !boundary) {
      out += lower_unless_proper(word);
    } else {
      out += word;
    }
    first = false;
    space = true;
  }
  return out;
}

std::string SessionText::append_words(const std::vector<std::string>& words) {
  std::string added = format_words(words);
  // A batch of blank words leaves the flags for the next batch.
  if (!added.empty()) {
    text += added;
    sentence_start = false;
    continuation = false;
  }
  return added;
}

}  // namespace core::joiner
