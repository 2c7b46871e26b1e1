/*
 * Tests the clean-up of recognised words: parsing the user's fix lines, the key by which words are
 * compared, the removal of fillers such as "um", and the replacement of misheard phrases. Most
 * cases are tables run through clean_plain_text, which takes a plain string; clean_transcript is
 * called directly where word times matter. A random test at the end mixes everything and checks
 * only general properties, not exact output.
 */
#include "core/vocab.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using core::asr::Word;
using core::vocab::clean_plain_text;
using core::vocab::clean_transcript;
using core::vocab::parse_word_fixes;
using core::vocab::word_key;
using core::vocab::WordFix;

// With no fixes, whatever changes in the text comes from the filler pass alone.
const std::vector<WordFix> kNoFixes;
const std::vector<WordFix> kClaude = {{"cloud code", "Claude Code"}};

// A line is split at its first arrow, so "a => b => c" means "b => c" for "a". Comments, lines
// without an arrow and lines with a blank side give no fix, and both sides lose their outer white
// space.
TEST(ParseWordFixesTest, KeepsUsableLinesInOrder) {
  struct Case {
    const char* text;
    std::vector<WordFix> expected;
  };
  const Case cases[] = {
      {"cloud code => Claude Code", {{"cloud code", "Claude Code"}}},
      {"x=>y", {{"x", "y"}}},
      {"a => b => c", {{"a", "b => c"}}},
      {"# only comments\n\n   \nno arrow here\n  x =>  \n=> y\n  # a => b\n", {}},
      {"", {}},
      {"one => 1\ntwo => 2\n", {{"one", "1"}, {"two", "2"}}},
      {"one => 1\r\ntwo => 2\r\n", {{"one", "1"}, {"two", "2"}}},
      {"one => 1\r\ntwo => 2", {{"one", "1"}, {"two", "2"}}},
      // Unicode white space: no-break space, ideographic space, em space, tab.
      {"\u00A0 tab \t=>\u3000 meant it\u2003", {{"tab", "meant it"}}},
      {"gpt => G P T\n\n\nteh=>the", {{"gpt", "G P T"}, {"teh", "the"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_word_fixes(c.text), c.expected) << c.text;
  }
}

// The key decides which words count as equal, so "Um," and "um" share one. A word of punctuation
// alone has an empty key. The straight apostrophe stays but the typographic one goes, so "Don't"
// typed the two ways gives two different keys.
TEST(WordKeyTest, KeepsLettersDigitsAndApostrophesLowerCased) {
  struct Case {
    const char* word;
    const char* key;
  };
  const Case cases[] = {
      {"Um,", "um"},
      {"Hmm...", "hmm"},
      {"Don't", "don't"},
      {"Don\u2019t", "dont"},  // typographic apostrophe is dropped
      {"uh-huh", "uhhuh"},
      {"-", ""},
      {"(42%)", "42"},
      {"\u00C9COLE", "\u00E9cole"},
      {"Stra\u00DFe", "stra\u00DFe"},
      {"\u0130stanbul", "i\u0307stanbul"},  // full mapping: dotted capital I gives two characters
      {"\u03A3\u039F\u03A6\u0399\u0391", "\u03C3\u03BF\u03C6\u03B9\u03B1"},
      {"\u216B.", "\u217B"},                     // Roman numeral twelve (a letter number)
      {"x\u00B2+\u0663", "x\u00B2\u0663"},      // superscript two, Arabic-Indic three
      {"\xFFok\xC3", "ok"},                      // ill-formed bytes are not letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(word_key(c.word), c.key) << c.word;
  }
}

// A removed filler hands its mark to the word before and its capital to the word after. In "so,
// um. Then" the full stop replaces the comma of "so,"; in "Um, we start" the capital moves on to
// "We". The carry passes over further fillers but is used up by the next kept word, even one such
// as "42" that has no letter to raise.
TEST(CleanTranscriptTest, RemovesFillersMovingTheirMarkAndCapital) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"so, um. Then", "so. Then"},
      {"Um, we start", "We start"},
      {"yes. Uh, right", "yes. Right"},
      {"Hmm", ""},
      {"Um.", ""},
      {"Umm. HMM mhm", ""},
      {"ummm uh-huh mm-hmm", "ummm uh-huh mm-hmm"},
      {"Um, uh, so", "So"},  // a lower-case filler leaves the carried capital on
      {"wait um? what", "wait? what"},
      {"done. um.", "done."},  // the kept word already ends a sentence
      {"done, um!", "done!"},
      {"well,;: uh?", "well?"},
      {"first ,;: um.", "first ."},  // a word of only commas and colons becomes the mark
      {"so um.. then", "so then"},   // two marks move nothing
      {"so (um). then", "so then"},  // nor a bracket before the mark
      {"Uh 42 apples", "42 apples"},  // no letter: kept as is, and the carry is spent
      {"Uh 3d printing", "3D printing"},
      {"Uh, \"quoted\" word", "\"Quoted\" word"},
      {"Um, \u00E9clair", "\u00C9clair"},
      {"Um, \uFB01ne", "FIne"},  // the ligature's full upper-case mapping is two letters
      {"end Uh", "end"},
      {"- um - HMM -", "- - -"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_plain_text(kNoFixes, c.in), c.out) << c.in;
  }
}

