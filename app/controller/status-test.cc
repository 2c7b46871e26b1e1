/*
 * Pins the exact JSON text made from the status, transcript and update types, and the word count
 * shown with them. Most comparisons are on whole strings, so a renamed, missing, extra or
 * reordered key fails as surely as a wrong value. The name tables and the list of word-count
 * samples are walked in loops, one row for each case. No controller, engine or sink is needed,
 * since the functions under test work on plain values.
 */
#include "app/controller/status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using status::PauseReason;
using status::Phase;
using status::Status;
using status::UpdateStatus;

// A default Status must still write each key: empty optionals become null instead of being left
// out, so a reader can count on the same set of keys.
TEST(StatusJson, FreshStatusWritesEveryKeyInOrderWithNulls) {
  EXPECT_EQ(status::serialize_status(Status{}),
            R"({"phase":"idle","session_active":false,"finishing":false,"pending":"","pending_words":0,)"
            R"("word_count":0,"started_at_ms":null,"reason":null,"error":null,"error_page":null,)"
            R"("target_client":null,"can_put_here":false,"shortcut_puts_here":false,"focus_client":null,)"
            R"("mic_test":false,"loading":false,"note":null,"sink":"","sink_injects":false,"sink_typing":"off","speech":"",)"
            R"("ignored_voice":false,"rewrite":false,"hidden":false})");
}

// Each member is moved off its default, so one that the serializer forgot to copy would show up as
// a difference.
TEST(StatusJson, FilledStatusWritesEveryValue) {
  Status s;
  s.phase = Phase::PausedFocus;
  s.session_active = true;
  s.finishing = true;
  // The quotes and the line break check escaping: they must come out as \" and \n inside the JSON
  // string.
  s.pending = "say \"hi\"\n";
  s.pending_words = 2;
  // The largest 64-bit unsigned value, 2^64 - 1. Passing through a double would round it to
  // 18446744073709551616, so the test shows that the number stays an integer.
  s.word_count = 18446744073709551615ull;
  s.started_at_ms = 1700000000123ull;
  s.reason = PauseReason::SinkPaused;
  s.error = "Microphone unavailable";
  s.error_page = "diagnostics";
  s.target_client = "gtk3:gedit";
  s.can_put_here = true;
  s.shortcut_puts_here = true;
  s.focus_client = "gtk3:kate";
  s.mic_test = true;
  s.loading = true;
  s.note = "Saved to History";
  s.sink = "ibus";
  s.sink_injects = true;
  s.sink_typing = status::SinkTyping::Ready;
  s.speech = "quorvane-core";
  s.ignored_voice = true;
  s.rewrite = true;
  s.hidden = true;
  const std::string expected =
      R"({"phase":"paused-focus","session_active":true,"finishing":true,"pending":"say \"hi\"\n",)"
      R"("pending_words":2,"word_count":18446744073709551615,"started_at_ms":1700000000123,)"
      R"("reason":"sink-paused","error":"Microphone unavailable","error_page":"diagnostics",)"
      R"("target_client":"gtk3:gedit","can_put_here":true,"shortcut_puts_here":true,)"
      R"("focus_client":"gtk3:kate","mic_test":true,"loading":true,"note":"Saved to History",)"
      R"("sink":"ibus","sink_injects":true,"sink_typing":"ready","speech":"quorvane-core","ignored_voice":true,)"
      R"("rewrite":true,"hidden":true})";
  // Adjacent raw literals join into one string without separators, so each piece has to carry its
  // own commas.
  EXPECT_EQ(status::serialize_status(s), expected);
  // The embedded form is the same object.
  EXPECT_EQ(status::status_to_value(s).dump(), expected);
}

