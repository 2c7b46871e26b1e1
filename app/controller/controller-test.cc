// Starting, stopping, publishing and the dictation thread's handling of the
// engine's events.
#include "app/controller/controller.h"

#include <gtest/gtest.h>

#include "app/controller/internal.h"
#include "app/controller/test-support.h"

namespace controller::testing {
namespace {

using ::testing::ElementsAre;

// The usual target of these tests. "ctx-1" is the key its typed text is looked up by, and
// "gtk3-im:gedit" is the client that statuses and records report.
const FocusInfo kEditor = field("ctx-1", "gtk3-im:gedit");

// The expected status starts from the defaults and only the values taken from the sink and the
// engine are filled in, so any other member that does not start at its default fails the
// comparison. Asking for the status must not publish one.
TEST_F(ControllerTest, FreshControllerIsIdleAndEmpty) {
  sink->set_describe("overlay-only (input method starting)");
  sink->set_injects(false);
  sink->set_typing(status::SinkTyping::Starting);
  engine->set_name("quorvane-core");
  status::Status expected;
  expected.sink = "overlay-only (input method starting)";
  expected.sink_typing = status::SinkTyping::Starting;
  expected.speech = "quorvane-core";
  EXPECT_EQ(status(c), expected);
  EXPECT_EQ(transcript(c), status::Transcript{});
  EXPECT_FALSE(is_session_active(c));
  EXPECT_FALSE(is_dictating(c));
  EXPECT_TRUE(host->states().empty());
}

// The status computed from hand-set states: when the focus (as last read) is
// used and what the pill may offer. The status itself never asks the sink,
// which may wait on the input method.
TEST_F(ControllerTest, StatusOffersOnlyWhatTheFocusAllows) {
  // The members up to focus are the inputs written into the state; the last three are the expected
  // answers. uses_focus says whether the status may name the focused client.
  struct Case {
    const char* name;
    Phase phase;
    bool session_active;
    const char* pending;
    std::optional<FocusInfo> target;
    FocusInfo focus;
    bool uses_focus;
    bool can_put_here;
    bool shortcut_puts_here;
  };
  // Same client as kEditor but another field, so the shortcut's rule about the same application
  // holds while the field itself differs.
  const FocusInfo other_field = field("ctx-9", "gtk3-im:gedit");
  // Two rows worth tracing: with the focus on the target itself, the client is named but nothing
  // is offered, because the text is already bound to that field. With no target and a running
  // session, the button may put the text here, but the shortcut may not, since it still has to
  // stop the dictation.
  const Case cases[] = {
      {"paused, text waits, same app", Phase::PausedFocus, false, "w", kEditor, other_field, true, true, true},
      {"paused, session runs", Phase::PausedFocus, true, "", kEditor, other_field, true, true, true},
      {"paused, nothing waits", Phase::PausedFocus, false, "", kEditor, other_field, false, false, false},
      {"writing", Phase::Writing, true, "w", kEditor, other_field, false, false, false},
      {"focus on the target", Phase::NoField, false, "w", kEditor, kEditor, true, false, false},
      {"finished without a field", Phase::PausedFocus, false, "w", std::nullopt, other_field, true, true, true},
      {"no field yet, session runs", Phase::NoField, true, "", std::nullopt, other_field, true, true, false},
      {"other app", Phase::PausedFocus, false, "w", kEditor, field("k", "gtk3-im:kate"), true, true, false},
      {"password", Phase::NoField, false, "w", kEditor, field("p", "gtk3-im:gedit", 8), true, false, false},
      {"PIN", Phase::NoField, false, "w", kEditor, field("p", "gtk3-im:gedit", 9), true, false, false},
      {"no field", Phase::NoField, false, "w", kEditor, no_field(), true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // The lock ends with this block because status(c) below takes the same mutex.
      std::lock_guard lock(c->mutex);
      ControllerState& s = c->state;
      s.phase = k.phase;
      s.session_active = k.session_active;
      s.pending = k.pending;
      s.target = k.target;
      // Kept in step with the target: the shortcut's rule compares this client, not the target
      // field, with the focused one.
      s.target_client = k.target ? std::optional<std::string>(k.target->client) : std::nullopt;
      s.focus = k.focus;
    }
    // Counting the reads before and after shows that the status worked from the focus stored in
    // the state and did not ask the sink.
    const std::size_t reads = sink->focus_reads();
    const status::Status st = status(c);
    EXPECT_EQ(sink->focus_reads(), reads);
    EXPECT_EQ(st.can_put_here, k.can_put_here);
    EXPECT_EQ(st.shortcut_puts_here, k.shortcut_puts_here);
    // An empty client is not reported, so a row can use the focus and still expect no name.
    const bool named = k.uses_focus && !k.focus.client.empty();
    EXPECT_EQ(st.focus_client, named ? std::optional<std::string>(k.focus.client) : std::nullopt);
  }
  std::lock_guard lock(c->mutex);
  // Drops the last row's hand-set values so that nothing after the loop runs on them.
  c->state = ControllerState{};
}

// The hidden flag is set in every row, so the phase alone decides. Phases in which the user has to
// act or read something must show the pill even after it was hidden.
TEST_F(ControllerTest, HiddenOnlyInThePhasesThatMayHide) {
  const std::pair<Phase, bool> cases[] = {
      {Phase::Idle, false},    {Phase::Listening, true}, {Phase::Writing, true}, {Phase::PausedFocus, false},
      {Phase::NoField, false}, {Phase::Done, true},      {Phase::Error, false},  {Phase::Rewriting, true},
  };
  for (const auto& [phase, hidden] : cases) {
    {
      std::lock_guard lock(c->mutex);
      c->state.hidden = true;
      c->state.phase = phase;
    }
    EXPECT_EQ(status(c).hidden, hidden) << status::debug_name(phase);
  }
  std::lock_guard lock(c->mutex);
  c->state = ControllerState{};
}

// Follows one dictation from start to idle: committed text is typed, tentative text is only shown
// as preedit, the final text completes the dictation, and one record is handed over.
TEST_F(ControllerTest, HappyPathTypesRecordsAndIdles) {
  sink->set_focus(kEditor);
  start();
  ASSERT_EQ(engine->requests().size(), 1u);
  EXPECT_TRUE(engine->requests()[0].recognize);
  ASSERT_TRUE(last());
  EXPECT_EQ(last()->phase, Phase::Listening);
  EXPECT_TRUE(last()->session_active);
  EXPECT_TRUE(last()->started_at_ms.has_value());
  EXPECT_TRUE(is_dictating(c));

  // "Hello " is committed and "wor" is tentative, so only the first is typed and the word count is
  // 1.
  engine->update("Hello ", "wor");
  ASSERT_TRUE(typed("ctx-1", "Hello "));
  ASSERT_TRUE(published([](const status::Status& s) { return s.phase == Phase::Writing; }));
  EXPECT_EQ(last()->target_client, "gtk3-im:gedit");
  EXPECT_EQ(last()->word_count, 1u);
  EXPECT_EQ(sink->last_preedit(), "wor");
  // The transcript follows the state in the same publish.
  EXPECT_TRUE(eventually([&] { return host->transcripts().back() == status::Transcript{"Hello ", "wor"}; }));

  // The final text is appended to what was committed before: "Hello " and "world." give "Hello
  // world." in the field, without typing the first part again.
  engine->final_text("world.");
  ASSERT_TRUE(typed("ctx-1", "Hello world."));
  ASSERT_TRUE(recorded());
  const DictationRecord record = host->records()[0];
  EXPECT_EQ(record.text, "Hello world.");
  EXPECT_EQ(record.target_client, "gtk3-im:gedit");
  EXPECT_FALSE(record.undelivered);
  EXPECT_FALSE(record.spoken);
  EXPECT_GT(record.started_at_ms, 0u);
  // The preedit is cleared once, in the field that was dictated into.
  ASSERT_EQ(sink->clears().size(), 1u);
  EXPECT_EQ(sink->clears()[0], kEditor);

  // The "done" hold is 0 when the sink can type; idle switches the sink off.
  ASSERT_TRUE(reaches(Phase::Idle));
  EXPECT_FALSE(last()->started_at_ms.has_value());
  // The word count outlives the dictation, unlike the start time: the committed text is cleared by
  // the next start, not by going idle.
  EXPECT_EQ(last()->word_count, 2u);
  EXPECT_THAT(sink->activations(), ElementsAre(true, false));
  // With a hold of 0 the done phase can be over before the test looks, so the whole list of
  // published states is searched.
  bool saw_done = false;
  for (const auto& s : host->states()) saw_done |= s.phase == Phase::Done;
  EXPECT_TRUE(saw_done);
}

// Timings are fixed when the controller is built, hence the rebuild. The clock here starts when
// the test notices the done phase, which may be a little after the hold began, so 250 ms is
// demanded of a 300 ms hold.
TEST_F(ControllerTest, DoneHoldsLongerWhenTheSinkCannotType) {
  ControllerTimings t = fast_timings();
  t.idle_after_done_overlay = 300ms;
  rebuild(t);
  sink->set_injects(false);
  sink->set_focus(kEditor);
  start();
  engine->final_text("Hi");
  ASSERT_TRUE(reaches(Phase::Done));
  const auto done_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(reaches(Phase::Idle));
  EXPECT_GE(std::chrono::steady_clock::now() - done_at, 250ms);
}

// A start that comes too early returns without an error and without reaching the engine, both
// during a session and while a rewrite is under way.
TEST_F(ControllerTest, StartWhileActiveOrRewritingChangesNothing) {
  sink->set_focus(kEditor);
  start();
  start();
  EXPECT_EQ(engine->requests().size(), 1u);

  // Closing the engine's channel ends the first run, so the next start is a real one.
  engine->close();
  ASSERT_TRUE(reaches(Phase::Idle));
  // Keeps the rewrite from finishing, so the phase is still Rewriting when the extra start
  // arrives.
  host->hold_rewrites();
  start(true);
  engine->final_text("make it nice");
  ASSERT_TRUE(reaches(Phase::Rewriting));
  const std::size_t states = host->states().size();
  start();
  // Two requests, one for each start that was accepted; the two ignored ones added none.
  EXPECT_EQ(engine->requests().size(), 2u);
  EXPECT_EQ(host->states().size(), states);
}

TEST_F(ControllerTest, FailedStartShowsTheErrorThenIdles) {
  // The same message appears with the flag on and off to show that the page follows the flag and
  // not the text.
  const std::tuple<const char*, bool, const char*> pages[] = {
      {"No speech model yet", true, "speech"},
      {"Speech model did not load", true, "speech"},
      {"Speech model did not load", false, "diagnostics"},
      {"Microphone unavailable", false, "diagnostics"},
  };
  for (const auto& [error, about_model, page] : pages) {
    engine->fail_next_start(error, about_model);
    auto result = start_dictation(c, request(), false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), error);
    ASSERT_TRUE(last());
    EXPECT_EQ(last()->phase, Phase::Error);
    EXPECT_EQ(last()->error, error);
    EXPECT_EQ(last()->error_page, page);
    EXPECT_FALSE(last()->session_active);
    // Each round waits for idle so that the next start begins from a settled state and the sink is
    // switched on and off in strict turn.
    ASSERT_TRUE(reaches(Phase::Idle)) << error;
    EXPECT_EQ(last()->error, error) << "the next start clears the error, not the idle";
  }
  EXPECT_TRUE(host->records().empty());
  // The sink was switched on for each start and off at each idle.
  EXPECT_THAT(sink->activations(), ElementsAre(true, false, true, false, true, false, true, false));
}

TEST_F(ControllerTest, FailedStartKeepsWaitingText) {
  // Leave text waiting: the focus moved away before the final text.
  sink->set_focus(kEditor);
  start();
  engine->update("a ", "");
  ASSERT_TRUE(typed("ctx-1", "a "));
  // The focus goes to another application after "a " was typed, so the final text has no field to
  // go to and stays pending.
  sink->set_focus(field("ctx-2", "gtk3-im:kate"));
  engine->final_text("kept");
  ASSERT_TRUE(reaches(Phase::PausedFocus));
  engine->fail_next_start("Microphone unavailable");
  EXPECT_FALSE(start_dictation(c, request(), false).ok());
  // Only "kept" waits, because "a " had already reached its field. The failed start must not clear
  // it: the state of the earlier dictation is replaced only once a start has succeeded.
  EXPECT_EQ(last()->pending, "kept");
  // An error with text pending stays until the text is dealt with.
  EXPECT_TRUE(stays([&] { return published_phase() == Phase::Error; }, 200ms));
  // Copying counts as dealing with the text, which frees the error to go idle.
  ASSERT_TRUE(copy_text(c).ok());
  EXPECT_TRUE(reaches(Phase::Idle));
}

TEST_F(ControllerTest, StopMarksFinishingOnceAndNeedsASession) {
  // Without a session the call returns before it reaches the engine and publishes nothing.
  stop_dictation(c);
  EXPECT_EQ(engine->stops(), 0u);
  EXPECT_TRUE(host->states().empty());

  sink->set_focus(kEditor);
  start();
  stop_dictation(c);
  EXPECT_TRUE(last()->finishing);
  EXPECT_FALSE(is_dictating(c));
  EXPECT_TRUE(is_session_active(c));
  const std::size_t states = host->states().size();
  stop_dictation(c);
  // Both requests are passed to the engine, but the second leaves the status as it was, so no new
  // state is published.
  EXPECT_EQ(engine->stops(), 2u);
  EXPECT_EQ(host->states().size(), states) << "the second stop keeps the first instant";

  engine->final_text("done");
  ASSERT_TRUE(eventually([&] { return !is_session_active(c); }));
  // Finishing is reported only while a session is active, so it ends with the session although
  // nothing resets it here.
  EXPECT_FALSE(status(c).finishing);
}

// The fake engine answers the stop with "bye" as its final text. One request and one stop show
// that the second toggle stopped the session instead of starting another.
TEST_F(ControllerTest, ToggleStartsThenStops) {
  sink->set_focus(kEditor);
  engine->finish_on_stop("bye");
  ASSERT_TRUE(toggle(c, request(), false).ok());
  EXPECT_TRUE(is_session_active(c));
  ASSERT_TRUE(toggle(c, request(), false).ok());
  EXPECT_EQ(engine->stops(), 1u);
  ASSERT_TRUE(typed("ctx-1", "bye"));
  EXPECT_EQ(engine->requests().size(), 1u);
}

TEST_F(ControllerTest, MicTest) {
  ASSERT_TRUE(mic_test(c, false, request()).ok());
  EXPECT_EQ(engine->stops(), 0u) << "off without a test does nothing";

  ASSERT_TRUE(mic_test(c, true, request()).ok());
  // Turning the test on again starts the engine anew and takes a new session number, so the first
  // run's events no longer count.
  ASSERT_TRUE(mic_test(c, true, request()).ok());
  ASSERT_EQ(engine->requests().size(), 2u);
  EXPECT_FALSE(engine->requests()[1].recognize);
  EXPECT_TRUE(last()->mic_test);
  EXPECT_EQ(last()->phase, Phase::Idle);
  EXPECT_TRUE(sink->activations().empty()) << "the test does not switch the sink";

  // Only the second start's events count: the first run was replaced.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + 40ms);  // past the first level gap
  // The level 0.9 goes to the replaced run and 0.4 to the current one; the list must hold 0.4
  // alone.
  engine->send_to(0, EngineEvent{EngineEvent::Level{0.9f}});
  engine->send_to(1, EngineEvent{EngineEvent::Level{0.4f}});
  ASSERT_TRUE(eventually([&] { return !host->levels().empty(); }));
  EXPECT_THAT(host->levels(), ElementsAre(0.4f));

  ASSERT_TRUE(mic_test(c, false, request()).ok());
  EXPECT_EQ(engine->stops(), 1u);
  EXPECT_FALSE(last()->mic_test);

  // A dictation refuses the test.
  sink->set_focus(kEditor);
  // A dictation may start after the test, but the test is refused while one runs, and the refusal
  // comes before the engine is touched.
  start();
  auto refused = mic_test(c, true, request());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "dictation is running");
}

