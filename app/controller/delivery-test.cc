// Delivery into the target field, focus changes, "Put it here", "Copy",
// carried text, the paste action and the shortcut focus watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/controller/controller.h"
#include "app/controller/test-support.h"

namespace controller::testing {
namespace {

const FocusInfo kEditor = field("ctx-1", "gtk3-im:gedit");
const FocusInfo kOtherApp = field("ctx-2", "gtk3-im:kate");
const FocusInfo kSameAppOtherField = field("ctx-3", "gtk3-im:gedit");

class DeliveryTest : public ControllerTest {
 protected:
  // A dictation typing into the editor.
  void start_in_editor() {
    sink->set_focus(kEditor);
    start();
    engine->update("Hello ", "");
    ASSERT_TRUE(typed("ctx-1", "Hello "));
  }
  // A finished dictation whose last words wait because the focus moved.
  void finish_with_text_waiting(const FocusInfo& focus_at_end) {
    start_in_editor();
    sink->set_focus(focus_at_end);
    engine->final_text("world");
    engine->close();
    ASSERT_TRUE(published([](const status::Status& s) { return !s.session_active && s.pending == "world"; }));
  }
};

TEST_F(DeliveryTest, FocusMovingAwayAndBack) {
  start_in_editor();
  sink->set_focus(kOtherApp);
  engine->update("more ", "words");
  ASSERT_TRUE(reaches(Phase::PausedFocus));
  EXPECT_EQ(last()->reason, PauseReason::FocusMoved);
  EXPECT_EQ(last()->pending, "more ");
  EXPECT_TRUE(last()->can_put_here);
  EXPECT_FALSE(last()->shortcut_puts_here) << "another application";
  EXPECT_EQ(last()->focus_client, "gtk3-im:kate");
  EXPECT_TRUE(sink->typed("ctx-2").empty());

  // Words keep accumulating while the focus is elsewhere.
  engine->update("still ", "");
  ASSERT_TRUE(published([](const status::Status& s) { return s.pending == "more still "; }));

  sink->set_focus(kEditor);
  on_focus_changed(c);
  EXPECT_EQ(sink->typed("ctx-1"), "Hello more still ");
  EXPECT_EQ(last()->phase, Phase::Writing);
  EXPECT_FALSE(last()->reason);
  EXPECT_FALSE(last()->focus_client);
}

TEST_F(DeliveryTest, TheTickResumesWithoutAChangeNotice) {
  ControllerTimings t = fast_timings();
  t.poll = 200ms;
  rebuild(t);
  start_in_editor();
  sink->set_focus(kOtherApp);
  engine->update("more ", "");
  ASSERT_TRUE(reaches(Phase::PausedFocus));
  sink->set_focus(kEditor);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(typed("ctx-1", "Hello more "));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 1s);
}

TEST_F(DeliveryTest, NoFieldThenFocusLost) {
  sink->set_focus(no_field());
  start();
  engine->update("Hi ", "");
  ASSERT_TRUE(reaches(Phase::NoField));
  EXPECT_EQ(last()->reason, PauseReason::NoField);
  EXPECT_FALSE(last()->target_client);

  sink->set_focus(kEditor);
  on_focus_changed(c);
  EXPECT_EQ(sink->typed("ctx-1"), "Hi ") << "without a target the running session takes the focused field";
  sink->set_focus(no_field());
  engine->update("there ", "");
  ASSERT_TRUE(published([](const status::Status& s) { return s.reason == PauseReason::FocusLost; }));
  EXPECT_EQ(last()->phase, Phase::NoField);
}

TEST_F(DeliveryTest, PasswordAndPinFieldsAreRefused) {
  for (std::uint32_t purpose : {8u, 9u}) {
    SCOPED_TRACE(purpose);
    rebuild(fast_timings());
    const FocusInfo secret = field("pw-" + std::to_string(purpose), "gtk3-im:gedit", purpose);
    sink->set_focus(secret);
    start();
    engine->update("hunter2 ", "");
    ASSERT_TRUE(published([](const status::Status& s) { return s.reason == PauseReason::Refused; }));
    EXPECT_EQ(last()->phase, Phase::NoField);
    EXPECT_FALSE(last()->can_put_here);
    EXPECT_EQ(put_here(c), DeliveryOutcome::Refused);
    EXPECT_EQ(last()->reason, PauseReason::Refused);
    EXPECT_TRUE(sink->commits().empty());
  }
}

TEST_F(DeliveryTest, SinkPausedOnTheTarget) {
  start_in_editor();
  sink->set_commit_outcome(DeliveryOutcome::Paused);
  engine->update("more ", "");
  ASSERT_TRUE(reaches(Phase::PausedFocus));
  EXPECT_EQ(last()->reason, PauseReason::SinkPaused);
  EXPECT_FALSE(last()->can_put_here) << "the focus is on the target";
  sink->set_commit_outcome(DeliveryOutcome::Ok);
  on_focus_changed(c);
  EXPECT_EQ(sink->typed("ctx-1"), "Hello more ");
  EXPECT_EQ(last()->phase, Phase::Writing);
}

// An input-method engine that answers nothing for seconds (a stopped
// process) holds up the typing only: the status, the tray's check and stop
// answer at once meanwhile, and the words still arrive in order, the stop's
// final text after them.
TEST_F(DeliveryTest, AHungSinkHoldsUpNeitherStatusNorStop) {
  start_in_editor();
  engine->finish_on_stop("again");
  sink->hang(5s);
  engine->update("world ", "");
  ASSERT_TRUE(eventually([&] { return sink->hung_calls() == 1; }));

  const auto took = [](auto call) {
    const auto begin = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - begin;
  };
  EXPECT_LT(took([&] { (void)status(c); }), 100ms);
  EXPECT_LT(took([&] { EXPECT_TRUE(is_session_active(c)); }), 100ms);
  EXPECT_LT(took([&] { stop_dictation(c); }), 100ms);
  EXPECT_LT(took([&] { EXPECT_TRUE(status(c).finishing); }), 100ms);
  EXPECT_EQ(sink->hung_calls(), 1u) << "the sink was still hung while they answered";

  sink->unhang();
  ASSERT_TRUE(recorded());
  std::vector<std::string> commits;
  for (const fakes::Write& w : sink->commits()) commits.push_back(w.text);
  EXPECT_EQ(commits, (std::vector<std::string>{"Hello ", "world ", "again"}));
  EXPECT_EQ(host->records()[0].text, "Hello world again");
  EXPECT_FALSE(host->records()[0].undelivered);
}

// A dictation started while the last one's final words are still being typed
// does not carry them again: they are typed once, and the new run keeps only
// its own words.
TEST_F(DeliveryTest, WordsBeingTypedAreNotCarriedIntoTheNextDictation) {
  start_in_editor();
  sink->hold_commits();
  engine->final_text("world");
  ASSERT_TRUE(eventually([&] { return !is_session_active(c); }));
  start();
  sink->release_commits();
  engine->update("next ", "");
  ASSERT_TRUE(eventually([&] { return sink->typed("ctx-1") == "Hello worldnext "; }))
      << sink->typed("ctx-1");
}

// The engine may still type a commit it did not answer in time: its words are
// sent again only once the sink knows they were not typed, never when that
// cannot be known, and nothing else is sent meanwhile.
TEST_F(DeliveryTest, ACommitLeftUnansweredIsNeitherTypedAgainNorDropped) {
  for (DeliveryOutcome fate : {DeliveryOutcome::Ok, DeliveryOutcome::Paused, DeliveryOutcome::Unknown}) {
    SCOPED_TRACE(debug_name(fate));
    rebuild(fast_timings());
    start_in_editor();
    sink->set_commit_outcome(DeliveryOutcome::Unanswered);
    engine->update("world ", "");
    ASSERT_TRUE(reaches(Phase::PausedFocus));
    EXPECT_EQ(last()->reason, PauseReason::SinkPaused);

    sink->set_commit_outcome(DeliveryOutcome::Ok);
    engine->update("again", "");
    engine->final_text("");
    engine->close();
    ASSERT_TRUE(eventually([&] { return sink->settles() >= 3; }));
    EXPECT_EQ(sink->typed("ctx-1"), "Hello ") << "sent while the last commit was unanswered";
    EXPECT_TRUE(host->records().empty());

    // Each time about the commit that carried the words.
    const std::vector<WriteId> asked = sink->settled_writes();
    EXPECT_NE(asked.front(), 0u);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), asked.front()), static_cast<long>(asked.size()));

    sink->set_settle_outcome(fate);
    const std::string expected = fate == DeliveryOutcome::Paused ? "Hello world again" : "Hello again";
    ASSERT_TRUE(typed("ctx-1", expected)) << sink->typed("ctx-1");
    EXPECT_TRUE(stays([&] { return sink->typed("ctx-1") == expected; }, 200ms));
    if (fate == DeliveryOutcome::Unknown) continue;
    ASSERT_TRUE(recorded());
    EXPECT_EQ(host->records().front().text, "Hello world again");
    EXPECT_FALSE(host->records().front().undelivered);
  }
}

