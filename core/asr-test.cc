/*
 * Checks the joining of tokens into timed words, path conversion, the thread count and shared
 * ownership of handles, all without loading a model. Two tables of named cases drive
 * tokens_to_words, one for inputs that must give words and one for inputs that must give nothing.
 * The decode test passes a recogniser with no handle, and the ownership test puts a counting fake
 * in place of a library handle. The thread test narrows the CPU affinity of the running thread and
 * has to put it back, because later tests run on the same thread.
 */
#include "core/asr.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <limits>

namespace {

using core::asr::tokens_to_words;
using core::asr::Word;
using Words = std::vector<Word>;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Sets both times, which expect_words relies on: it dereferences the wanted start and end without
// a check.
Word timed(std::string text, float start, float end) { return {std::move(text), start, end}; }

// A failed ASSERT returns from this helper only, so the calling loop goes on to its next case. The
// sizes are compared first to keep the indexing below in range.
void expect_words(const std::optional<Words>& got, const Words& want) {
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].text);
    EXPECT_EQ((*got)[i].text, want[i].text);
    ASSERT_TRUE((*got)[i].start && (*got)[i].end);
    // The wanted ends are literals while the results are float sums such as 0.96 + 0.08, so the
    // comparison allows a few units of rounding.
    EXPECT_FLOAT_EQ(*(*got)[i].start, *want[i].start);
    EXPECT_FLOAT_EQ(*(*got)[i].end, *want[i].end);
  }
}