TEST_F(ControllerTest, MicTestEndsWithItsChannelAndShowsMicrophoneFailure) {
  ASSERT_TRUE(mic_test(c, true, request()).ok());
  // When the channel closes, the test turns itself off without a call from the user.
  engine->close();
  ASSERT_TRUE(published([](const status::Status& s) { return !s.mic_test; }));

  engine->fail_next_start("Could not open the microphone");
  auto failed = mic_test(c, true, request());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not open the microphone");
  EXPECT_FALSE(status(c).mic_test);
  EXPECT_EQ(status(c).phase, Phase::Idle) << "a failed test start is only returned";

  ASSERT_TRUE(mic_test(c, true, request()).ok());
  // Unlike a failed start, an error that arrives while the test runs has no caller to return to,
  // so it is shown through the error phase.
  engine->send(EngineEvent{EngineEvent::Error{"Microphone unavailable"}});
  ASSERT_TRUE(reaches(Phase::Error));
  EXPECT_EQ(last()->error, "Microphone unavailable");
  EXPECT_TRUE(reaches(Phase::Idle));
}

// With no field there is no target, which is the one case in which reset gives up a running
// session. Its text goes to the history as undelivered.
TEST_F(ControllerTest, ResetAbandonsASessionWithoutTarget) {
  sink->set_focus(no_field());
  start();
  engine->update("lost ", "");
  ASSERT_TRUE(reaches(Phase::NoField));
  reset(c);
  EXPECT_EQ(engine->stops(), 1u);
  EXPECT_EQ(last()->phase, Phase::Idle);
  ASSERT_EQ(host->records().size(), 1u);
  // The record is trimmed, while the transcript checked further down keeps its trailing space.
  EXPECT_EQ(host->records()[0].text, "lost");
  EXPECT_TRUE(host->records()[0].undelivered);

  // The rest of that run is dropped whole, text included.
  sink->set_focus(kEditor);
  const std::size_t states = host->states().size();
  // These events belong to a run whose session number is out of date by now.
  engine->update("stale ", "x");
  engine->final_text("stale end");
  engine->close();
  // The run's thread holds a reference to the controller until it ends. A count of 1 leaves only
  // the test's own, so the late events have been dealt with before the checks that nothing
  // happened.
  ASSERT_TRUE(eventually([&] { return c.use_count() == 1; })) << "the run's thread did not end";
  EXPECT_EQ(host->states().size(), states);
  EXPECT_EQ(transcript(c).committed, "lost ");
  EXPECT_TRUE(sink->commits().empty());
  EXPECT_EQ(host->records().size(), 1u);
}