// "Um." gives its full stop to "so," and its capital to "then", but its time from 0.3 to 0.6 goes
// to neither. A word without times stays without them.
TEST(CleanTranscriptTest, FillerPassKeepsTimes) {
  std::vector<Word> words = {{"so,", 0.0f, 0.3f}, {"Um.", 0.3f, 0.6f}, {"then", 0.6f, 0.9f}, {"more", {}, {}}};
  clean_transcript(kNoFixes, words);
  const std::vector<Word> expected = {{"so.", 0.0f, 0.3f}, {"Then", 0.6f, 0.9f}, {"more", {}, {}}};
  EXPECT_EQ(words, expected);
}

TEST(CleanTranscriptTest, AppliesFixesLongestFirst) {
  // The shorter phrase is listed first, yet "new york" must still win over "york": length counts
  // before list order.
  const std::vector<WordFix> york = {{"york", "York City"}, {"new york", "New York"}};
  const std::vector<WordFix> cloud_at_end = {{"cloud code", "Claude Code"}, {"cloud", "CLOUD"}};
  // With equal lengths the first fix listed wins.
  const std::vector<WordFix> same_length = {{"teh", "the"}, {"teh", "THE"}};
  // None of these can ever match: the first two have no letters or digits to compare, and "um" is
  // removed as a filler before fixes are tried.
  const std::vector<WordFix> inert = {{"...", "x"}, {"- -", "y"}, {"um", "hmm"}};
  // Searching the replacements again would turn x into y and back, and would make "a" grow without
  // end.
  const std::vector<WordFix> swap = {{"x", "y"}, {"y", "x"}, {"a", "a a"}};
  struct Case {
    std::vector<WordFix> fixes;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {kClaude, "I use cloud code.", "I use Claude Code."},
      {kClaude, "Cloud Code,", "Claude Code,"},
      {kClaude, "CLOUD CODE", "Claude Code"},
      {kClaude, "(cloud code)", "(Claude Code)"},
      {kClaude, "\"Cloud, code!\"", "\"Claude Code!\""},
      {kClaude, "cloud-code", "cloud-code"},  // one word with key cloudcode
      {kClaude, "cloud", "cloud"},
      {york, "new york and york", "New York and York City"},
      {cloud_at_end, "cloud code cloud", "Claude Code CLOUD"},  // too short for two words: one-word fix tried
      {same_length, "teh cat", "the cat"},
      {inert, "... - - um yes ...", "... - - yes ..."},
      {swap, "x y a", "y x a a"},  // replacements are not searched again
      {std::vector<WordFix>{{"gpt", "G P T"}}, "ask gpt.", "ask G P T."},
      {std::vector<WordFix>{{"open ai", "OpenAI"}}, "(open AI)?", "(OpenAI)?"},
      {std::vector<WordFix>{{"dont", "don't"}}, "Dont, don't", "don't, don't"},
      {std::vector<WordFix>{{"um cloud", "x"}}, "um cloud", "cloud"},  // fillers go first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_plain_text(c.fixes, c.in), c.out) << c.in;
  }
}

// The matched words' whole span is shared equally among the replacement words, whatever the old
// boundaries were. "cloud code" runs from 1.0 to 2.0, so "Claude" ends at 1.5, although "cloud"
// ended at 1.4. The span needs a start on the first word and an end on the last; if either is
// absent, the new words have no times.
TEST(CleanTranscriptTest, ReplacementSplitsTheMatchedSpan) {
  struct Case {
    std::vector<WordFix> fixes;
    std::vector<Word> in;
    std::vector<Word> out;
  };
  const Case cases[] = {
      {kClaude,
       {{"cloud", 1.0f, 1.4f}, {"code", 1.4f, 2.0f}, {"now", 2.0f, 2.2f}},
       {{"Claude", 1.0f, 1.5f}, {"Code", 1.5f, 2.0f}, {"now", 2.0f, 2.2f}}},
      {{{"gpt", "G P T"}},
       {{"gpt", 0.0f, 0.9f}},
       {{"G", 0.0f, 0.3f}, {"P", 0.3f, 0.6f}, {"T", 0.6f, 0.9f}}},
      {{{"new york city", "NYC"}},
       {{"new", 2.0f, 2.1f}, {"york", 2.1f, 2.5f}, {"city.", 2.5f, 3.0f}},
       {{"NYC.", 2.0f, 3.0f}}},
      // Only the first word has a start and the last has no end: no times.
      {kClaude, {{"cloud", 1.0f, {}}, {"code", 1.4f, {}}}, {{"Claude", {}, {}}, {"Code", {}, {}}}},
      {kClaude, {{"cloud", {}, {}}, {"code", {}, {}}}, {{"Claude", {}, {}}, {"Code", {}, {}}}},
  };
  for (const Case& c : cases) {
    // clean_transcript edits its argument in place, and the case is const.
    std::vector<Word> words = c.in;
    clean_transcript(c.fixes, words);
    // The loop below indexes both lists together, so a difference in size must end the test here.
    ASSERT_EQ(words.size(), c.out.size()) << c.out.front().text;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.out[i].text);
      // Both sides must agree on having a time before either optional is read.
      ASSERT_EQ(words[i].start.has_value(), c.out[i].start.has_value()) << words[i].text;
      ASSERT_EQ(words[i].end.has_value(), c.out[i].end.has_value()) << words[i].text;
      if (words[i].start) {
        // Dividing a span in floating point may be off in the last digits.
        EXPECT_NEAR(*words[i].start, *c.out[i].start, 1e-6) << words[i].text;
      }
      if (words[i].end) {
        EXPECT_NEAR(*words[i].end, *c.out[i].end, 1e-6) << words[i].text;
      }
    }
  }
}