// Words whose engine process left without telling are never typed by
// themselves: the rest of the dictation is typed, then the pill holds them
// for Copy and "Put it here", in their own field too, and the history says
// they may not have been typed unless the user put them somewhere.
TEST_F(DeliveryTest, WordsOfAnUnknownFateAreHeldForThePill) {
  enum class Act { Close, Copy, PutHere, Shortcut };
  struct Case {
    const char* name;
    Act act;
    bool undelivered;
    bool maybe_undelivered;
    const char* typed;  // the editor's text afterwards
  };
  const Case cases[] = {
      {"closed", Act::Close, false, true, "Hello again"},
      {"copied", Act::Copy, true, true, "Hello again"},
      {"put here", Act::PutHere, false, false, "Hello againworld "},
      {"the shortcut dictates", Act::Shortcut, false, true, "Hello againnext "},
  };
  // The commit's process died during the call, or after it went unanswered.
  for (bool answered_late : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << k.name << (answered_late ? ", settled late" : ", at once"));
      rebuild(fast_timings());
      start_in_editor();
      sink->set_commit_outcome(answered_late ? DeliveryOutcome::Unanswered : DeliveryOutcome::Unknown);
      engine->update("world ", "");
      ASSERT_TRUE(reaches(Phase::PausedFocus));
      sink->set_commit_outcome(DeliveryOutcome::Ok);
      if (answered_late) sink->set_settle_outcome(DeliveryOutcome::Unknown);
      engine->update("again", "");
      engine->final_text("");
      engine->close();
      ASSERT_TRUE(published([](const status::Status& s) { return s.reason == PauseReason::MaybeTyped; }));
      EXPECT_EQ(sink->typed("ctx-1"), "Hello again");
      const status::Status held = status(c);
      EXPECT_EQ(held.phase, Phase::PausedFocus);
      EXPECT_FALSE(held.session_active);
      EXPECT_EQ(held.pending, "world ") << "what the pill shows, Copy copies and Put it here types";
      EXPECT_TRUE(held.can_put_here) << "into the field they were dictated into too";
      EXPECT_FALSE(held.shortcut_puts_here);
      EXPECT_EQ(held_text(c), "world");
      EXPECT_TRUE(stays([&] { return sink->typed("ctx-1") == "Hello again" && host->records().empty(); }, 100ms))
          << "typed by itself: " << sink->typed("ctx-1");

      switch (k.act) {
        case Act::Close: close_pill(c); break;
        case Act::Copy: {
          auto copied = copy_text(c);
          ASSERT_TRUE(copied.ok());
          EXPECT_EQ(*copied, "world");
          break;
        }
        case Act::PutHere: EXPECT_EQ(put_here(c), DeliveryOutcome::Ok); break;
        case Act::Shortcut:
          ASSERT_TRUE(toggle(c, request(), false).ok());
          EXPECT_EQ(engine->requests().size(), 2u) << "the shortcut started a dictation";
          engine->update("next ", "");
          break;
      }
      ASSERT_TRUE(recorded());
      const DictationRecord record = host->records().front();
      EXPECT_EQ(record.text, "Hello world again");
      EXPECT_EQ(record.undelivered, k.undelivered);
      EXPECT_EQ(record.maybe_undelivered, k.maybe_undelivered);
      EXPECT_TRUE(typed("ctx-1", k.typed)) << sink->typed("ctx-1");
      EXPECT_TRUE(stays([&] { return sink->typed("ctx-1") == k.typed; }, 100ms)) << sink->typed("ctx-1");
    }
  }
}