// The first typed word gave the session a target, so reset returns early: the session goes on and
// the engine is not stopped.
TEST_F(ControllerTest, ResetLeavesASessionWithTargetAlone) {
  sink->set_focus(kEditor);
  start();
  engine->update("typing ", "");
  ASSERT_TRUE(typed("ctx-1", "typing "));
  reset(c);
  EXPECT_TRUE(is_session_active(c));
  EXPECT_EQ(engine->stops(), 0u);
}

TEST_F(ControllerTest, StaleRunEventsDoNotReachTheNextRun) {
  sink->set_focus(kEditor);
  start();
  // Closing the pill during a session abandons the run without a stop request.
  sink->set_focus(no_field());
  // Text without a field leaves the session with no target, and closing the pill then ends it
  // while its thread still reads events.
  engine->update("first ", "");
  ASSERT_TRUE(reaches(Phase::NoField));
  close_pill(c);
  sink->set_focus(kEditor);
  start();
  // Sent to the first run while the second is active; none of it may show up in the second run's
  // transcript or field.
  engine->send_to(0, EngineEvent{EngineEvent::Update{"old ", ""}});
  engine->send_to(0, EngineEvent{EngineEvent::Final{"old"}});
  engine->close(0);
  engine->update("second ", "");
  ASSERT_TRUE(typed("ctx-1", "second "));
  ASSERT_TRUE(eventually([&] { return c.use_count() == 2; })) << "the old run's thread did not end";
  EXPECT_EQ(transcript(c).committed, "second ");
  EXPECT_EQ(sink->typed("ctx-1"), "second ");
}