// parse_word_fixes drops such entries, but a list built by hand may still hold them, and a blank
// side must neither match nor erase a word.
TEST(CleanTranscriptTest, BlankFixesFromOutsideTheParserAreIgnored) {
  const std::vector<WordFix> fixes = {{"   ", "x"}, {"cloud", ""}, {"cloud", " \t "}, {"", ""}};
  EXPECT_EQ(clean_plain_text(fixes, "cloud code"), "cloud code");
}

// Looks at structure only: the lead byte gives the length, and the right number of continuation
// bytes must follow. It is written apart from the utf8 functions, so the test does not lean on
// them.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // Checking the length first keeps the inner loop within the string.
    if (len == 0 || i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Random fix texts and transcripts, with fillers, punctuation, case-changing
// letters and stray bytes: the clean-up always ends, never makes an empty
// word, keeps times inside the span they came from and valid text valid.
TEST(CleanTranscriptTest, RandomFixesAndWordsStayWellFormed) {
  const std::vector<std::string> pieces = {
      "um", "Um.", "HMM", "uh,", "so", "cloud", "Code", "code.", "(a", "b)", "\"x", "y!", "-", "...", ",", "=>",
      "\u00DF", "\uFB01x", "\u0130", "don't", "York", "new", "#", "a", "A", "\u2026", "\u00A0", "\xFF", "\xE2\x80"};
  // The fixed seed gives the same rounds on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto pick = [&] { return pieces[rng() % pieces.size()]; };
  for (int round = 0; round < 3000; ++round) {
    std::string fix_text;
    const int lines = static_cast<int>(rng() % 6);
    for (int l = 0; l < lines; ++l) {
      const int n = static_cast<int>(rng() % 5);
      // About one piece in three has no space after it, so pieces also run together into new
      // words, arrows and comment signs.
      for (int k = 0; k < n; ++k) fix_text += pick() + (rng() % 3 ? " " : "");
      fix_text += rng() % 4 ? "\n" : "\r\n";
    }
    const std::vector<WordFix> fixes = parse_word_fixes(fix_text);
    for (const WordFix& fix : fixes) {
      // Whatever the random text holds, the parser must not return a fix with an empty side.
      ASSERT_FALSE(fix.heard.empty());
      ASSERT_FALSE(fix.meant.empty());
    }
    std::vector<Word> words;
    bool clean = true;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      std::string text = pick() + (rng() % 4 ? "" : pick());
      if (text.empty() || text == "\u00A0") text = "z";
      clean = clean && valid_utf8(text);
      // Word k runs from 0.5k to 0.5k + 0.4. With n = 4 the last word ends at 1.9, inside the
      // bound of 2.0 checked below.
      words.push_back({text, 0.5f * k, 0.5f * k + 0.4f});
    }
    // Fix text counts too, since a replacement can carry its stray bytes into a word.
    clean = clean && valid_utf8(fix_text);
    clean_transcript(fixes, words);
    for (const Word& word : words) {
      ASSERT_FALSE(word.text.empty()) << fix_text;
      // Each input word has both times, so the words made from them must have both as well.
      ASSERT_TRUE(word.start && word.end);
      // The small margin allows for rounding when a span is divided.
      ASSERT_GE(*word.start, -1e-4f);
      ASSERT_LE(*word.end, 0.5f * n + 1e-4f);
      ASSERT_LE(*word.start, *word.end + 1e-4f);
      // Output can be held to valid UTF-8 only when the words and the fix text were valid to begin
      // with.
      if (clean) {
        ASSERT_TRUE(valid_utf8(word.text)) << word.text;
      }
    }
  }
}

}  // namespace