// Closing the pill, Copy and a reset let go of everything that waits, the
// words of a commit still unanswered too: once the engine says they were not
// typed, neither the tick nor the next dictation sends them again.
TEST_F(DeliveryTest, WordsLetGoAreNeverTypedWhateverTheLateAnswer) {
  enum class Act { Close, Copy, Reset };
  struct Case {
    const char* name;
    Act act;
    bool more_pending;  // words after the unanswered commit wait as well
    const char* copied;
  };
  const Case cases[] = {
      {"close, more pending", Act::Close, true, nullptr},
      {"close, only the unanswered commit", Act::Close, false, nullptr},
      {"copy, more pending", Act::Copy, true, "more"},
      {"copy, only the unanswered commit", Act::Copy, false, "Hello world"},
      {"reset, only the unanswered commit", Act::Reset, false, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rebuild(fast_timings());
    start_in_editor();
    sink->set_commit_outcome(DeliveryOutcome::Unanswered);
    engine->update("world ", "");
    ASSERT_TRUE(reaches(Phase::PausedFocus));
    sink->set_commit_outcome(DeliveryOutcome::Ok);
    if (k.more_pending) engine->update("more ", "");
    engine->final_text("");
    engine->close();
    const std::string left = k.more_pending ? "more " : "";
    ASSERT_TRUE(published([&](const status::Status& s) { return !s.session_active && s.pending == left; }));

    switch (k.act) {
      case Act::Close: close_pill(c); break;
      case Act::Copy: {
        auto copied = copy_text(c);
        ASSERT_TRUE(copied.ok());
        EXPECT_EQ(*copied, k.copied);
        break;
      }
      case Act::Reset: reset(c); break;
    }
    EXPECT_EQ(host->records().size(), 1u) << "let go, the dictation is recorded";
    EXPECT_TRUE(!host->records().empty() && host->records()[0].undelivered);
    EXPECT_TRUE(published([](const status::Status& s) { return s.phase == Phase::Done || s.phase == Phase::Idle; }));

    sink->set_settle_outcome(DeliveryOutcome::Paused);  // the late answer: not typed
    on_focus_changed(c);
    start();
    engine->update("next ", "");
    EXPECT_TRUE(typed("ctx-1", "Hello next ")) << sink->typed("ctx-1");
  }
}

// A commit that fails after a new dictation began: its words go with the
// text the new dictation carries.
TEST_F(DeliveryTest, WordsOfAFailedCommitAreCarriedIntoTheNextDictation) {
  start_in_editor();
  sink->hold_commits();
  engine->final_text("world");
  ASSERT_TRUE(eventually([&] { return !is_session_active(c); }));
  start();
  sink->set_commit_outcome(DeliveryOutcome::Paused);
  sink->release_commits();
  engine->update("next ", "");
  ASSERT_TRUE(published([](const status::Status& s) { return s.pending == "world next "; }))
      << (last() ? last()->pending : "");
  sink->set_commit_outcome(DeliveryOutcome::Ok);
  on_focus_changed(c);
  EXPECT_EQ(sink->typed("ctx-1"), "Hello world next ");
}

TEST_F(DeliveryTest, RefusedPreeditKeepsTheCommittedWords) {
  start_in_editor();
  sink->set_preedit_outcome(DeliveryOutcome::NoField);
  engine->update("more ", "tent");
  ASSERT_TRUE(reaches(Phase::NoField));
  EXPECT_EQ(sink->typed("ctx-1"), "Hello more ");
  EXPECT_EQ(last()->pending, "");
  EXPECT_EQ(last()->reason, PauseReason::FocusLost);
}

TEST_F(DeliveryTest, TextWaitingAfterTheSessionIsPolledInto) {
  ControllerTimings t = fast_timings();
  t.poll = 200ms;
  rebuild(t);
  finish_with_text_waiting(kOtherApp);
  EXPECT_EQ(last()->phase, Phase::PausedFocus);
  EXPECT_TRUE(host->records().empty()) << "recorded once the text is delivered";

  sink->set_focus(kEditor);
  ASSERT_TRUE(typed("ctx-1", "Hello world"));
  ASSERT_TRUE(recorded());
  EXPECT_FALSE(host->records()[0].undelivered);
  EXPECT_TRUE(reaches(Phase::Idle));
  ASSERT_TRUE(eventually([&] { return c.use_count() == 1; })) << "the thread ends once nothing waits";
}

TEST_F(DeliveryTest, FinishedTextWithoutTargetWaitsForPutItHere) {
  sink->set_focus(no_field());
  start();
  engine->final_text("orphan");
  engine->close();
  ASSERT_TRUE(reaches(Phase::NoField));
  sink->set_focus(kEditor);
  on_focus_changed(c);
  EXPECT_EQ(last()->phase, Phase::PausedFocus);
  EXPECT_EQ(last()->reason, PauseReason::FocusMoved);
  EXPECT_TRUE(last()->can_put_here);
  EXPECT_TRUE(sink->commits().empty());
  EXPECT_EQ(put_here(c), DeliveryOutcome::Ok);
  EXPECT_EQ(sink->typed("ctx-1"), "orphan");
}

// An engine that is not active yet cannot tell the focus: the words wait for
// it, and once it names the field they are typed there without "Put it here".
TEST_F(DeliveryTest, FinishedTextWaitsForAnEngineThatCannotTellTheFocusYet) {
  FocusInfo unknown = no_field();
  unknown.known = false;
  sink->set_focus(unknown);
  start();
  engine->update("Hello ", "");
  engine->final_text("world");
  engine->close();
  ASSERT_TRUE(published([](const status::Status& s) { return !s.session_active && !s.pending.empty(); }));
  EXPECT_EQ(last()->phase, Phase::PausedFocus);
  EXPECT_EQ(last()->reason, PauseReason::SinkPaused);
  EXPECT_TRUE(sink->commits().empty());
  EXPECT_TRUE(host->records().empty());

  sink->set_focus(kEditor);
  on_focus_changed(c);
  ASSERT_TRUE(typed("ctx-1", "Hello world"));
  ASSERT_TRUE(recorded());
  EXPECT_FALSE(host->records()[0].undelivered);
}

// The onboarding's practice field shows the words itself: whatever has the
// focus (here the program's own window, no field IBus knows), the dictation
// ends like one typed into a field, recorded at once, and nothing is held.
TEST_F(DeliveryTest, PracticeDictationEndsLikeADeliveredOne) {
  sink->set_focus(no_field());
  ASSERT_TRUE(start_practice_dictation(c, request()).ok());
  engine->update("Hello ", "wor");
  ASSERT_TRUE(published([](const status::Status& s) { return s.phase == Phase::Writing; }));
  engine->final_text("world");
  ASSERT_TRUE(recorded());
  EXPECT_EQ(host->records()[0].text, "Hello world");
  EXPECT_FALSE(host->records()[0].undelivered);
  ASSERT_TRUE(reaches(Phase::Idle));
  EXPECT_EQ(last()->pending, "");
  EXPECT_FALSE(held_text(c));
  EXPECT_TRUE(sink->commits().empty());
  EXPECT_TRUE(sink->preedits().empty());

  // The next dictation is an ordinary one again.
  start();
  engine->final_text("orphan");
  ASSERT_TRUE(reaches(Phase::NoField));
}

TEST_F(DeliveryTest, PutItHere) {
  finish_with_text_waiting(kOtherApp);
  sink->set_focus(no_field());
  const std::size_t states = host->states().size();
  EXPECT_EQ(put_here(c), DeliveryOutcome::NoField);
  EXPECT_EQ(host->states().size(), states) << "no field: nothing changes";

  sink->set_focus(kOtherApp);
  EXPECT_EQ(put_here(c), DeliveryOutcome::Ok);
  EXPECT_EQ(sink->typed("ctx-2"), "world");
  ASSERT_TRUE(recorded());
  EXPECT_EQ(host->records()[0].target_client, "gtk3-im:kate");
  EXPECT_EQ(host->records()[0].text, "Hello world");
  EXPECT_TRUE(reaches(Phase::Idle));
}

TEST_F(DeliveryTest, ShortcutPutsHereInAnotherFieldOfTheSameApp) {
  finish_with_text_waiting(kSameAppOtherField);
  ASSERT_TRUE(reaches(Phase::PausedFocus));
  const status::Status s = status(c);
  EXPECT_TRUE(s.can_put_here);
  EXPECT_TRUE(s.shortcut_puts_here);
  EXPECT_EQ(s.focus_client, "gtk3-im:gedit");

  ASSERT_TRUE(toggle(c, request(), false).ok());
  EXPECT_EQ(engine->requests().size(), 1u) << "no dictation was started";
  EXPECT_EQ(sink->typed("ctx-3"), "world");
}

// A dictation that began and ended with no text field focused never had a
// target: its text goes to the field the shortcut is pressed in, recorded
// with the dictation's own duration however long it waited there.
TEST_F(DeliveryTest, ShortcutPutsTextThatNeverHadAFieldWhereItIsPressed) {
  sink->set_focus(no_field());
  const auto began = std::chrono::steady_clock::now();
  start();
  engine->final_text("some words");
  engine->close();
  ASSERT_TRUE(published([](const status::Status& s) { return !s.session_active && s.pending == "some words"; }));
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_FALSE(status(c).shortcut_puts_here) << "no field";

  sink->set_focus(kOtherApp);
  on_focus_changed(c);
  EXPECT_EQ(last()->phase, Phase::PausedFocus);
  EXPECT_TRUE(last()->shortcut_puts_here);
  // The text waits longer than the dictation lasted.
  std::this_thread::sleep_until(ended + (ended - began) + 50ms);
  ASSERT_TRUE(toggle(c, request(), false).ok());
  EXPECT_EQ(engine->requests().size(), 1u) << "no dictation was started";
  EXPECT_EQ(sink->typed("ctx-2"), "some words");
  ASSERT_TRUE(recorded());
  const DictationRecord record = host->records()[0];
  EXPECT_FALSE(record.undelivered);
  EXPECT_EQ(record.target_client, "gtk3-im:kate");
  EXPECT_LE(record.duration_ms, std::chrono::duration_cast<std::chrono::milliseconds>(ended - began).count());
}

TEST_F(DeliveryTest, HiddenOnlyWhereThePillMayHide) {
  start_in_editor();
  stop_dictation(c);
  close_pill(c);  // stop already requested: hide while the last words come
  EXPECT_TRUE(last()->hidden);
  EXPECT_EQ(last()->phase, Phase::Writing);
  sink->set_focus(no_field());
  engine->update("more ", "");
  ASSERT_TRUE(reaches(Phase::NoField));
  EXPECT_FALSE(last()->hidden) << "the pill comes back when the user must act";
}

TEST_F(DeliveryTest, Copy) {
  auto nothing = copy_text(c);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "nothing to copy");

  finish_with_text_waiting(kOtherApp);
  host->set_clipboard_error("clipboard unavailable");
  const std::size_t states = host->states().size();
  auto failed = copy_text(c);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "clipboard unavailable");
  EXPECT_EQ(host->states().size(), states);
  EXPECT_EQ(status(c).pending, "world");

  host->set_clipboard_error(std::nullopt);
  auto copied = copy_text(c);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, "world");
  ASSERT_TRUE(recorded());
  EXPECT_TRUE(host->records()[0].undelivered);
  EXPECT_TRUE(reaches(Phase::Idle));

  // With nothing pending the whole dictation is copied, voice commands applied.
  auto again = copy_text(c);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "Hello world");
  EXPECT_EQ(host->records().size(), 1u);
}

