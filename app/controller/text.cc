/*
 * Splits and rewrites text before it is typed, working on views of the caller's bytes and copying
 * only into the results. Two probes decode one character forwards or backwards and return its byte
 * length, by which the trimming and the piece splitting step. No state is kept between calls, so
 * the caller must keep a held-back part itself.
 */
#include "app/controller/text.h"

#include <vector>

#include "core/unicode.h"
#include "ime/client-names.h"

namespace controller {

namespace {

// Folds only A to Z: bytes of non-ASCII characters must match exactly, and the locale has no say
// in which words are commands.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::size_t white_space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  std::size_t at = i;
  return core::unicode::is_white_space(core::unicode::next(s, at)) ? at - i : 0;
}

std::size_t white_space_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  std::size_t at = end;
  return core::unicode::is_white_space(core::unicode::prev(s, at)) ? end - at : 0;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (std::size_t n = white_space_before(s, end)) end -= n;
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return core::unicode::trim(s); }

HeldBack hold_back_trailing_new(std::string_view text, bool live) {
  if (!live) return {std::string(text), {}};
  const std::string_view rest = trim_end(text);
  std::size_t word_start = rest.size();
  while (word_start > 0 && white_space_before(rest, word_start) == 0) --word_start;
  if (!ascii_iequals(rest.substr(word_start), "new")) return {std::string(text), {}};
  // The cut is made in text, not in rest, so trailing white space goes with the word: "Hello new
  // " has word_start 6 and gives "Hello " and "new  ".
  return {std::string(text.substr(0, word_start)), std::string(text.substr(word_start))};
}

std::string format_for_target(std::string_view text, bool terminal) {
  // Pieces that each end after one white-space character.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = white_space_at(text, i)) {
      // A second white-space character in a row becomes a piece of its own: "new  line" gives "new
      // ", " " and "line", so the command words are no longer neighbours.
      pieces.push_back(text.substr(start, i + n - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));

  auto without_trailing_space = [](std::string_view piece) {
    if (std::size_t n = white_space_before(piece, piece.size())) piece.remove_suffix(n);
    return piece;
  };

  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view word = without_trailing_space(pieces[i]);
    if (ascii_iequals(word, "new") && i + 1 < pieces.size()) {
      std::string_view second = without_trailing_space(pieces[i + 1]);
      // Only this view loses its marks: "line!?" matches as "line", but a word that is no command
      // is appended whole from pieces.
      while (!second.empty() && (second.back() == ',' || second.back() == '.' || second.back() == '!' ||
                                 second.back() == '?')) {
        second.remove_suffix(1);
      }
      const char* inserted = ascii_iequals(second, "paragraph") ? "\n\n"
                             : ascii_iequals(second, "line")    ? "\n"
                                                                : nullptr;
      if (inserted) {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        // Only spaces were removed before this, so the break of an earlier command stays and this
        // one adds to it.
        out += inserted;
        ++i;
        continue;
      }
    }
    // After a break, leading white space is dropped, and a piece of nothing else vanishes, so the
    // next line starts with its word.
    if (!out.empty() && out.back() == '\n') {
      std::string_view piece = pieces[i];
      while (std::size_t n = white_space_at(piece, 0)) piece.remove_prefix(n);
      out += piece;
    } else {
      out += pieces[i];
    }
  }
  // Cleaning comes last so that it also covers the inserted breaks, which turn into a space for a
  // terminal.
  return ime::client::clean_text(out, terminal, false);
}

}  // namespace controller