// The first call publishes because nothing was published before; the repeated one finds the same
// status and transcript and sends neither.
TEST_F(ControllerTest, PublishesOnlyChanges) {
  sink->set_focus(kEditor);
  on_focus_changed(c);
  on_focus_changed(c);
  EXPECT_EQ(host->states().size(), 1u);
  EXPECT_EQ(host->transcripts().size(), 1u);
  // A readiness change of the sink reaches the pill through the same call.
  sink->set_describe("overlay-only (no input method)");
  on_focus_changed(c);
  on_focus_changed(c);
  // Only the sink's description changed, so a second state goes out while the transcript count
  // stays at one.
  ASSERT_EQ(host->states().size(), 2u);
  EXPECT_EQ(host->states()[1].sink, "overlay-only (no input method)");
  EXPECT_EQ(host->transcripts().size(), 1u);
}

// The engine reports loading from the start, but the status passes that on only while a session is
// active.
TEST_F(ControllerTest, LoadingIsAskedOnlyDuringASession) {
  engine->set_loading(true);
  EXPECT_FALSE(status(c).loading);
  sink->set_focus(kEditor);
  start();
  EXPECT_TRUE(status(c).loading);
  engine->set_loading(false);
  // The focus call is used here to cause a publish, which asks the engine again.
  on_focus_changed(c);
  EXPECT_FALSE(last()->loading);
}