TEST_F(DeliveryTest, CopyAppliesVoiceCommandsAndTrims) {
  sink->set_focus(no_field());
  start();
  engine->update("one new line two \n", "");
  ASSERT_TRUE(reaches(Phase::NoField));
  auto copied = copy_text(c);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, "one\ntwo");
  EXPECT_EQ(host->clipboard().back(), "one\ntwo");
  EXPECT_TRUE(host->records().empty()) << "the session still runs";
}

TEST_F(DeliveryTest, CarriedTextGoesToTheSameAppOnly) {
  struct Case {
    FocusInfo next_focus;
    const char* typed;
  };
  const Case cases[] = {
      {kSameAppOtherField, "world next "},
      {kOtherApp, "next "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.next_focus.client);
    rebuild(fast_timings());
    finish_with_text_waiting(kOtherApp);
    sink->set_focus(no_field());
    start();
    ASSERT_TRUE(recorded()) << "the previous dictation is recorded at the next start";
    EXPECT_TRUE(host->records().back().undelivered);
    sink->set_focus(k.next_focus);
    engine->update("next ", "");
    ASSERT_TRUE(typed(k.next_focus.context_id, k.typed));
  }
}

// The pill shows the running dictation's words only: Put it here types
// those, not the text an earlier dictation left (the history holds that).
TEST_F(DeliveryTest, PutItHereTypesOnlyTheWordsThePillShows) {
  finish_with_text_waiting(kSameAppOtherField);
  sink->set_focus(no_field());
  start();
  engine->final_text("next");
  engine->close();
  ASSERT_TRUE(published([](const status::Status& s) { return !s.session_active && s.pending == "next"; }));
  sink->set_focus(kSameAppOtherField);
  on_focus_changed(c);
  EXPECT_EQ(put_here(c), DeliveryOutcome::Ok);
  EXPECT_EQ(sink->typed("ctx-3"), "next");
  ASSERT_TRUE(recorded(2));
  EXPECT_EQ(host->records()[1].text, "next");
  EXPECT_FALSE(host->records()[1].undelivered);
}

