#include "core/joiner.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using core::joiner::SessionText;
using Words = std::vector<std::string>;

SessionText make(std::string text, bool sentence_start, bool continuation = false, bool capitalize = true) {
  SessionText t(capitalize);
  t.text = std::move(text);
  t.sentence_start = sentence_start;
  t.continuation = continuation;
  return t;
}

TEST(SessionTextTest, FormatsSpacesAndCapitals) {
  struct Case {
    SessionText state;
    Words words;
    const char* expected;
  };
  const Case cases[] = {
      {make("", true), {"hello", "world"}, "Hello world"},
      {make("", true, false, false), {"hello"}, "hello"},
      {make("Hello world.", true), {"this", "is"}, " This is"},
      {make("Hello world.", false), {"this", "is"}, " this is"},
      {make("Really?", true), {"yes"}, " Yes"},
      {make("Wow!", true), {"yes"}, " Yes"},
      {make("wait\u2026", true), {"then"}, " Then"},
      {make("items:", true), {"one"}, " one"},
      {make("She said \"stop.\"", true), {"so"}, " So"},
      {make("He said \u201Cgo.\u201D", true), {"so"}, " So"},
      {make("it's \u2018done.\u2019", true), {"so"}, " So"},
      {make("(all done.)]", true), {"so"}, " So"},
      {make("see (below)", true), {"next"}, " next"},
      {make("end. \"", true), {"next"}, " next"},  // white space is passed over only before the marks
      {make("end.\" ", true), {"next"}, "Next"},
      {make("Hello. \u00A0", true), {"next"}, "Next"},  // ends in white space: no second space
      {make("Hello ", false), {"next"}, "next"},
      {make("  ", true), {"hi"}, "Hi"},        // only white space: a sentence start
      {make("\")", true), {"hi"}, " Hi"},      // only closing marks: a sentence start
      {make("", true), {"\"hello\""}, "\"hello\""},  // only the very first character is raised
      {make("", true), {"3d", "models"}, "3d models"},
      {make("", true), {"\u00DFo"}, "SSo"},   // full upper-case mapping
      {make("", true), {"\u00E9t\u00E9"}, "\u00C9t\u00E9"},
      {make("", true), {"  one ", "", " \t", "two\u3000", "\u00A0"}, "One two"},
      {make("x", false), {"", "  "}, ""},
      {make("one two", false), {"hello", "World"}, " hello World"},  // later words never change
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.state.format_words(c.words), c.expected) << c.state.text << " + " << testing::PrintToString(c.words);
  }
}

TEST(SessionTextTest, ContinuationTakesBackARecognisersCapital) {
  struct Case {
    const char* text;
    const char* word;
    const char* expected;
  };
  const Case cases[] = {
      {"we counted one two", "Three", " three"},
      {"we counted one two", "NASA", " NASA"},
      {"we counted one two", "McDonald", " McDonald"},
      {"we counted one two", "I", " I"},
      {"we counted one two", "I'm", " I'm"},
      {"we counted one two", "\u00C9cole", " \u00E9cole"},
      {"we counted one two", "\u0130stanbul", " i\u0307stanbul"},  // full lower-case mapping
      {"we counted one two", "\"Three", " \"Three"},
      {"we counted one two", "Three-way", " three-way"},
      {"we counted. ", "Three", "Three"},  // a sentence ended: the capital stays
      {"", "Three", "Three"},
  };
  for (const Case& c : cases) {
    SessionText t = make(c.text, false, true);
    EXPECT_EQ(t.format_words({c.word, "More"}), std::string(c.expected) + " More") << c.word;
  }
  // A sentence start wins over continuation where a sentence ended.
  EXPECT_EQ(make("Done.", true, true).format_words({"then"}), " Then");
  EXPECT_EQ(make("so we", true, true).format_words({"Went"}), " went");
}

TEST(SessionTextTest, AppendingGrowsTheTextAndClearsTheFlags) {
  SessionText t;
  EXPECT_TRUE(t.sentence_start);
  EXPECT_FALSE(t.continuation);
  EXPECT_EQ(t.format_words({"hello"}), "Hello");
  EXPECT_EQ(t.text, "");
  EXPECT_TRUE(t.sentence_start);

  EXPECT_EQ(t.append_words({"hello", "world."}), "Hello world.");
  EXPECT_FALSE(t.sentence_start);
  EXPECT_EQ(t.append_words({"this"}), " this");  // no sentence start set again: no capital

  t.sentence_start = true;
  t.continuation = true;
  EXPECT_EQ(t.append_words({" ", ""}), "");  // nothing written: the flags stay
  EXPECT_TRUE(t.sentence_start);
  EXPECT_TRUE(t.continuation);
  EXPECT_EQ(t.text, "Hello world. this");

  // After the window was trimmed mid-sentence, the recogniser starts the
  // rest with a capital that is taken back.
  t.sentence_start = false;
  EXPECT_EQ(t.append_words({"Went", "Home."}), " went Home.");
  EXPECT_FALSE(t.continuation);
  t.sentence_start = true;
  t.continuation = true;
  EXPECT_EQ(t.append_words({"next"}), " Next");
  EXPECT_EQ(t.text, "Hello world. this went Home. Next");
}

// Random batches with random flags: the text only ever grows by what the
// append returned, formatting first predicts the append exactly, and words
// are separated by exactly one space.
TEST(SessionTextTest, RandomBatchesOnlyGrowTheText) {
  const Words pool = {"hello", "World.", "i", "I'm", "NASA", "Three", "\u00DF", "\u0130x", "\"quote.\"", "(aside)",
                      "wait\u2026", "", " ", "\u00A0", "\t ok ", "end?", "\xFF", "\xE2\x80", "x)", "\u2019"};
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    SessionText t(rng() % 2 == 0);
    std::size_t words_written = 0;
    for (int batch = 0; batch < 30; ++batch) {
      if (rng() % 3 == 0) t.sentence_start = true;
      if (rng() % 3 == 0) t.continuation = true;
      Words words;
      const std::size_t n = rng() % 5;
      for (std::size_t i = 0; i < n; ++i) words.push_back(pool[rng() % pool.size()]);
      const std::string before = t.text;
      const std::string predicted = t.format_words(words);
      ASSERT_EQ(t.text, before);
      const std::string added = t.append_words(words);
      ASSERT_EQ(added, predicted);
      ASSERT_EQ(t.text, before + added);
      if (!added.empty()) {
        ASSERT_FALSE(t.sentence_start);
        ASSERT_FALSE(t.continuation);
        ASSERT_EQ(added.front() == ' ', !before.empty());
      }
      for (const std::string& w : words) {
        if (w.find_first_not_of(" \t") != std::string::npos && w != "\u00A0") ++words_written;
      }
    }
    ASSERT_EQ(t.text.find("  "), std::string::npos) << t.text;
    const std::size_t spaces = static_cast<std::size_t>(std::count(t.text.begin(), t.text.end(), ' '));
    ASSERT_EQ(spaces + (words_written > 0 ? 1 : 0), words_written) << t.text;
  }
}

}  // namespace