TEST_F(ControllerTest, LevelsAreThrottled) {
  ControllerTimings t = fast_timings();
  t.level_interval = 150ms;
  rebuild(t);
  // Taken after the rebuild, so waiting from here is sure to outlast the gap that began when the
  // controller was created.
  const auto built = std::chrono::steady_clock::now();
  sink->set_focus(kEditor);
  start();
  const std::size_t states = host->states().size();
  auto level = [&](float v) { engine->send(EngineEvent{EngineEvent::Level{v}}); };

  level(0.1f);  // within the gap after construction
  // With a gap of 150 ms the wait lasts until 170 ms after construction: 0.1 came too early and is
  // dropped, 0.2 is sent, and 0.3 falls into the new gap. Dropped levels are not sent later, so
  // the list ends as 0.2 and 0.4.
  std::this_thread::sleep_until(built + t.level_interval + 20ms);
  level(0.2f);
  level(0.3f);  // right after a sent one
  ASSERT_TRUE(eventually([&] { return host->levels().size() == 1; }));
  const auto first_sent = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(first_sent + t.level_interval + 20ms);
  level(0.4f);
  ASSERT_TRUE(eventually([&] { return host->levels().size() == 2; }));
  EXPECT_THAT(host->levels(), ElementsAre(0.2f, 0.4f));
  EXPECT_EQ(host->states().size(), states) << "levels publish nothing";
}

