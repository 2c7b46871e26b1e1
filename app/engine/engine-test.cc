// The engine without sessions that run: the level formula, the model state
// for requests that start no load, and the threads a session cannot start.
#include "app/engine/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <variant>

#include "app/engine/test-support.h"
#include "tests/support/test-audio.h"

namespace {

using namespace engine_testing;

TEST(InputLevel, Formula) {
  struct Case {
    float rms;
    float level;
  };
  const Case cases[] = {
      {0.0f, 0.0f},
      {0.00001f, 0.0f},                     // the floor itself
      {std::pow(10.0f, -50.0f / 20), 0.0f},  // -50 dBFS
      {0.001f, 0.0f},                        // -60 dBFS clamps
      {0.01f, 0.25f},                        // -40 dBFS
      {0.1f, 0.75f},                         // -20 dBFS
      {std::pow(10.0f, -10.0f / 20), 1.0f},  // -10 dBFS
      {1.0f, 1.0f},
      {4.0f, 1.0f},
  };
  // A tolerance is needed because the powers and the logarithm round in floating point.
  for (const Case& c : cases) EXPECT_NEAR(engine::input_level(c.rms), c.level, 1e-5) << "rms " << c.rms;
}

TEST(EngineModelState, RequestsThatStartNoLoad) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> installed;
    const char* id;
  };
  const Case cases[] = {
      {"nothing installed", {}, kV2},
      // The same message stands when only the voice-activity model is missing.
      {"voice-activity model missing", {kV2}, kV2},
      {"speech model missing", {kVad}, kV3},
      {"not in the catalogue", {kV2, kVad}, "whisper-tiny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own models directory, loader and engine, so a failure noted for one id
    // cannot leak into the next row.
    ModelsDir models(c.installed);
    GatedLoader gate;
    engine::Engine e = engine::create(models.path(), gate.loader());
    EXPECT_EQ(engine::describe_loading(e), "not loaded");
    EXPECT_EQ(engine::current_model(e).error(), "no speech model chosen");

    engine::ensure_model_loaded(e, c.id);
    const std::string message = fmt::format("Speech model {} is not downloaded. Open Settings → Speech.", c.id);
    // Read straight after the request, without waiting: the refusal must be settled inside
    // ensure_model_loaded, not later on a loader thread.
    EXPECT_EQ(engine::describe_loading(e), fmt::format("{}: {}", c.id, message));
    auto model = engine::current_model(e);
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error(), message);
    // The message alone would not prove that no load was tried; the empty call list shows that the
    // loader was not reached.
    EXPECT_TRUE(gate.calls().empty());
    EXPECT_FALSE(engine::is_loading(e));
  }
}

TEST(EngineModelState, TestAudioIsReadAtCreation) {
  ModelsDir models;
  {
    testing_support::ScopedEnv env("QUORVANE_TEST_AUDIO", nullptr);
    EXPECT_FALSE(engine::test_audio(engine::create(models.path())).has_value());
  }
  testing_support::ScopedEnv env("QUORVANE_TEST_AUDIO", "/no/such/dictation.wav");
  // The capture must exist before the engine is configured, or the line logged there would be
  // missed.
  LogLines log(std::string(engine::kLogTarget));
  engine::Engine e = engine::configure_test_audio(models.path());
  // The file does not exist, yet its path is kept: configuring the engine does not check that the
  // file can be opened.
  EXPECT_EQ(engine::test_audio(e), fs::path("/no/such/dictation.wav"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "QUORVANE_TEST_AUDIO: using /no/such/dictation.wav instead of the microphone"});
  // Whatever device is asked for.
  const auto source = engine::audio_source(e, "USB mic");
  const auto* wav = std::get_if<core::audio::AudioSource::Wav>(&source.value);
  // get_if gives null when the source holds another alternative, such as a microphone; ASSERT ends
  // the test before the pointer is read.
  ASSERT_NE(wav, nullptr);
  EXPECT_EQ(wav->paths, std::vector<fs::path>{"/no/such/dictation.wav"});
  EXPECT_EQ(wav->speed, 1.0f);
  EXPECT_EQ(wav->gap_ms, 0u);
}

TEST(EngineModelState, StopWithoutRunDoesNothing) {
  ModelsDir models;
  engine::Engine e = engine::create(models.path());
  engine::stop(e);
  // The second call shows that stop may be repeated, and that the first left nothing behind that
  // would trip it.
  engine::stop(e);
  EXPECT_TRUE(engine_idle(e, std::chrono::milliseconds(100)));
  EXPECT_EQ(engine::last_session_summary(e), std::nullopt);
  EXPECT_EQ(engine::speech_engine(e)->name(), "quorvane-core");
}

// A session thread that cannot start: the system's text comes back and the
// engine keeps no run.
TEST(EngineDeathTest, RefusedSessionThread) {
  ModelsDir models({});
  engine::Engine e = engine::create(models.path());
  // EXPECT_EXIT runs the statement in a child process, so the refusal of threads does not reach
  // the tests that follow. The child has to leave through exit, since a statement that returns
  // counts as a failure, and its stderr is matched against the pattern.
  EXPECT_EXIT(with_threads_refused([&] {
                auto started = engine::start(e, {kV2, "", "", std::nullopt, true});
                std::fprintf(stderr, "refused: %s\n", started.ok() ? "no" : started.error().message.c_str());
                // Success is turned round here: the child exits with 0 only when the start was
                // refused.
                std::exit(started.ok() ? 1 : 0);
              }),
              ::testing::ExitedWithCode(0), "refused: Could not start a thread: Resource temporarily unavailable");
}

// A dictation whose audio thread cannot start: the pill blames the thread,
// not the microphone, which is fine.
TEST(EngineDeathTest, RefusedAudioThread) {
  ModelsDir models({});
  testing_support::TempDir dir;
  testing_support::write_wav(dir / "dictation.wav", testing_support::silence(0.5));
  // The variable has to be set before configure_test_audio reads it. The recording stands in for
  // the microphone, so the test needs no sound device.
  testing_support::ScopedEnv env("QUORVANE_TEST_AUDIO", (dir / "dictation.wav").c_str());
  engine::Engine e = engine::configure_test_audio(models.path());
  EXPECT_EXIT(with_threads_refused(
                  [&] {
                    // Room for the session's thread alone.
                    auto started = engine::start(e, {kV2, "", "", std::nullopt, true});
                    // A refusal already at the session's own thread exits with 1 and its own text,
                    // so it cannot pass for the audio thread's failure.
                    if (!started.ok()) {
                      std::fprintf(stderr, "session refused: %s\n", started.error().message.c_str());
                      std::exit(1);
                    }
                    std::string errors;
                    // Reads until recv gives nothing more, so the child ends only if the session
                    // closes its event stream after the failure.
                    while (auto event = started.value().recv()) {
                      if (const auto* error = std::get_if<controller::EngineEvent::Error>(&event->value)) {
                        // Every error is joined into one line. The expected text starts right
                        // after "errors: " and ends with the line break, so an additional error
                        // before or after it, such as one about the speech model that is not
                        // installed, would fail the match.
                        errors += (errors.empty() ? "" : ", ") + error->message;
                      }
                    }
                    std::fprintf(stderr, "errors: %s\n", errors.c_str());
                    std::exit(0);
                  },
                  1),
              ::testing::ExitedWithCode(0), "errors: Could not start a thread for the microphone\n");
}

}  // namespace
