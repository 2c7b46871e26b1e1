/*
 * Cleans speech transcripts held as words with optional times, and reads the user's list of
 * replacements from text. Both clean-up steps compare words through word_key, so case and
 * punctuation don't affect a match. Fillers go first and fixes second: in "new um york" the two
 * outer words become neighbours before a fix for "new york" is looked up. Each step moves words
 * into a new vector and hands that back, and no state is kept between calls. Plain text takes the
 * same path as untimed words.
 */
#include "core/vocab.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/unicode.h"

namespace core::vocab {

namespace {

using core::asr::Word;
namespace uc = core::unicode;

// Entries are in word_key form, lower case without punctuation, or they would not match. Keep the
// array size equal to the number of entries: a larger size adds empty views, and those would match
// the empty key of a word such as "-" and delete it.
constexpr std::array<std::string_view, 16> kFillers = {
    "um", "uh", "er", "ah", "eh", "mm", "hm", "umm", "uhm", "uhh", "erm", "ahh", "mmm", "hmm", "mhm", "hmmm"};

// The whole key is compared, so "umbrella" stays.
bool is_filler_key(std::string_view key) {
  return std::find(kFillers.begin(), kFillers.end(), key) != kFillers.end();
}

bool is_sentence_mark(char32_t c) { return c == '.' || c == '?' || c == '!'; }

// The filler's sentence mark: what follows its leading non-alphanumeric
// characters and its first alphanumeric run, when that is one ".", "?" or "!".
std::optional<char> trailing_mark(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // `at` runs past the character while pos waits, so on a break pos still marks the start of the
    // character that ended the run.
    std::size_t at = pos;
    if (uc::is_alphanumeric(uc::next(text, at))) break;
    pos = at;
  }
  while (pos < text.size()) {
    std::size_t at = pos;
    if (!uc::is_alphanumeric(uc::next(text, at))) break;
    pos = at;
  }
  // Exactly one byte may be left: "um." gives ".", while "um..." leaves three bytes and "um" none,
  // and both give nothing.
  if (text.size() - pos == 1 && is_sentence_mark(static_cast<unsigned char>(text[pos]))) return text[pos];
  return std::nullopt;
}

// Commas, semicolons and colons at the end give way to the mark: "well," with "." becomes "well.".
// A word that already ends a sentence keeps its own mark, so "yes?" is left as it is.
void move_mark_to(std::string& kept, char mark) {
  std::size_t end = kept.size();
  while (end > 0 && (kept[end - 1] == ',' || kept[end - 1] == ';' || kept[end - 1] == ':')) --end;
  if (end > 0 && is_sentence_mark(static_cast<unsigned char>(kept[end - 1]))) return;
  kept.resize(end);
  kept += mark;
}

// The first letter, found past digits, marks and punctuation.
std::optional<std::pair<std::size_t, std::size_t>> first_letter(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    // The pair is a half-open byte range, since one letter may take several bytes.
    if (uc::is_alphabetic(uc::next(text, at))) return std::make_pair(pos, at);
    pos = at;
  }
  return std::nullopt;
}

void capitalize_first_letter(std::string& text) {
  auto letter = first_letter(text);
  if (!letter) return;
  auto [begin, end] = *letter;
  std::size_t at = begin;
  std::string upper;
  // The upper-case form can differ in byte length from the letter, so a range is replaced rather
  // than one byte. Text without a letter, such as "42", is unchanged.
  uc::append_upper(upper, uc::next(text, at));
  text.replace(begin, end - begin, upper);
}

// Traced on "Um, the plan uh.": "Um," sets carry, "the" becomes "The", and the "." of "uh." moves
// to "plan", giving "The plan.".
void remove_fillers(std::vector<Word>& words) {
  std::vector<Word> kept;
  kept.reserve(words.size());
  // Survives a run of fillers, as in "Um, uh, the", and is cleared by the first kept word even if
  // that has no letter to raise.
  bool carry = false;
  for (Word& word : words) {
    if (!is_filler_key(word_key(word.text))) {
      if (carry) capitalize_first_letter(word.text);
      carry = false;
      kept.push_back(std::move(word));
      continue;
    }
    // A mark before the first kept word has nothing to attach to and is dropped.
    if (auto mark = trailing_mark(word.text); mark && !kept.empty()) move_mark_to(kept.back().text, *mark);
    if (auto letter = first_letter(word.text)) {
      std::size_t at = letter->first;
      if (uc::is_upper(uc::next(word.text, at))) carry = true;
    }
  }
  words = std::move(kept);
}

// Leading (or trailing) characters that are not alphanumeric: quotes,
// brackets, punctuation that a replacement keeps around itself.
std::string_view leading_punctuation(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (uc::is_alphanumeric(uc::next(text, at))) break;
    pos = at;
  }
  return text.substr(0, pos);
}

std::string_view trailing_punctuation(std::string_view text) {
  // Walks backwards by whole characters, so "(hello)," gives "),".
  std::size_t pos = text.size();
  while (pos > 0) {
    std::size_t at = pos;
    if (uc::is_alphanumeric(uc::prev(text, at))) break;
    pos = at;
  }
  return text.substr(pos);
}

