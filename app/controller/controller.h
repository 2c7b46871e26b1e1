#pragma once
// The one dictation controller: runs each dictation from start to finish,
// decides when text is typed, paused or kept for the pill, and publishes the
// status the pill shows. All of its state sits behind one mutex; it reaches
// the engine, the sink and the application only through their interfaces.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/controller/controller-host.h"
#include "app/controller/speech-engine.h"
#include "app/controller/status.h"
#include "app/controller/text-sink.h"
#include "core/result.h"

namespace controller {

struct Shared;
// Shared by every caller; timers and workers hold it only weakly.
using Controller = std::shared_ptr<Shared>;

using VoidResult = core::Result<void, std::string>;

// Builds the controller, idle; every handle to it shares one state.
Controller create(std::shared_ptr<SpeechEngine> engine, std::shared_ptr<TextSink> sink,
                  std::shared_ptr<ControllerHost> host, ControllerTimings timings = {});

// Starting, stopping, the microphone test.
VoidResult start_dictation(const Controller& c, SessionRequest request, bool write_like_me);
// A dictation into the program's own practice field (the onboarding's), which
// shows the words itself: it ends like one typed into a field.
VoidResult start_practice_dictation(const Controller& c, SessionRequest request);
void stop_dictation(const Controller& c);
// Puts waiting text here when the status offers it, else starts or stops.
VoidResult toggle(const Controller& c, SessionRequest request, bool write_like_me);
VoidResult mic_test(const Controller& c, bool on, SessionRequest request);
// Records what is left and returns to idle (onboarding completed).
void reset(const Controller& c);

status::Status status(const Controller& c);
status::Transcript transcript(const Controller& c);
bool is_session_active(const Controller& c);

// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t wall_clock_ms();
// A session runs and no stop was requested for it.
bool is_dictating(const Controller& c);

// Delivery and focus.
// The change callback of the sink and the engine: resumes a paused delivery.
void on_focus_changed(const Controller& c);
// Types the waiting text into the focused field, making it the target.
DeliveryOutcome put_here(const Controller& c);
// Copies the waiting text (else the dictation's text); the copied text or an error.
core::Result<std::string, std::string> copy_text(const Controller& c);
// Types a given text into the focused field without touching the dictation.
DeliveryOutcome paste_text(const Controller& c, const std::string& text);
// The text a finished dictation could not type and holds for the pill, as
// "Copy" would copy it; none while a session runs or when nothing waits.
std::optional<std::string> held_text(const Controller& c);
// Follows the focus for 600 ms after a shortcut press; returns at once.
void spawn_shortcut_focus_watch(const Controller& c);

// The pill.
// The pill's close button; the phase it found.
status::Phase close_pill(const Controller& c);
// Types the text as spoken instead of waiting for the rewrite; false when none runs.
bool type_as_said(const Controller& c);
// Shows a note on an idle or done pill for the note hold.
void show_note(const Controller& c, const std::string& text);
// Shows a failure of the application's own on an idle or done pill as the
// pill shows errors, for the error hold.
void show_failure(const Controller& c, const std::string& text);

// At quit: stops a running dictation and gives its last words up to `wait`
// to arrive, then records whatever is unrecorded (live or held text) and ends
// the run, so nothing is typed afterwards.
void finish_for_quit(const Controller& c, std::chrono::milliseconds wait);

// The objects the controller was built with (the diagnostics report reads them).
const std::shared_ptr<SpeechEngine>& speech_engine(const Controller& c);
const std::shared_ptr<TextSink>& text_sink(const Controller& c);

}  // namespace controller
