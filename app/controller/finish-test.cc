// "Write like me", notes, closing the pill, the idle timers and recording.
#include <gtest/gtest.h>

#include <functional>

#include "app/controller/controller.h"
#include "app/controller/test-support.h"

namespace controller::testing {
namespace {

// Two fields with different context ids, so moving the focus from one to the other counts as
// leaving the target.
const FocusInfo kEditor = field("ctx-1", "gtk3-im:gedit");
const FocusInfo kOtherApp = field("ctx-2", "gtk3-im:kate");

// Adds the steps shared by the rewrite tests. A test that wants to look at the Rewriting phase
// must call hold_rewrites before dictating, or the result may arrive first.
class FinishTest : public ControllerTest {
 protected:
  // A "Write like me" dictation that reached its rewrite.
  void dictate_for_rewrite() {
    sink->set_focus(kEditor);
    start(true);
    engine->update("hey can you ", "send");
    // Waits until the update is applied, because that is where the target is taken from the focus.
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(published([](const status::Status& s) { return s.phase == Phase::Writing; }));
    // The final text clears the tentative "send" and is added to "hey can you ", so the word
    // appears once. "new line" is still plain words at this point.
    engine->final_text("send it new line thanks");
    ASSERT_TRUE(eventually([&] { return host->rewrite_requests().size() == 1; }));
  }
  bool rewrite_worker_done() {
    // A running worker holds one more reference to the host. Watching the count is the way to know
    // it has ended when its result is dropped and leaves no trace.
    return eventually([&] { return host.use_count() <= 2; });  // the test and the controller
  }
};

TEST_F(FinishTest, WriteLikeMeTypesOnlyTheRewrite) {
  host->set_rewrite_result("Could you send it?\nThanks");
  host->hold_rewrites();
  dictate_for_rewrite();
  EXPECT_TRUE(sink->commits().empty());
  EXPECT_TRUE(sink->preedits().empty()) << "nothing is typed while listening";
  ASSERT_TRUE(reaches(Phase::Rewriting));
  EXPECT_TRUE(last()->rewrite);
  EXPECT_EQ(last()->target_client, "gtk3-im:gedit") << "the target is chosen at the first update";
  // The request carries the trimmed and formatted words: the spoken "new line" has become a line
  // break and the spaces around it are gone.
  EXPECT_EQ(host->rewrite_requests()[0].text, "hey can you send it\nthanks");
  EXPECT_FALSE(host->rewrite_requests()[0].terminal);

  host->release_rewrites();
  ASSERT_TRUE(typed("ctx-1", "Could you send it?\nThanks"));
  ASSERT_TRUE(recorded());
  const DictationRecord record = host->records()[0];
  EXPECT_EQ(record.text, "Could you send it?\nThanks");
  // The record keeps both versions: text is what was typed, spoken is what went to the rewrite.
  EXPECT_EQ(record.spoken, "hey can you send it\nthanks");
  EXPECT_FALSE(record.undelivered);
  EXPECT_EQ(transcript(c).committed, "Could you send it?\nThanks");
  EXPECT_TRUE(reaches(Phase::Idle));
}

TEST_F(FinishTest, WordsOnlyThePillTookAreUndelivered) {
  // Commits are still answered Ok, so the dictation finishes normally; the record must
  // nevertheless say that the words were not delivered.
  sink->set_injects(false);
  sink->set_focus(field("overlay", "Quorvane overlay"));
  start();
  engine->update("hello ", "");
  engine->final_text("world");
  engine->close();
  ASSERT_TRUE(recorded());
  EXPECT_EQ(host->records()[0].text, "hello world");
  EXPECT_TRUE(host->records()[0].undelivered) << "no application got the words";
}

TEST_F(FinishTest, WriteLikeMeTellsTheRewriteAboutATerminal) {
  // The client name is the only hint of a terminal given here. The target is taken from this focus
  // at the update and its terminal flag travels with the rewrite request.
  sink->set_focus(field("t", "gtk3-im:kitty"));
  start(true);
  engine->update("ls ", "");
  engine->final_text("please");
  ASSERT_TRUE(eventually([&] { return host->rewrite_requests().size() == 1; }));
  EXPECT_TRUE(host->rewrite_requests()[0].terminal);
}

TEST_F(FinishTest, FailedRewriteTypesAsSaidWithANote) {
  // The message is shown to the user: the note is this text followed by ". Typed as said".
  host->set_rewrite_error("No Claude API key in Settings");
  dictate_for_rewrite();
  ASSERT_TRUE(typed("ctx-1", "hey can you send it\nthanks"));
  ASSERT_TRUE(published([](const status::Status& s) {
    return s.note == "No Claude API key in Settings. Typed as said";
  }));
  EXPECT_EQ(last()->phase, Phase::Done);
  ASSERT_TRUE(recorded());
  // No separate spoken version, since the text typed is what was said.
  EXPECT_FALSE(host->records()[0].spoken);
  EXPECT_TRUE(reaches(Phase::Idle));
  EXPECT_FALSE(last()->note);
}

TEST_F(FinishTest, EscapeTypesAsSaidAndDropsTheLateResult) {
  EXPECT_FALSE(type_as_said(c)) << "no rewrite under way";
  host->set_rewrite_result("REWRITTEN");
  host->hold_rewrites();
  dictate_for_rewrite();
  ASSERT_TRUE(reaches(Phase::Rewriting));
  EXPECT_TRUE(type_as_said(c));
  // Checked without waiting: type_as_said has typed and recorded the words by the time it returns.
  EXPECT_EQ(sink->typed("ctx-1"), "hey can you send it\nthanks");
  ASSERT_EQ(host->records().size(), 1u);
  EXPECT_FALSE(host->records()[0].spoken);
  EXPECT_FALSE(type_as_said(c));

  host->release_rewrites();
  // The checks below expect that nothing changed, which proves something only once the worker has
  // handled its late result.
  ASSERT_TRUE(rewrite_worker_done());
  EXPECT_EQ(sink->typed("ctx-1"), "hey can you send it\nthanks");
  EXPECT_EQ(host->records().size(), 1u);
  EXPECT_NE(transcript(c).committed, "REWRITTEN");
}

TEST_F(FinishTest, BlankRewriteTypesNothing) {
  // A blank result counts as a success, so there is no fallback to the spoken words. They survive
  // only in the record's spoken field, next to an empty text.
  host->set_rewrite_result("  \n");
  dictate_for_rewrite();
  ASSERT_TRUE(published([](const status::Status& s) { return s.note == "Nothing left to type"; }));
  EXPECT_TRUE(sink->commits().empty());
  ASSERT_TRUE(recorded());
  EXPECT_EQ(host->records()[0].text, "");
  EXPECT_EQ(host->records()[0].spoken, "hey can you send it\nthanks");
}

TEST_F(FinishTest, RewriteIntoAFieldThatLeftKeepsTheTextWithoutNote) {
  host->set_rewrite_error("rate limited");
  host->hold_rewrites();
  dictate_for_rewrite();
  // Moved while the rewrite is held, so the delivery that follows finds another field than the
  // target chosen during listening.
  sink->set_focus(kOtherApp);
  host->release_rewrites();
  ASSERT_TRUE(reaches(Phase::PausedFocus));
  // Pending text is kept as heard, with "new line" still in words, though the rewrite request had
  // a line break there.
  EXPECT_EQ(last()->pending, "hey can you send it new line thanks");
  EXPECT_FALSE(last()->note) << "the note is dropped when delivery pauses";
}

TEST_F(FinishTest, EmptyWriteLikeMeDictationSendsNothing) {
  sink->set_focus(kEditor);
  start(true);
  // Only tentative words come, and they never count as committed. With a blank final text too,
  // on_final skips the rewrite and takes the ordinary delivery path, which still leaves a record.
  engine->update("", "um");
  engine->final_text("");
  ASSERT_TRUE(recorded());
  EXPECT_TRUE(host->rewrite_requests().empty());
  EXPECT_TRUE(reaches(Phase::Idle));
  EXPECT_TRUE(host->records()[0].undelivered) << "nothing was typed";
}

TEST_F(FinishTest, ClosingThePillWhileRewritingHidesIt) {
  host->set_rewrite_result("Done.");
  host->hold_rewrites();
  dictate_for_rewrite();
  // close_pill returns the phase it found. During a rewrite it only hides the pill; the rewrite
  // goes on and its result is typed.
  EXPECT_EQ(close_pill(c), Phase::Rewriting);
  EXPECT_TRUE(last()->hidden);
  EXPECT_TRUE(last()->rewrite);
  host->release_rewrites();
  ASSERT_TRUE(typed("ctx-1", "Done."));
  ASSERT_TRUE(recorded());
}

TEST_F(FinishTest, ClosingThePillWithTextWaitingSavesIt) {
  sink->set_focus(kEditor);
  start();
  engine->update("Hello ", "");
  ASSERT_TRUE(typed("ctx-1", "Hello "));
  sink->set_focus(kOtherApp);
  // "Hello " is already in the first field, while "world " must wait because the focus is no
  // longer on the target.
  engine->update("world ", "");
  ASSERT_TRUE(reaches(Phase::PausedFocus));

  EXPECT_EQ(close_pill(c), Phase::PausedFocus);
  EXPECT_EQ(engine->stops(), 1u);
  ASSERT_EQ(host->records().size(), 1u);
  // The record holds the whole dictation, trimmed, not just the waiting part. It counts as
  // undelivered because "world" reached no field.
  EXPECT_EQ(host->records()[0].text, "Hello world");
  EXPECT_TRUE(host->records()[0].undelivered);
  EXPECT_EQ(last()->note, "Saved to History");
  EXPECT_EQ(last()->phase, Phase::Done);
  EXPECT_EQ(last()->pending, "");
  EXPECT_FALSE(last()->session_active);
  ASSERT_TRUE(reaches(Phase::Idle));

  // The abandoned run's last words change nothing.
  engine->final_text("late");
  engine->close();
  // The dictation thread holds its own copy of the controller. A count of 1 means it has ended, so
  // the late words have been dealt with before the checks.
  ASSERT_TRUE(eventually([&] { return c.use_count() == 1; }));
  EXPECT_EQ(transcript(c).committed, "Hello world ");
  EXPECT_EQ(host->records().size(), 1u);
}

TEST_F(FinishTest, ClosingThePillWithNothingCommittedIdlesAtOnce) {
  sink->set_focus(no_field());
  start();
  // Tentative only: there are no committed words to save, so closing shows no note, yet the
  // dictation is still recorded.
  engine->update("", "mumble");
  ASSERT_TRUE(reaches(Phase::NoField));
  close_pill(c);
  EXPECT_EQ(last()->phase, Phase::Idle);
  EXPECT_FALSE(last()->note);
  EXPECT_EQ(host->records().size(), 1u);
}

TEST_F(FinishTest, ClosingThePillDuringASessionStopsIt) {
  sink->set_focus(kEditor);
  // Makes the stop that close_pill asks for behave like a real end of session: "bye" arrives as
  // the final text and the channel closes.
  engine->finish_on_stop("bye");
  start();
  EXPECT_EQ(close_pill(c), Phase::Listening);
  EXPECT_EQ(engine->stops(), 1u);
  ASSERT_TRUE(typed("ctx-1", "bye"));
  ASSERT_TRUE(recorded());
}

TEST_F(FinishTest, ClosingADoneOrErrorPillIdles) {
  engine->fail_next_start("Microphone unavailable");
  EXPECT_FALSE(start_dictation(c, request(), false).ok());
  EXPECT_EQ(close_pill(c), Phase::Error);
  EXPECT_EQ(last()->phase, Phase::Idle);

  show_note(c, "Nothing dictated yet");
  EXPECT_EQ(last()->phase, Phase::Done);
  EXPECT_EQ(close_pill(c), Phase::Done);
  EXPECT_EQ(last()->phase, Phase::Idle);
  EXPECT_FALSE(last()->note);

  const std::size_t states = host->states().size();
  EXPECT_EQ(close_pill(c), Phase::Idle);
  // Closing an idle pill publishes nothing, so the number of states stays the same.
  EXPECT_EQ(host->states().size(), states);
}

TEST_F(FinishTest, NotesShowOnlyWhenIdleOrDone) {
  ControllerTimings t = fast_timings();
  // Long enough to place the second note inside the first one's hold. The first timer is due at
  // 250 ms, the second note comes at about 150 ms and so lasts until about 400 ms.
  t.note_hold = 250ms;
  rebuild(t);
  sink->set_focus(kEditor);
  start();
  show_note(c, "Write like me is off");
  EXPECT_FALSE(status(c).note) << "ignored while a dictation runs";
  engine->final_text("");
  ASSERT_TRUE(reaches(Phase::Idle));

  show_note(c, "first");
  EXPECT_EQ(last()->note, "first");
  const auto first_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(first_at + 150ms);
  const auto second_at = std::chrono::steady_clock::now();
  show_note(c, "second");  // replaces the note and restarts the hold
  EXPECT_EQ(last()->note, "second");
  // The first note's timer fires in between and finds a newer phase change.
  EXPECT_TRUE(stays([&] { return published_phase() == Phase::Done; }, 150ms));
  ASSERT_TRUE(reaches(Phase::Idle));
  // second_at is taken before the note is shown, so the measured time cannot be shorter than the
  // hold.
  EXPECT_GE(std::chrono::steady_clock::now() - second_at, t.note_hold);
}

// The application's own failures look like the pill's errors and go as
// they do; a dictation's pill is left alone.
TEST_F(FinishTest, FailuresShowAsErrorsOnlyWhenIdleOrDone) {
  sink->set_focus(kEditor);
  start();
  show_failure(c, "Settings not saved");
  EXPECT_FALSE(status(c).error) << "shown while a dictation runs";
  engine->final_text("");
  ASSERT_TRUE(reaches(Phase::Idle));

  show_note(c, "Ready");
  show_failure(c, "Settings not saved\n~/x: Permission denied");
  EXPECT_EQ(last()->phase, Phase::Error);
  EXPECT_EQ(last()->error, "Settings not saved\n~/x: Permission denied");
  EXPECT_FALSE(last()->note) << "the note it replaced";
  ASSERT_TRUE(reaches(Phase::Idle));
}

TEST_F(FinishTest, StaleIdleTimerLeavesANewerPhaseAlone) {
  ControllerTimings t = fast_timings();
  // The old error timer is due at 150 ms, well inside the 300 ms for which the test watches the
  // new dictation.
  t.idle_after_error = 150ms;
  rebuild(t);
  engine->fail_next_start("Microphone unavailable");
  EXPECT_FALSE(start_dictation(c, request(), false).ok());
  show_note(c, "not shown");  // the phase is error
  EXPECT_FALSE(status(c).note);
  sink->set_focus(kEditor);
  start();  // the error timer's number is now stale
  EXPECT_TRUE(stays([&] { return published_phase() == Phase::Listening; }, 300ms));
}

TEST_F(FinishTest, RecordedOnceAcrossSeveralOccasions) {
  sink->set_focus(kEditor);
  start();
  sink->set_focus(no_field());
  // Arrives with no field focused, so the words are held and the dictation is not yet recorded
  // when the copy below is made.
  engine->final_text("kept");
  engine->close();
  ASSERT_TRUE(reaches(Phase::NoField));
  ASSERT_TRUE(copy_text(c).ok());  // records
  close_pill(c);
  reset(c);
  start();  // would record an unrecorded previous dictation
  EXPECT_EQ(host->records().size(), 1u);
  EXPECT_TRUE(host->records()[0].undelivered);
  // Recording clears the start time, which is what prevents a second record; the new dictation has
  // set its own.
  EXPECT_EQ(last()->started_at_ms.has_value(), true);
}


TEST_F(FinishTest, HeldTextIsOfferedUntilItIsTypedOrCopied) {
  sink->set_focus(no_field());
  start();
  engine->update("kept ", "");
  ASSERT_TRUE(reaches(Phase::NoField));
  EXPECT_FALSE(held_text(c)) << "the dictation still runs";
  engine->final_text("new line here  ");
  engine->close();
  ASSERT_TRUE(published([](const status::Status& s) { return !s.session_active; }));
  // "kept " and "new line here  " are joined, formatted and trimmed: the spoken line break is
  // applied and the trailing spaces go.
  EXPECT_EQ(held_text(c), "kept\nhere") << "as Copy would copy it";
  // Held text is not recorded yet, because it may still be delivered, as it is below.
  EXPECT_TRUE(host->records().empty());

  sink->set_focus(kEditor);
  EXPECT_EQ(put_here(c), DeliveryOutcome::Ok);
  EXPECT_FALSE(held_text(c));
  ASSERT_TRUE(recorded());
  EXPECT_FALSE(host->records()[0].undelivered);
}

// Quit records what is left: held text, the words of a running dictation
// (its final text when it comes in time, else what was heard), a rewrite
// under way. Nothing is typed afterwards and nothing is recorded twice.
TEST_F(FinishTest, QuitRecordsWhatIsLeftOnce) {
  struct Case {
    const char* name;
    std::function<void()> before;
    // The expected record; empty means that no record may be made. The typed field below is
    // everything the sink committed during the case.
    std::string text;
    bool undelivered;
    std::string typed;
  };
  // The lambdas capture the fixture, not its parts, so each uses the engine, sink and host in
  // place when it is called, after the rebuild.
  const Case cases[] = {
      {"nothing ran", [] {}, "", false, ""},
      {"held text",
       [&] {
         sink->set_focus(no_field());
         start();
         engine->final_text("held words");
         engine->close();
         ASSERT_TRUE(reaches(Phase::NoField));
       },
       "held words", true, ""},
      {"final text on stop",
       [&] {
         sink->set_focus(kEditor);
         // Quitting stops the engine, which answers with this final text in time, so the rest is
         // typed and the record counts as delivered.
         engine->finish_on_stop("world");
         start();
         engine->update("hello ", "");
         ASSERT_TRUE(typed("ctx-1", "hello "));
       },
       "hello world", false, "hello world"},
      {"no final text in time",
       [&] {
         sink->set_focus(kEditor);
         start();
         // No final text is set for stop, so the wait runs out. The record then takes the
         // tentative "wor" as well, though only "hello " was typed, and is marked undelivered.
         engine->update("hello ", "wor");
         ASSERT_TRUE(typed("ctx-1", "hello "));
       },
       "hello wor", true, "hello "},
      {"rewrite under way",
       [&] {
         // Held across the quit, so the record must be made from the spoken words without the
         // rewrite.
         host->hold_rewrites();
         dictate_for_rewrite();
       },
       "hey can you send it\nthanks", true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rebuild(fast_timings());
    k.before();
    // The time given bounds the wait for a final text; the fake sends one only in the case that
    // set it.
    finish_for_quit(c, 300ms);
    ASSERT_EQ(host->records().size(), k.text.empty() ? 0u : 1u);
    if (!k.text.empty()) {
      EXPECT_EQ(host->records()[0].text, k.text);
      EXPECT_EQ(host->records()[0].undelivered, k.undelivered);
    }
    // The focus coming back, a late rewrite or another quit change nothing.
    sink->set_focus(kEditor);
    // Text held for want of a field would normally be typed now that one has the focus; after a
    // quit it must not be.
    on_focus_changed(c);
    host->release_rewrites();
    finish_for_quit(c, 0ms);
    EXPECT_TRUE(stays([&] { return sink->typed_anywhere() == k.typed; }, 100ms)) << sink->typed_anywhere();
    EXPECT_EQ(host->records().size(), k.text.empty() ? 0u : 1u);
  }
}

}  // namespace
}  // namespace controller::testing