// Words spoken into a password field stay there: neither "Put it here", the
// shortcut, the tick nor the next dictation types them anywhere. They stay
// for Copy and in the history, and the shortcut starts a new dictation.
TEST_F(DeliveryTest, WordsHeldAtAPasswordFieldAreNeverTyped) {
  const FocusInfo password = field("pw", "gtk3-im:gedit", kPurposePassword);
  const auto held_at_password = [&] {
    sink->set_focus(password);
    start();
    engine->final_text("one two three");
    engine->close();
    ASSERT_TRUE(published([](const status::Status& s) { return !s.session_active && !s.pending.empty(); }));
    EXPECT_EQ(last()->reason, PauseReason::Refused);
    sink->set_focus(kEditor);
    on_focus_changed(c);
  };

  held_at_password();
  const status::Status held = status(c);
  EXPECT_EQ(held.phase, Phase::NoField);
  EXPECT_EQ(held.reason, PauseReason::Refused) << "the pill still says Password field";
  EXPECT_FALSE(held.can_put_here);
  EXPECT_FALSE(held.shortcut_puts_here);
  EXPECT_EQ(put_here(c), DeliveryOutcome::Refused);

  // Then: "hello world" with no field, Put it here in the editor.
  sink->set_focus(no_field());
  ASSERT_TRUE(toggle(c, request(), false).ok());
  EXPECT_EQ(engine->requests().size(), 2u) << "the shortcut started a dictation";
  engine->final_text("hello world");
  engine->close();
  ASSERT_TRUE(published([](const status::Status& s) { return !s.session_active && s.pending == "hello world"; }));
  sink->set_focus(kEditor);
  on_focus_changed(c);
  EXPECT_EQ(put_here(c), DeliveryOutcome::Ok);
  EXPECT_EQ(sink->typed_anywhere(), "hello world");
  ASSERT_TRUE(recorded(2));
  EXPECT_EQ(host->records()[0].text, "one two three");
  EXPECT_TRUE(host->records()[0].undelivered);
  EXPECT_FALSE(host->records()[1].undelivered);

  // Never carried, not even into a field whose client is as unknown as the
  // held words' (none); Copy takes them.
  rebuild(fast_timings());
  held_at_password();
  sink->set_focus(field("ctx-9", ""));
  start();
  engine->update("next ", "");
  ASSERT_TRUE(typed("ctx-9", "next ")) << sink->typed("ctx-9");
  rebuild(fast_timings());
  held_at_password();
  auto copied = copy_text(c);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, "one two three");
  EXPECT_TRUE(sink->commits().empty());
}

