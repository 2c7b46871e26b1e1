/*
 * Checks how words from successive decodes of the same speech become final. Scripted tests feed
 * hypotheses one after another through run_steps and compare the newly committed, tentative and
 * forced words, while the state builds up from step to step. Two randomized tests then drive the
 * same calls, with trims and finishes in between, and use check_step to verify what must hold
 * after each commit. The first of them imitates a plausible decoder and expects the sentence back
 * word for word; the second feeds unrelated hypotheses and expects only a consistent state.
 */
#include "core/agreement.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "core/joiner.h"

namespace {

using core::agreement::AgreementOutcome;
using core::agreement::AgreementState;
using core::agreement::commit_agreed_words;
using core::agreement::committed_offset;
using Words = std::vector<std::string>;

// Splits at runs of whitespace, so empty text gives no words at all, not one empty word.
Words split(const std::string& text) {
  Words out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string join(const Words& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(CommittedOffsetTest, FindsTheLastCommittedWordNearItsPlace) {
  struct Case {
    const char* committed;
    const char* hypothesis;
    std::size_t offset;
  };
  // For c committed words the last one is looked for at indices c - 1, c, c - 2, c + 1, c - 3, and
  // the result is one past the match. In "x d y z" with c = 4, index 3 is "z", 4 is past the end,
  // 2 is "y", 5 is past the end and 1 is "d", which gives 2.
  const Case cases[] = {
      {"", "a b c", 0},
      {"a b", "a b c", 2},
      {"Hello, world", "hello World. again", 2},  // compared by key
      {"a b", "a x b c", 3},                      // split word: found one later
      {"a b", "b c", 1},                          // merged word: found one earlier
      {"a b", "a x y b", 4},                      // two later
      {"a b c d", "x d y z", 2},                  // three earlier
      {"a b", "x b b", 2},                        // c - 1 is tried before c
      {"a b", "x y z", 2},                        // not found: the count
      {"a b c", "x", 3},                          // may pass the end; the step caps it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(committed_offset(split(c.committed), split(c.hypothesis)), c.offset)
        << c.committed << " | " << c.hypothesis;
  }
}

// One decode and its expected outcome. `committed` lists only the words new in this step, not the
// running total kept in the state.
struct Step {
  const char* hypothesis;
  const char* committed;
  const char* tentative;
  std::uint64_t forced;
};

void run_steps(AgreementState& state, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    AgreementOutcome out = commit_agreed_words(state, split(step.hypothesis));
    EXPECT_EQ(join(out.committed), step.committed) << step.hypothesis;
    EXPECT_EQ(join(out.tentative), step.tentative) << step.hypothesis;
    EXPECT_EQ(out.forced, step.forced) << step.hypothesis;
    // Must hold before the comparison below dereferences it.
    ASSERT_TRUE(state.previous);
    Words previous = state.committed;
    previous.insert(previous.end(), out.tentative.begin(), out.tentative.end());
    EXPECT_EQ(*state.previous, previous) << step.hypothesis;
  }
}

TEST(CommitAgreedWordsTest, CommitsWhatTwoDecodesAgreeOn) {
  AgreementState state;
  // In the fourth step both "a" and "test." agree with the decode before, but "test." is the last
  // word and closes a clause, so only "a" goes out. In the fifth, "Next" follows it, so "test." is
  // no longer last and is released.
  run_steps(state, {
                       {"hello world", "", "hello world", 0},
                       {"hello world this is", "hello world", "this is", 0},
                       {"hello world this is a test.", "this is", "a test.", 0},
                       {"hello world this is a test.", "a", "test.", 0},  // the final "test." waits
                       {"hello world this is a test. Next", "test.", "Next", 0},
                   });
  EXPECT_EQ(join(state.committed), "hello world this is a test.");
  EXPECT_EQ(state.hypothesis_committed, 6u);
}

TEST(CommitAgreedWordsTest, HoldsBackEveryClosingMarkOnlyAtTheEnd) {
  for (const char* last : {"end.", "end?", "end!", "end,", "end:", "end;", "end\u2026"}) {
    AgreementState state;
    // Step stores bare pointers, so this string has to outlive the run_steps call that uses its
    // c_str().
    const std::string h = std::string("go to the ") + last;
    run_steps(state, {{h.c_str(), "", h.c_str(), 0}, {h.c_str(), "go to the", last, 0}});
  }
  AgreementState state;
  // A closing bracket is not among the marks that wait, so "end)" goes out even as the last word.
  // The empty decode after it commits nothing and does not fail.
  run_steps(state, {{"end) x", "", "end) x", 0}, {"end)", "end)", "", 0}, {"", "", "", 0}});
}

TEST(CommitAgreedWordsTest, ChangedCaseOrPunctuationBreaksTheRun) {
  AgreementState state;
  // Agreement compares the exact spelling and stops at the first difference: "okay" against
  // "Okay," ends the run at once, although "so we go" matches behind it. Only finding the
  // committed words again is done by key.
  run_steps(state, {
                       {"okay so we go", "", "okay so we go", 0},
                       {"Okay, so we go", "", "Okay, so we go", 0},
                       {"Okay, so we went", "Okay, so we", "went", 0},
                   });
}

TEST(CommitAgreedWordsTest, ContinuesAfterACommittedWordSplitInTwo) {
  AgreementState state;
  // In the last step "wild" has moved from index 2 to 3, so the new words start at 4 and "blue"
  // agrees with the tentative "blue" of the step before.
  run_steps(state, {
                       {"into the wild", "", "into the wild", 0},
                       {"into the wild blue", "into the wild", "blue", 0},
                       {"in to the wild blue yonder", "blue", "yonder", 0},
                   });
  // Counts words of the hypothesis, where "in to the wild blue" is five, while the state holds the
  // four words it committed.
  EXPECT_EQ(state.hypothesis_committed, 5u);
}

TEST(CommitAgreedWordsTest, ForcesWordsOutAboveTheLimit) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "w" + std::to_string(i) + " ";
  AgreementState state;
  // A first decode has nothing to agree with, so all 20 words are pending; above the limit, all
  // but half the limit are forced out, here 20 - 6 = 14.
  AgreementOutcome out = commit_agreed_words(state, split(twenty));
  EXPECT_EQ(out.committed.size(), 14u);
  EXPECT_EQ(out.forced, 14u);
  EXPECT_EQ(join(out.tentative), "w15 w16 w17 w18 w19 w20");
  EXPECT_EQ(state.hypothesis_committed, 14u);

  AgreementState exact(12);  // twelve pending words are within the limit
  EXPECT_EQ(commit_agreed_words(exact, split("a b c d e f g h i j k l")).forced, 0u);

  AgreementState two(2);
  // With a limit of 2, three pending words leave 2 / 2 = 1 behind. In the last step "q" goes out
  // by agreement and is not counted as forced; "R s t" is then over the limit again and loses "R
  // s".
  run_steps(two, {
                     {"a b", "", "a b", 0},
                     {"x y z", "x y", "z", 2},
                     {"x y z q r", "z", "q r", 0},        // two pending: within the limit
                     {"x y z q R s t", "q R s", "t", 2},  // agreed "q" first, then forced "R s"
                 });
}

TEST(CommitAgreedWordsTest, EmptyHypothesisCommitsNothing) {
  AgreementState state;
  run_steps(state, {{"a b", "", "a b", 0}, {"a b c", "a b", "c", 0}, {"", "", "", 0}});
  // The tentative "c" is gone from the record, so it would have to appear in two more decodes
  // before it could be agreed on.
  EXPECT_EQ(*state.previous, split("a b"));
}

TEST(AgreementStateTest, TrimKeepsTheCommittedTailInLine) {
  AgreementState state;
  run_steps(state, {{"a b c d e f", "", "a b c d e f", 0}, {"a b c d e f", "a b c d e f", "", 0},
                    {"a b c d e f g h", "", "g h", 0}});
  // Four words leave the front of the window, so two of the six committed ones are still in it.
  // The same four are dropped from `previous`, which keeps the tentative "g h" behind them.
  state.trim(4);
  EXPECT_EQ(state.committed, split("e f"));
  EXPECT_EQ(*state.previous, split("e f g h"));
  EXPECT_EQ(state.hypothesis_committed, 2u);
  // The window now starts at "e".
  run_steps(state, {{"e f g h i", "g h", "i", 0}});

  // Trimming more than there is removes just the four committed words; the tentative "i" survives
  // in `previous` and can still be agreed on.
  state.trim(100);
  EXPECT_TRUE(state.committed.empty());
  EXPECT_EQ(state.hypothesis_committed, 0u);
  EXPECT_EQ(*state.previous, split("i"));
}

TEST(AgreementStateTest, FinishReturnsTheRestAndLeavesTheStateFresh) {
  AgreementState state(5);
  run_steps(state, {{"one two three", "", "one two three", 0}, {"one two three four", "one two three", "four", 0}});
  // Six words come back although the limit is 5, and "nine." is not held back: finish applies
  // neither agreement nor limit, as no further decode will come.
  EXPECT_EQ(state.finish(split("one two three four five six seven eight nine.")),
            split("four five six seven eight nine."));
  EXPECT_TRUE(state.committed.empty());
  EXPECT_FALSE(state.previous);
  EXPECT_EQ(state.hypothesis_committed, 0u);
  EXPECT_EQ(state.force_commit_limit, 5u);
  EXPECT_EQ(state.finish(split("all of it.")), split("all of it."));

  run_steps(state, {{"a b c", "", "a b c", 0}, {"a b c", "a b c", "", 0}});
  // "c" is not found, so the offset falls back to 3 and is capped at the two words present, which
  // leaves nothing to return.
  EXPECT_TRUE(state.finish(split("a b")).empty());
}

// What holds after every step, whatever the hypothesis: the outcome is the
// hypothesis' tail, the state's committed words end with the new ones and
// `previous` is exactly committed followed by tentative.
void check_step(const AgreementState& state, const Words& hypothesis, const AgreementOutcome& out) {
  ASSERT_LE(out.tentative.size(), state.force_commit_limit);
  ASSERT_LE(out.forced, out.committed.size());
  ASSERT_LE(state.hypothesis_committed, hypothesis.size());
  // Committed and tentative words together cover the hypothesis, with no gap or overlap.
  ASSERT_EQ(state.hypothesis_committed + out.tentative.size(), hypothesis.size());
  ASSERT_GE(state.committed.size(), out.committed.size());
  // Compares from the back, so it tests that the new words are the tail; the size check before it
  // keeps std::equal within the state's words.
  ASSERT_TRUE(std::equal(out.committed.rbegin(), out.committed.rend(), state.committed.rbegin()));
  Words rest = out.committed;
  rest.insert(rest.end(), out.tentative.begin(), out.tentative.end());
  ASSERT_LE(rest.size(), hypothesis.size());
  ASSERT_TRUE(std::equal(rest.rbegin(), rest.rend(), hypothesis.rbegin()));
  ASSERT_TRUE(state.previous);
  ASSERT_EQ(state.previous->size(), state.committed.size() + out.tentative.size());
  ASSERT_TRUE(std::equal(state.committed.begin(), state.committed.end(), state.previous->begin()));
}

// A decoder that hears one sentence ever more completely, garbles its newest
// word now and then, and has the front of its window cut after committed
// words: every word comes out exactly once, in order, and the state keeps
// its shape after every step.
TEST(AgreementStateTest, RandomDecodesCommitEveryWordOnce) {
  const Words vocabulary = split("the a we go to it is, and. then? okay so now yes no");
  // A fixed seed repeats the same rounds in each run, so the round number printed on failure is
  // enough to find the case again.
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    Words sentence;
    const std::size_t length = 5 + rng() % 60;
    for (std::size_t i = 0; i < length; ++i) sentence.push_back(vocabulary[rng() % vocabulary.size()]);
    AgreementState state(4 + rng() % 14);
    Words typed;
    // Index in the sentence of the first word still in the window. It has to advance by the same
    // count as each trim, or state and hypotheses would drift apart.
    std::size_t window_start = 0;
    std::size_t heard = 1;
    int garble = 0;
    while (heard < length) {
      heard = std::min(length, heard + rng() % 4);
      Words hypothesis(sentence.begin() + static_cast<std::ptrdiff_t>(window_start),
                       sentence.begin() + static_cast<std::ptrdiff_t>(heard));
      // Only words not yet typed are misheard: a typed word that the
      // decoder changes can come out twice, which the search accepts.
      if (hypothesis.size() > state.hypothesis_committed && rng() % 3 == 0) {
        // The running number makes each garble unique, so it cannot agree with a later decode. Nor
        // can it be forced out: the limit is at least 4, so at least the last two words stay
        // behind, and the garble is the very last.
        hypothesis.back() = "garble" + std::to_string(garble++);
      }
      if (hypothesis.size() < state.committed.size()) continue;

      AgreementOutcome out = commit_agreed_words(state, hypothesis);
      typed.insert(typed.end(), out.committed.begin(), out.committed.end());
      ASSERT_NO_FATAL_FAILURE(check_step(state, hypothesis, out));

      if (state.hypothesis_committed > 0 && rng() % 4 == 0) {
        // From 1 up to the words already committed, so a word that has not been typed is never cut
        // away.
        const std::uint64_t cut = 1 + rng() % state.hypothesis_committed;
        state.trim(cut);
        window_start += cut;
      }
    }
    // The last decode is complete and ungarbled, so finish has to supply exactly the words not yet
    // typed.
    Words last(sentence.begin() + static_cast<std::ptrdiff_t>(window_start), sentence.end());
    Words rest = state.finish(last);
    typed.insert(typed.end(), rest.begin(), rest.end());
    ASSERT_EQ(join(typed), join(sentence)) << "round " << round;
  }
}