TEST_F(ControllerTest, DefaultLevelGapIs33Milliseconds) {
  EXPECT_EQ(ControllerTimings{}.level_interval, 33ms);
  const ControllerTimings t;
  // Pins all eight defaults, not just the level gap. The matcher compares by position, so the
  // array and the expected values must keep the same order.
  const std::chrono::milliseconds all[] = {t.idle_after_done, t.idle_after_done_overlay, t.idle_after_error,
                                           t.note_hold,       t.ignored_voice_window,    t.saved_note_hold,
                                           t.poll,            t.level_interval};
  EXPECT_THAT(all, ElementsAre(0ms, 6000ms, 5000ms, 3000ms, 2500ms, 1000ms, 200ms, 33ms));
}

TEST_F(ControllerTest, IgnoredVoiceIndicatorGoesDarkByItself) {
  sink->set_focus(kEditor);
  start();
  engine->send(EngineEvent{EngineEvent::IgnoredVoice{3}});
  ASSERT_TRUE(published([](const status::Status& s) { return s.ignored_voice; }));
  // No further event is sent, so the change must be published by the controller itself once the
  // window has passed.
  ASSERT_TRUE(published([](const status::Status& s) { return !s.ignored_voice; }));
  EXPECT_TRUE(is_session_active(c));

  engine->send(EngineEvent{EngineEvent::IgnoredVoice{2}});
  engine->final_text("");
  ASSERT_TRUE(recorded());
  // The counts of one dictation add up: 3 and 2 give 5, even though the indicator had gone dark in
  // between.
  EXPECT_EQ(host->records()[0].ignored_count, 5u);
}

TEST_F(ControllerTest, OnlyAnotherVoiceShowsANote) {
  sink->set_focus(kEditor);
  start();
  // A count of 0 still marks that another voice was heard. With a final text of blanks only, that
  // is enough for the note.
  engine->send(EngineEvent{EngineEvent::IgnoredVoice{0}});
  engine->final_text("  ");
  ASSERT_TRUE(published([](const status::Status& s) { return s.note == "Not your voice, nothing typed"; }));
  EXPECT_EQ(last()->phase, Phase::Done);
  ASSERT_TRUE(reaches(Phase::Idle));
  EXPECT_FALSE(last()->note);
}

TEST_F(ControllerTest, EngineEndingWithoutFinalDeliversTheRest) {
  sink->set_focus(kEditor);
  start();
  // "Hello " is typed at once while "new " is held back. The closed channel releases it, and the
  // dictation is recorded as if a final text had come.
  engine->update("Hello new ", "");
  ASSERT_TRUE(typed("ctx-1", "Hello "));
  engine->close();
  ASSERT_TRUE(typed("ctx-1", "Hello new "));
  ASSERT_TRUE(recorded());
  EXPECT_EQ(host->records()[0].text, "Hello new");
  EXPECT_TRUE(reaches(Phase::Idle));
}