TEST_F(DeliveryTest, TrailingNewIsHeldBackUntilItsCommandIsKnown) {
  struct Case {
    std::vector<const char*> updates;
    const char* final_text;
    const char* client;
    const char* typed_first;  // after the first update; the rest shows as preedit
    const char* typed;
  };
  const Case cases[] = {
      {{"Hello New"}, "", "gtk3-im:gedit", "Hello ", "Hello New"},
      {{"Hello new ", "line world"}, "", "gtk3-im:gedit", "Hello ", "Hello \nworld"},
      {{"Hello new  ", "line world"}, "", "gtk3-im:gedit", "Hello ", "Hello new  line world"},
      {{"Hello new ", "paragraph. Bye"}, ".", "gtk3-im:gedit", "Hello ", "Hello \n\nBye."},
      {{"Hello new ", "line world"}, "", "gtk3-im:kitty", "Hello ", "Hello  world"},
      {{"Renew "}, "line", "gtk3-im:gedit", "Renew ", "Renew line"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.typed);
    rebuild(fast_timings());
    sink->set_focus(field("ctx", k.client));
    start();
    engine->update(k.updates[0], "");
    ASSERT_TRUE(typed("ctx", k.typed_first));
    const std::string held = std::string(k.updates[0]).substr(std::string(k.typed_first).size());
    if (!held.empty()) {
      ASSERT_TRUE(eventually([&] { return sink->last_preedit() && !sink->last_preedit()->empty(); }));
    }
    for (std::size_t i = 1; i < k.updates.size(); ++i) engine->update(k.updates[i], "");
    engine->final_text(k.final_text);
    ASSERT_TRUE(recorded());
    EXPECT_EQ(sink->typed("ctx"), k.typed);
  }
}

