#pragma once
// The word joiner: turns each batch of recognised words into the exact text
// that continues what has been typed, with its space and capitals.
#include <string>
#include <vector>

namespace core::joiner {

struct SessionText {
  // Everything written so far; only grows.
  std::string text;
  // The next batch's first word may get a capital when `text` ends a sentence.
  bool sentence_start = true;
  // Capitals at sentence starts are given only when this is set.
  bool capitalize = true;
  // The next batch continues a sentence: a capital the recogniser gave its
  // first word is taken back when `text` ends no sentence.
  bool continuation = false;

  SessionText() = default;
  explicit SessionText(bool capitalize) : capitalize(capitalize) {}

  // The text that would continue `text`; changes nothing.
  std::string format_words(const std::vector<std::string>& words) const;
  // Formats, appends and returns the addition; a non-empty addition clears
  // `sentence_start` and `continuation`.
  std::string append_words(const std::vector<std::string>& words);
};

}  // namespace core::joiner