// Hypotheses with no relation to each other, shrinking, empty, changing
// typed words; limits from 0 up; trims and finishes at random. Nothing
// breaks the state's shape, and the typed text only ever grows.
TEST(AgreementStateTest, ArbitraryHypothesesKeepTheStateWellFormed) {
  const Words vocabulary = split("the The a we go. to it is, and; then? okay Okay so- now… été - \"x\"");
  std::mt19937 rng(13);
  for (int round = 0; round < 300; ++round) {
    // Limits run from 0 to 15. With 0, any pending word is over the limit and half of it is 0, so
    // whole hypotheses are forced out at once.
    AgreementState state(rng() % 16);
    core::joiner::SessionText text;
    for (int step = 0; step < 60; ++step) {
      Words hypothesis;
      const std::size_t n = rng() % 25;
      for (std::size_t i = 0; i < n; ++i) hypothesis.push_back(vocabulary[rng() % vocabulary.size()]);
      const std::string before = text.text;
      Words typed;
      switch (rng() % 8) {
        case 0:
          typed = state.finish(hypothesis);
          ASSERT_LE(typed.size(), hypothesis.size());
          ASSERT_TRUE(state.committed.empty());
          ASSERT_FALSE(state.previous);
          break;
        case 1:
          state.trim(rng() % 30);
          // Trim removes equally many words from the front of both lists, so `previous` cannot
          // become shorter than the committed words it starts with.
          ASSERT_LE(state.committed.size(), state.previous ? state.previous->size() : state.committed.size());
          break;
        default: {
          AgreementOutcome out = commit_agreed_words(state, hypothesis);
          ASSERT_NO_FATAL_FAILURE(check_step(state, hypothesis, out));
          typed = out.committed;
        }
      }
      if (rng() % 4 == 0) text.sentence_start = true;
      if (rng() % 4 == 0) text.continuation = true;
      const std::string added = text.append_words(typed);
      // The old text must remain as an unchanged prefix. A trim types no words, so in that case
      // nothing may be added.
      ASSERT_EQ(text.text, before + added);
      ASSERT_EQ(added.empty(), typed.empty());
    }
  }
}

}  // namespace