// meant holds views into the WordFix strings, so the fixes must outlive the entries.
struct FixEntry {
  std::vector<std::string> keys;
  std::vector<std::string_view> meant;
};

std::vector<FixEntry> fix_entries(const std::vector<WordFix>& fixes) {
  std::vector<FixEntry> entries;
  for (const WordFix& fix : fixes) {
    FixEntry entry;
    for (std::string_view piece : uc::split_white_space(fix.heard)) {
      std::string key = word_key(piece);
      if (!key.empty()) entry.keys.push_back(std::move(key));
    }
    entry.meant = uc::split_white_space(fix.meant);
    // A fix built outside the parser may have a blank side; it cannot match
    // (no keys) or would leave an empty word (no meant words).
    if (entry.keys.empty() || entry.meant.empty()) continue;
    entries.push_back(std::move(entry));
  }
  // Longer entries are tried first, so "new york city" wins over "new york". The stable sort keeps
  // the given order among equal lengths, and the earlier fix wins.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FixEntry& a, const FixEntry& b) { return a.keys.size() > b.keys.size(); });
  return entries;
}

// Scans left to right and does not look at replaced text again, so fixes "a => b" and "b => a"
// cannot chase each other.
void apply_fixes(const std::vector<WordFix>& fixes, std::vector<Word>& words) {
  const std::vector<FixEntry> entries = fix_entries(fixes);
  if (entries.empty()) return;
  std::vector<std::string> keys;
  keys.reserve(words.size());
  // Keys are taken before the loop starts moving words out, and keys[i] belongs to words[i]
  // throughout.
  for (const Word& word : words) keys.push_back(word_key(word.text));

  const std::size_t n = words.size();
  std::vector<Word> out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const FixEntry* match = nullptr;
    for (const FixEntry& entry : entries) {
      const std::size_t k = entry.keys.size();
      // The length test comes first and keeps std::equal from running past the last key.
      if (k <= n - i && std::equal(entry.keys.begin(), entry.keys.end(), keys.begin() + i)) {
        match = &entry;
        break;
      }
    }
    if (!match) {
      out.push_back(std::move(words[i]));
      ++i;
      continue;
    }
    const std::size_t k = match->keys.size();
    const std::size_t m = match->meant.size();
    const Word& first = words[i];
    const Word& last = words[i + k - 1];
    // The matched span is shared out evenly: two words from 1.0 to 1.6 replaced by three get 0.2
    // each. If either outer time is absent, the new words have no times.
    const bool timed = first.start && last.end;
    const float start = timed ? *first.start : 0.0f;
    const float part = timed ? (*last.end - *first.start) / static_cast<float>(m) : 0.0f;
    // Both are views into the matched words, which must stay unmoved until the replacement is
    // built. "(new york)," keeps "(" and "),"; punctuation between matched words is lost.
    const std::string_view prefix = leading_punctuation(first.text);
    const std::string_view suffix = trailing_punctuation(last.text);
    std::vector<Word> replacement(m);
    for (std::size_t j = 0; j < m; ++j) {
      Word& word = replacement[j];
      if (j == 0) word.text = prefix;
      word.text += match->meant[j];
      if (j + 1 == m) word.text += suffix;
      if (timed) {
        word.start = start + static_cast<float>(j) * part;
        word.end = start + static_cast<float>(j + 1) * part;
      }
    }
    for (Word& word : replacement) out.push_back(std::move(word));
    i += k;
  }
  words = std::move(out);
}

}  // namespace

std::vector<WordFix> parse_word_fixes(std::string_view text) {
  std::vector<WordFix> fixes;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(begin, (end == std::string_view::npos ? text.size() : end) - begin);
    begin = next;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = uc::trim(line);
    // Tested after trimming, so an indented "#" line is a comment, while "C# => C sharp" is a fix.
    if (line.empty() || line.front() == '#') continue;
    // The first arrow splits the line: "a => b => c" maps "a" to "b => c".
    std::size_t arrow = line.find("=>");
    if (arrow == std::string_view::npos) continue;
    std::string_view heard = uc::trim(line.substr(0, arrow));
    std::string_view meant = uc::trim(line.substr(arrow + 2));
    if (heard.empty() || meant.empty()) continue;
    fixes.push_back({std::string(heard), std::string(meant)});
  }
  return fixes;
}

std::string word_key(std::string_view text) {
  std::string key;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = uc::next(text, pos);
    // A typographic apostrophe is dropped, so "don’t" gives "dont" and differs from the ASCII
    // spelling.
    if (c == '\'' || uc::is_alphanumeric(c)) uc::append_lower(key, c);
  }
  return key;
}

void clean_transcript(const std::vector<WordFix>& fixes, std::vector<core::asr::Word>& words) {
  remove_fillers(words);
  // Removing fillers may have emptied the list.
  if (!fixes.empty() && !words.empty()) apply_fixes(fixes, words);
}

// Runs of white space, line breaks included, become one space, and text made up of fillers alone
// gives an empty string.
std::string clean_plain_text(const std::vector<WordFix>& fixes, std::string_view text) {
  std::vector<Word> words;
  for (std::string_view piece : uc::split_white_space(text)) words.push_back({std::string(piece), {}, {}});
  clean_transcript(fixes, words);
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i].text;
  }
  return out;
}

}  // namespace core::vocab