// A field is the target only when its client and context agree, and a path
// told through an earlier ibus-daemon names nothing (each daemon numbers its
// contexts afresh): another program's field that gets the old path gets no
// words, the target's program with a new path gets them by itself. Within one
// daemon a path is one context's for good, named by its client or not.
TEST_F(DeliveryTest, TheTargetIsKnownByClientAndContextAcrossEngineRestarts) {
  const auto told_by = [](FocusInfo focus, std::uint32_t engine, std::string daemon = {}) {
    focus.engine = engine;
    focus.daemon = std::move(daemon);
    return focus;
  };
  const FocusInfo named = told_by(field("/IC_5", "gtk3-im:fieldsB.py"), 100);
  const FocusInfo unnamed = told_by(field("/IC_5", ""), 100);
  const FocusInfo named_on_a = told_by(field("/IC_5", "gtk3-im:fieldsB.py"), 100, "daemon-a");
  const FocusInfo unnamed_on_a = told_by(field("/IC_5", ""), 100, "daemon-a");
  struct Case {
    const char* name;
    FocusInfo target;
    FocusInfo focus;
    bool same;
  };
  const Case cases[] = {
      // The daemon not known (a stand-in engine): the client and the engine process.
      {"another program, the target's path", named, told_by(field("/IC_5", "gtk3-im:fieldsA.py"), 100), false},
      {"another program, the old path from a new engine", named, told_by(field("/IC_5", "gtk3-im:fieldsA.py"), 200),
       false},
      {"another field of the target's program", named, told_by(field("/IC_6", "gtk3-im:fieldsB.py"), 100), false},
      {"the target's program, a new path from a new engine", named, told_by(field("/IC_4", "gtk3-im:fieldsB.py"), 200),
       true},
      {"an unnamed client, its path from a new engine", unnamed, told_by(field("/IC_5", ""), 200), true},
      {"an unnamed client, a new path from a new engine", unnamed, told_by(field("/IC_4", ""), 200), false},
      // One daemon, an engine restarted in between.
      {"same daemon, the client named only by the new engine", unnamed_on_a,
       told_by(field("/IC_5", "gtk3-im:fieldsB.py"), 200, "daemon-a"), true},
      {"same daemon, the client left unnamed by the new engine", named_on_a,
       told_by(field("/IC_5", ""), 200, "daemon-a"), true},
      {"same daemon, unnamed both times", unnamed_on_a, told_by(field("/IC_5", ""), 200, "daemon-a"), true},
      {"same daemon, another field of the target's program", named_on_a,
       told_by(field("/IC_6", "gtk3-im:fieldsB.py"), 200, "daemon-a"), false},
      // IBus restarted: its new daemon may give the old path to any program.
      {"another daemon, another program at the target's path", named_on_a,
       told_by(field("/IC_5", "gtk3-im:fieldsA.py"), 200, "daemon-b"), false},
      {"another daemon, an unnamed client at the target's path", unnamed_on_a,
       told_by(field("/IC_5", ""), 200, "daemon-b"), false},
      {"another daemon, the target's client unnamed now", named_on_a, told_by(field("/IC_5", ""), 200, "daemon-b"),
       false},
      {"another daemon, the target's program at a new path", named_on_a,
       told_by(field("/IC_4", "gtk3-im:fieldsB.py"), 200, "daemon-b"), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rebuild(fast_timings());
    sink->set_focus(k.target);
    start();
    engine->update("one ", "");
    ASSERT_TRUE(typed("/IC_5", "one "));
    sink->set_focus(no_field());
    engine->update("two ", "");
    ASSERT_TRUE(reaches(Phase::NoField));
    sink->set_focus(k.focus);
    on_focus_changed(c);
    const std::string before = k.focus.context_id == "/IC_5" ? "one " : "";
    if (k.same) {
      ASSERT_TRUE(typed(k.focus.context_id, before + "two "));
      engine->update("three ", "");
      ASSERT_TRUE(typed(k.focus.context_id, before + "two three ")) << "the new path is the target now";
      EXPECT_EQ(last()->phase, Phase::Writing);
    } else {
      EXPECT_EQ(last()->phase, Phase::PausedFocus);
      EXPECT_EQ(last()->reason, PauseReason::FocusMoved);
      EXPECT_TRUE(last()->can_put_here);
      EXPECT_TRUE(stays([&] { return sink->commits().size() == 1; }, 100ms)) << sink->typed_anywhere();
    }
  }
}

TEST_F(DeliveryTest, ShortcutFocusWatchFollowsARecreatedContext) {
  const FocusInfo before = field("42#1", "gtk3-im:gedit");
  const FocusInfo recreated = field("42#2", "gtk3-im:gedit");
  sink->set_focus(before);
  start();
  engine->update("one ", "");
  ASSERT_TRUE(typed("42#1", "one "));
  sink->set_focus(recreated);
  engine->update("two ", "");
  ASSERT_TRUE(reaches(Phase::PausedFocus));
  spawn_shortcut_focus_watch(c);
  ASSERT_TRUE(typed("42#2", "two "));
  EXPECT_TRUE(reaches(Phase::Writing));
}

TEST_F(DeliveryTest, ShortcutFocusWatchIgnoresOtherFields) {
  const FocusInfo target = field("42#1", "gtk3-im:gedit");
  const FocusInfo cases[] = {
      field("43#1", "gtk3-im:gedit"),  // another context of the same app
      field("42#2", "gtk3-im:kate"),   // another app
  };
  for (const FocusInfo& other : cases) {
    SCOPED_TRACE(other.context_id + " " + other.client);
    rebuild(fast_timings());
    sink->set_focus(target);
    start();
    engine->update("one ", "");
    ASSERT_TRUE(typed("42#1", "one "));
    sink->set_focus(other);
    engine->update("two ", "");
    ASSERT_TRUE(reaches(Phase::PausedFocus));
    spawn_shortcut_focus_watch(c);
    EXPECT_TRUE(stays([&] { return sink->typed(other.context_id).empty(); }, 700ms));
  }
}

TEST_F(DeliveryTest, PasteText) {
  // Refused while a dictation runs.
  sink->set_focus(kEditor);
  start();
  EXPECT_EQ(paste_text(c, "last"), DeliveryOutcome::Paused);
  engine->final_text("");
  ASSERT_TRUE(reaches(Phase::Idle));

  struct Case {
    FocusInfo focus;
    DeliveryOutcome outcome;
    const char* typed;
  };
  const Case cases[] = {
      {kEditor, DeliveryOutcome::Ok, "a\nb"},
      {field("t", "gtk3-im:kitty"), DeliveryOutcome::Ok, "a b"},
      {field("p", "gtk3-im:gedit", 8), DeliveryOutcome::Refused, ""},
      {no_field(), DeliveryOutcome::NoField, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.focus.client);
    sink->set_focus(k.focus);
    const std::size_t commits = sink->commits().size();
    const std::size_t states = host->states().size();
    EXPECT_EQ(paste_text(c, "a new line b"), k.outcome);
    if (*k.typed) {
      ASSERT_EQ(sink->commits().size(), commits + 1);
      EXPECT_EQ(sink->commits().back().text, k.typed);
      EXPECT_EQ(sink->commits().back().target, k.focus);
    } else {
      EXPECT_EQ(sink->commits().size(), commits);
    }
    EXPECT_EQ(host->states().size(), states) << "the dictation state is not touched";
    auto active = sink->activations();
    ASSERT_GE(active.size(), 2u);
    EXPECT_TRUE(active[active.size() - 2]);
    EXPECT_FALSE(active.back()) << "switched off again while idle";
  }
}

// A dictation's words wait on an unanswered commit: a paste typed now could
// land before them, or beside them when they are sent again.
TEST_F(DeliveryTest, APasteWaitsWhileADictationsWordsAreInDoubt) {
  start_in_editor();
  sink->set_commit_outcome(DeliveryOutcome::Unanswered);
  engine->final_text("world");
  engine->close();
  ASSERT_TRUE(published([](const status::Status& s) { return !s.session_active; }));
  sink->set_commit_outcome(DeliveryOutcome::Ok);
  EXPECT_EQ(paste_text(c, "pasted"), DeliveryOutcome::Unanswered);
  EXPECT_EQ(sink->typed("ctx-1"), "Hello ");

  sink->set_settle_outcome(DeliveryOutcome::Ok);
  ASSERT_TRUE(eventually([&] { return paste_text(c, "pasted") == DeliveryOutcome::Ok; }));
  EXPECT_EQ(sink->typed("ctx-1"), "Hello pasted");
}

TEST_F(DeliveryTest, PasteWaitsBrieflyForAField) {
  sink->set_focus(no_field());
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    sink->set_focus(kEditor);
  });
  EXPECT_EQ(paste_text(c, "x"), DeliveryOutcome::Ok);
  later.join();
  EXPECT_EQ(sink->typed("ctx-1"), "x");
}

}  // namespace
}  // namespace controller::testing