// A microphone failure mid-dictation may be followed by the session's own
// final text. Those words must not be typed behind the error's back, and the
// history must hold them: one record with all of the text.
TEST_F(ControllerTest, FinalAfterMicrophoneErrorIsKeptNotTyped) {
  sink->set_focus(kEditor);
  start();
  engine->update("Hello ", "there");
  ASSERT_TRUE(typed("ctx-1", "Hello "));
  engine->send(EngineEvent{EngineEvent::Error{"Microphone unavailable"}});
  ASSERT_TRUE(reaches(Phase::Error));
  // The error ends the session and asks the engine to stop, yet the run's thread keeps reading so
  // that later words are not lost.
  EXPECT_EQ(engine->stops(), 1u);
  EXPECT_FALSE(last()->session_active);
  // The tentative "there" was never committed, so it is dropped with the error.
  EXPECT_EQ(transcript(c).tentative, "");

  engine->update("more ", "");
  engine->final_text("words");
  engine->close();
  ASSERT_TRUE(recorded());
  // "more " and "words" join to the pending "more words", while the field still holds only "Hello
  // " and the record has all three parts.
  ASSERT_TRUE(published([](const status::Status& s) { return s.pending == "more words"; }));
  EXPECT_EQ(sink->typed("ctx-1"), "Hello ");
  const DictationRecord record = host->records()[0];
  EXPECT_EQ(record.text, "Hello more words");
  EXPECT_TRUE(record.undelivered);
  EXPECT_EQ(last()->error, "Microphone unavailable");
  EXPECT_EQ(last()->error_page, "diagnostics");
  // The error stays while text waits; the pill can still copy it.
  EXPECT_TRUE(stays([&] { return published_phase() == Phase::Error; }, 200ms));
  auto copied = copy_text(c);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, "more words");
  // Copying the waiting text must not add a second record.
  EXPECT_EQ(host->records().size(), 1u);
}

TEST_F(ControllerTest, ErrorWithoutFinalIsRecordedWhenTheRunEnds) {
  sink->set_focus(kEditor);
  start();
  engine->update("Partial ", "");
  ASSERT_TRUE(typed("ctx-1", "Partial "));
  engine->send(EngineEvent{EngineEvent::Error{"Speech recognition failed"}});
  ASSERT_TRUE(reaches(Phase::Error));
  // No final text follows, so the closed channel is what triggers the record.
  engine->close();
  ASSERT_TRUE(recorded());
  EXPECT_EQ(host->records()[0].text, "Partial");
  // Everything committed had been typed before the error, so nothing counts as undelivered.
  EXPECT_FALSE(host->records()[0].undelivered);
  EXPECT_TRUE(reaches(Phase::Idle)) << "nothing waits, so the error idles after its hold";
  EXPECT_EQ(host->records().size(), 1u);
}

TEST_F(ControllerTest, FinalAfterTheErrorPillWasDismissedIsRecordedOnly) {
  sink->set_focus(kEditor);
  start();
  engine->send(EngineEvent{EngineEvent::Error{"Microphone unavailable"}});
  ASSERT_TRUE(reaches(Phase::Error));
  // With the pill dismissed there is nowhere to offer late words, so they go to the history and
  // are not left pending.
  close_pill(c);
  ASSERT_EQ(last()->phase, Phase::Idle);
  engine->final_text("late words");
  ASSERT_TRUE(recorded());
  EXPECT_EQ(host->records()[0].text, "late words");
  EXPECT_TRUE(host->records()[0].undelivered);
  EXPECT_TRUE(sink->commits().empty());
  EXPECT_TRUE(published([](const status::Status& s) { return s.pending.empty(); }));
  EXPECT_EQ(last()->phase, Phase::Idle);

  // Nothing is carried into the next dictation.
  engine->close();
  start();
  engine->update("fresh ", "");
  // The comparison covers the field's whole text, so any carried "late words" would show up here.
  ASSERT_TRUE(typed("ctx-1", "fresh "));
}

}  // namespace
}  // namespace controller::testing