TEST(StatusJson, WireNames) {
  // The loop checks only the rows listed, so a new enumerator needs its row added by hand, here
  // and in the reasons below.
  const std::pair<Phase, const char*> phases[] = {
      {Phase::Idle, "idle"},       {Phase::Listening, "listening"}, {Phase::Writing, "writing"},
      {Phase::PausedFocus, "paused-focus"}, {Phase::NoField, "no-field"}, {Phase::Done, "done"},
      {Phase::Error, "error"},     {Phase::Rewriting, "rewriting"},
  };
  for (const auto& [phase, wire] : phases) {
    Status s;
    s.phase = phase;
    EXPECT_EQ(status::status_to_value(s)["phase"], wire);
  }
  const std::pair<PauseReason, const char*> reasons[] = {
      {PauseReason::FocusMoved, "focus-moved"}, {PauseReason::FocusLost, "focus-lost"},
      {PauseReason::NoField, "no-field"},       {PauseReason::Refused, "refused"},
      {PauseReason::SinkPaused, "sink-paused"}, {PauseReason::MaybeTyped, "maybe-typed"},
  };
  for (const auto& [reason, wire] : reasons) {
    Status s;
    s.reason = reason;
    EXPECT_EQ(status::status_to_value(s)["reason"], wire);
  }
  // The debug names follow the C++ spelling and go into log lines, unlike the hyphenated wire
  // names.
  EXPECT_EQ(status::debug_name(Phase::PausedFocus), "PausedFocus");
  EXPECT_EQ(status::debug_name(Phase::NoField), "NoField");
}

TEST(StatusJson, InvalidUtf8IsReplacedNotThrown) {
  Status s;
  // The byte 0xFF cannot occur in valid UTF-8, so a strict dump would throw here.
  s.pending = "ab\xff";
  std::string out;
  ASSERT_NO_THROW(out = status::serialize_status(s));
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character; the valid "ab" before it must
  // survive.
  EXPECT_NE(out.find("\"pending\":\"ab\xEF\xBF\xBD\""), std::string::npos);
}

TEST(TranscriptJson, TwoKeysInOrder) {
  EXPECT_EQ(status::serialize_transcript({"Hello \"world\"", "and"}),
            R"({"committed":"Hello \"world\"","tentative":"and"})");
  // Empty texts are written as empty strings, not as null.
  EXPECT_EQ(status::serialize_transcript({}), R"({"committed":"","tentative":""})");
}

TEST(UpdateStatusJson, StateFirstAndOnlyTheStatesTextField) {
  // Only the two states with a version and the one with a message carry a second key.
  const std::pair<UpdateStatus, const char*> cases[] = {
      {{UpdateStatus::Unavailable{}}, R"({"state":"unavailable"})"},
      {{UpdateStatus::Idle{}}, R"({"state":"idle"})"},
      {{UpdateStatus::Checking{}}, R"({"state":"checking"})"},
      {{UpdateStatus::UpToDate{}}, R"({"state":"up-to-date"})"},
      {{UpdateStatus::Downloading{"0.2.0"}}, R"({"state":"downloading","version":"0.2.0"})"},
      {{UpdateStatus::Ready{"0.2.0"}}, R"({"state":"ready","version":"0.2.0"})"},
      {{UpdateStatus::Failed{"signature mismatch"}}, R"({"state":"failed","message":"signature mismatch"})"},
  };
  for (const auto& [update, expected] : cases) EXPECT_EQ(status::serialize_update_status(update), expected);
}

TEST(CountWords, UnicodeWhiteSpaceSeparates) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"  a\u00a0b\tc ", 3},
      {"", 0},
      {" \t\n\r\v\f", 0},
      {"\u3000\u2028\u0085", 0},
      {"one", 1},
      {"a\u1680b\u2000c\u200ad\u2029e\u202ff\u205fg", 7},
      {"zero\u200bwidth", 1},  // U+200B is not white space
      {"caf\u00e9 na\u00efve", 2},
      {"a\u00a1b", 1},  // U+00A1 shares the lead byte of U+00A0
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(controller::count_words(text), words) << text;
}

}  // namespace