// In the first case "." starts at 0.96 with a duration of 0.0; the default of 0.08 applies, so
// "world." ends at 1.04. A word's end comes from its last token alone: "ab" has tokens at 1.0 and
// 1.5 and ends at 1.58.
TEST(TokensToWordsTest, JoinsTokensIntoTimedWords) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
    std::vector<float> timestamps;
    // May be shorter than the tokens: one case gives three durations for four tokens, and the
    // fourth token takes the default.
    std::vector<float> durations;
    Words want;
  } cases[] = {
      {"the documented example", "Hello world.",
       {"\u2581Hel", "lo", "\u2581world", "."}, {0.32f, 0.48f, 0.64f, 0.96f}, {0.16f, 0.16f, 0.32f, 0.0f},
       {timed("Hello", 0.32f, 0.64f), timed("world.", 0.64f, 1.04f)}},
      {"a lone word mark opens the word", "hello",
       {"\u2581", "he", "llo"}, {0.5f, 0.6f, 0.7f}, {0.1f, 0.1f, 0.1f},
       {timed("hello", 0.5f, 0.8f)}},
      {"the library's leading spaces begin words", "one two",
       {" one", " t", "wo"}, {0.0f, 0.4f, 0.5f}, {0.2f, 0.1f, 0.1f},
       {timed("one", 0.0f, 0.2f), timed("two", 0.4f, 0.6f)}},
      {"no durations: every token lasts 0.08 s", "ab c",
       {"\u2581a", "b", "\u2581c"}, {1.0f, 1.5f, 2.0f}, {},
       {timed("ab", 1.0f, 1.58f), timed("c", 2.0f, 2.08f)}},
      {"zero, negative, not-a-number and missing durations give 0.08 s", "a b c d",
       {"\u2581a", "\u2581b", "\u2581c", "\u2581d"}, {0.0f, 1.0f, 2.0f, 3.0f}, {0.0f, -1.0f, kNan},
       {timed("a", 0.0f, 0.08f), timed("b", 1.0f, 1.08f), timed("c", 2.0f, 2.08f), timed("d", 3.0f, 3.08f)}},
      {"a first token without a word mark still opens the first word", "lo there",
       {"lo", "\u2581there"}, {0.2f, 0.4f}, {0.1f, 0.1f},
       {timed("lo", 0.2f, 0.3f), timed("there", 0.4f, 0.5f)}},
      {"empty tokens before the first word are skipped", "hi",
       {"", "\u2581hi"}, {0.1f, 0.3f}, {0.1f, 0.1f},
       {timed("hi", 0.3f, 0.4f)}},
      {"every leading space and mark is removed", "x",
       {" \u2581 \u2581x"}, {0.0f}, {0.5f},
       {timed("x", 0.0f, 0.5f)}},
      {"an empty word between words disappears", "a b",
       {"\u2581a", "\u2581", "\u2581b"}, {0.0f, 0.2f, 0.4f}, {0.1f, 0.1f, 0.1f},
       {timed("a", 0.0f, 0.1f), timed("b", 0.4f, 0.5f)}},
      {"tokens of word marks alone give no words", "",
       {"\u2581", " "}, {0.1f, 0.2f}, {}, {}},
      {"the text may use any Unicode whitespace", "\u3000a\u00A0b\u2028",
       {"\u2581a", "\u2581b"}, {0.0f, 0.2f}, {0.1f, 0.1f},
       {timed("a", 0.0f, 0.1f), timed("b", 0.2f, 0.3f)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_words(tokens_to_words(c.text, c.tokens, c.timestamps, c.durations), c.want);
  }
}

// The first four cases stop at the count checks, before any joining. The last three join without
// trouble and then fail against the text; "world" against "world." shows that punctuation counts.
TEST(TokensToWordsTest, GivesNothingWhenTokensDoNotLineUp) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
    std::vector<float> timestamps;
  } cases[] = {
      {"no tokens", "", {}, {}},
      {"no tokens for a text", "hello", {}, {}},
      {"more timestamps than tokens", "hello", {"\u2581hello"}, {0.1f, 0.2f}},
      {"fewer timestamps than tokens", "a b", {"\u2581a", "\u2581b"}, {0.1f}},
      {"the text has a word more", "hello world", {"\u2581hello"}, {0.1f}},
      {"the text has a word less", "hello", {"\u2581hello", "\u2581world"}, {0.1f, 0.2f}},
      {"a word differs from the text", "hello world.", {"\u2581hello", "\u2581world"}, {0.1f, 0.2f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(tokens_to_words(c.text, c.tokens, c.timestamps).has_value());
  }
}

TEST(AsrTest, EmptyBufferDecodesToTheEmptyResultWithoutTheLibrary) {
  // A recogniser without a handle: touching the library would crash.
  const auto result = core::asr::decode(core::asr::Recognizer{}, {});
  EXPECT_EQ(result, core::asr::DecodeResult{});
  EXPECT_FALSE(result.timed);
}

TEST(AsrTest, PathTextReplacesInvalidUtf8) {
  EXPECT_EQ(core::asr::path_text("/models/gr\xC3\xBC\xC3\x9F"), "/models/gr\xC3\xBC\xC3\x9F");
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(core::asr::path_text("/a\xFF" "b"), "/a\xEF\xBF\xBD" "b");
  // A truncated sequence is one replacement, and the byte after it survives.
  EXPECT_EQ(core::asr::path_text("/a\xE2\x96/b"), "/a\xEF\xBF\xBD/b");
}

TEST(AsrTest, RecognizerThreadsFollowTheAvailableCpus) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const int all = CPU_COUNT(&saved);
  EXPECT_EQ(core::asr::recognizer_threads(), std::min(all, 2));

  // The mask gets the lowest CPU the thread may already use, so that the kernel can accept it.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // EXPECT rather than ASSERT, so a wrong count still reaches the line that restores the affinity.
  EXPECT_EQ(core::asr::recognizer_threads(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

// A stand-in library handle that counts its destruction.
struct FakeHandle {
  int* destroyed;
};
// The handle arrives as const, so the count lives outside it, behind a pointer.
void destroy_fake(const FakeHandle* handle) { ++*handle->destroyed; }
struct FakeRecord {
  int id;
  const FakeHandle* handle;
};

TEST(AsrTest, SharedHandleIsDestroyedOnceByTheLastHolder) {
  int destroyed = 0;
  FakeHandle handle{&destroyed};
  // The record is moved to the heap but still points at the local `handle`, which outlives both
  // holders.
  auto first = core::asr::share_handle(FakeRecord{7, &handle}, destroy_fake);
  auto second = first;
  first.reset();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(second->id, 7);
  second.reset();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
