// Sessions of the real engine over QUORVANE_TEST_AUDIO WAV files played in real
// time, with the generated models: dictation events, the stop during the
// start hand-over, the finishing wait, a model switched in at the next
// utterance, the microphone test, file transcription, and the real controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "app/controller/controller.h"
#include "app/engine/engine.h"
#include "app/engine/test-support.h"
#include "core/resample.h"
#include "core/speaker-enrollment.h"
#include "core/wav.h"
#include "tests/support/allocation-count.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-models.h"

namespace {

using namespace engine_testing;
using namespace std::chrono_literals;
using controller::EngineEvent;
using controller::SessionRequest;
using testing_support::ToneBurst;
using Clock = std::chrono::steady_clock;

SessionRequest dictation(const char* model = kV2, std::string word_fixes = "") {
  return SessionRequest{model, std::move(word_fixes), "", std::nullopt, true};
}
SessionRequest mic_test() { return SessionRequest{kV2, "", "", std::nullopt, false}; }

std::vector<float> padded(std::vector<float> samples, double secs) {
  samples.resize(std::max(samples.size(), static_cast<std::size_t>(secs * 16000)), 0.0f);
  return samples;
}

std::vector<float> hum(double secs, float amplitude = 0.3f) {
  return testing_support::tone(testing_support::find_tone_word("hello")->frequency_hz, secs, amplitude);
}

// A WAV file that the engine created in its scope plays in place of the microphone.
class EngineSession : public ::testing::Test {
 protected:
  engine::Engine make_engine(const std::vector<float>& audio, engine::Loader loader = core::asr::load_model) {
    testing_support::write_wav(wav_, audio);
    testing_support::ScopedEnv env("QUORVANE_TEST_AUDIO", wav_.c_str());
    return engine::create(models_.path(), std::move(loader));
  }
  // The model is ready before the dictation starts.
  engine::Engine loaded_engine(const std::vector<float>& audio) {
    engine::Engine e = make_engine(audio);
    engine::ensure_model_loaded(e, kV2);
    EXPECT_TRUE(engine::current_model(e).ok());
    return e;
  }
  // Every engine of the test is gone once its threads have ended.
  void TearDown() override {
    for (const auto& e : engines_) {
      EXPECT_TRUE(eventually([&] { return e.expired(); }, 10s)) << "an engine thread is still running";
    }
  }
  std::unique_ptr<Events> start(const engine::Engine& e, SessionRequest request) {
    engines_.push_back(e);
    auto receiver = engine::start(e, std::move(request));
    if (!receiver.ok()) {
      ADD_FAILURE() << receiver.error().message;
      return nullptr;
    }
    return std::make_unique<Events>(std::move(receiver).value());
  }

  testing_support::TempDir tmp_;
  fs::path wav_ = tmp_ / "dictation.wav";
  ModelsDir models_{kV2, kV3, kVad};
  LogLines log_{std::string(engine::kLogTarget)};
  std::vector<std::weak_ptr<engine::Shared>> engines_;
};

TEST_F(EngineSession, TestAudioGivesUpdatesAndAFinal) {
  const auto words = testing_support::tone_words({"hello", "world", "one", "two"});
  engine::Engine e = loaded_engine(padded(words.samples, 6.0));
  auto events = start(e, dictation());
  ASSERT_TRUE(events);
  ASSERT_TRUE(eventually([&] { return events->any_words(); }, 5s));
  engine::stop(e);
  engine::stop(e);  // a second stop finds no run
  ASSERT_TRUE(events->wait_closed());

  EXPECT_EQ(events->text(), "Hello world one two");
  EXPECT_TRUE(events->ends_with_final());
  EXPECT_TRUE(events->errors().empty());
  const auto levels = events->all<EngineEvent::Level>();
  ASSERT_FALSE(levels.empty());
  EXPECT_TRUE(std::all_of(levels.begin(), levels.end(), [](auto l) { return l.value >= 0 && l.value <= 1; }));
  EXPECT_TRUE(std::any_of(levels.begin(), levels.end(), [](auto l) { return l.value > 0.5f; }));

  ASSERT_TRUE(engine_idle(e));
  EXPECT_EQ(log_.count(fmt::format("speech session started (wav {} (6.0 s, speed 1))", wav_.string())), 1u);
  EXPECT_EQ(log_.count_prefix("session stats: "), 1u);
  const auto summary = engine::last_session_summary(e);
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(std::regex_match(*summary, std::regex(R"(\d+\.\d s audio, RTF \d+\.\d\d, stop to final \d+\.\d\d s)")))
      << *summary;
}

// The stop comes before the session exists: capture goes on until the model is
// there, what was captured is recognised, and the session ends by itself
// without a statistics line.
TEST_F(EngineSession, StopWhileTheModelLoads) {
  GatedLoader gate;
  gate.hold(kV2);
  const auto words = testing_support::tone_words({"hello", "world"});
  engine::Engine e = make_engine(padded(words.samples, 8.0), gate.loader());
  std::atomic<int> heard{0};
  engine::set_listener(e, [&] { ++heard; });

  auto events = start(e, dictation());
  ASSERT_TRUE(events);
  ASSERT_TRUE(eventually([&] { return engine::is_loading(e); }));
  EXPECT_EQ(heard.load(), 1);
  std::this_thread::sleep_for(2s);  // both words are spoken meanwhile
  engine::stop(e);
  EXPECT_TRUE(stays([&] { return engine::is_loading(e) && !events->closed(); }, 300ms));

  gate.release(kV2);
  ASSERT_TRUE(events->wait_closed());
  EXPECT_EQ(events->text(), "Hello world");
  EXPECT_TRUE(events->ends_with_final());
  EXPECT_FALSE(engine::is_loading(e));
  EXPECT_EQ(heard.load(), 3);  // loading raised, the load ended, loading cleared
  ASSERT_TRUE(engine_idle(e));
  EXPECT_EQ(log_.count_prefix("session stats: "), 0u);
  EXPECT_EQ(engine::last_session_summary(e), std::nullopt);
}

// After a stop the session goes on while the user still speaks, but never for
// more than 1.5 s; otherwise it is stopped after 300 ms. Each stop comes when
// the engine has heard its audio up to that point, however late a loaded
// machine started playing it: a level for each 60 ms (three 20 ms chunks
// reach the 50 ms interval).
TEST_F(EngineSession, FinishingWait) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    std::chrono::milliseconds stop_at;  // of audio heard
    double least, most;  // seconds from the stop to the Final event
  };
  std::vector<float> speaking = testing_support::silence(0.3);
  testing_support::append(speaking, hum(9.0));
  std::vector<float> ends_soon = testing_support::silence(0.3);
  testing_support::append(ends_soon, hum(2.2));  // speech ends 0.5 s after the stop
  std::vector<float> quiet = testing_support::silence(0.3);
  testing_support::append(quiet, hum(0.6));
  const Case cases[] = {
      {"speaking throughout", padded(speaking, 10.0), 2000ms, 1.5, 2.1},
      // The detector reports the end after 600 ms of silence.
      {"speech ends during the wait", padded(ends_soon, 10.0), 2000ms, 1.0, 1.45},
      {"silent at the stop", padded(quiet, 10.0), 2500ms, 0.3, 0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Engine e = loaded_engine(c.audio);
    auto events = start(e, dictation());
    ASSERT_TRUE(events);
    const std::size_t levels_heard = c.stop_at / 60ms;
    ASSERT_TRUE(eventually([&] { return events->all<EngineEvent::Level>().size() >= levels_heard; }, 30s));
    const auto stopped = Clock::now();
    engine::stop(e);
    ASSERT_TRUE(events->wait_closed());
    const auto final_at = events->first_at<EngineEvent::Final>();
    ASSERT_TRUE(final_at.has_value());
    const double waited = secs_between(stopped, *final_at);
    EXPECT_GE(waited, c.least);
    EXPECT_LE(waited, c.most);
    ASSERT_TRUE(engine_idle(e));
  }
}

// A model that finishes loading during a dictation is used from the next
// utterance on: the v3 test model hears "earth" where v2 hears "world".
TEST_F(EngineSession, ModelLoadedDuringADictationTakesOverAtTheNextUtterance) {
  const std::vector<ToneBurst> bursts = {{"hello"}, {"world", 4, 20}, {"hello"}, {"world"}};
  const auto words = testing_support::tone_words(bursts, 4, 20);
  engine::Engine e = loaded_engine(words.samples);
  auto events = start(e, dictation());
  ASSERT_TRUE(events);
  ASSERT_TRUE(eventually([&] { return events->any_words(); }, 5s));
  engine::ensure_model_loaded(e, kV3);
  ASSERT_TRUE(eventually([&] {
    return log_.count("speech model switched for the running session (from the next utterance)") == 1;
  }));
  // The file ends and so does the session.
  ASSERT_TRUE(events->wait_closed());
  EXPECT_EQ(events->text(), "Hello world hello earth");
  engine::stop(e);
}

TEST_F(EngineSession, MicrophoneTestLevels) {
  // rms 0.2 / sqrt(2): -17.0 dBFS, level 0.825.
  engine::Engine e = make_engine(padded(hum(6.0, 0.2f), 6.0));
  auto meter = start(e, mic_test());
  ASSERT_TRUE(meter);
  ASSERT_TRUE(eventually([&] { return meter->all<EngineEvent::Level>().size() >= 10; }));
  auto levels = meter->all<EngineEvent::Level>();
  std::sort(levels.begin(), levels.end(), [](auto a, auto b) { return a.value < b.value; });
  EXPECT_NEAR(levels[levels.size() / 2].value, engine::input_level(0.2f / std::sqrt(2.0f)), 0.005);
  EXPECT_TRUE(meter->all<EngineEvent::Update>().empty());

  // A dictation replaces the test, which lets the file go at once (it looks
  // every 100 ms): long before the file's 6 s end, however busy the machine.
  const auto started = Clock::now();
  auto dictating = start(e, dictation());
  ASSERT_TRUE(dictating);
  ASSERT_TRUE(meter->wait_closed(10s));
  EXPECT_LT(secs_between(started, Clock::now()), 3.0);
  engine::stop(e);
  ASSERT_TRUE(dictating->wait_closed());
  EXPECT_TRUE(dictating->ends_with_final());
}

TEST_F(EngineSession, MissingTestAudio) {
  testing_support::ScopedEnv env("QUORVANE_TEST_AUDIO", (tmp_ / "missing.wav").c_str());
  engine::Engine e = engine::create(models_.path());
  engines_.push_back(e);

  auto meter = engine::start(e, mic_test());
  ASSERT_FALSE(meter.ok());
  EXPECT_EQ(meter.error().message, core::audio::read_wav_file(tmp_ / "missing.wav").error().message());

  auto events = start(e, dictation());
  ASSERT_TRUE(events);
  ASSERT_TRUE(events->wait_closed());
  EXPECT_EQ(events->errors(), std::vector<std::string>{"Microphone unavailable"});
  EXPECT_EQ(log_.count_prefix("could not start the microphone: "), 1u);
}

TEST_F(EngineSession, NoModelForTheDictation) {
  struct Case {
    const char* model;
    const char* error;
  };
  const Case cases[] = {
      {"parakeet-tdt-0.6b-v3-int8-missing", "No speech model yet"},
      {kV3, "Speech model did not load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    engine::Engine e = make_engine(padded({}, 3.0), [](const fs::path&, std::string_view id, int) {
      return core::CoreResult<core::asr::LoadedModel>(core::err(core::CoreError::load_failed(std::string(id))));
    });
    auto events = start(e, dictation(c.model));
    ASSERT_TRUE(events);
    ASSERT_TRUE(events->wait_closed());
    EXPECT_EQ(events->errors(), std::vector<std::string>{c.error});
    EXPECT_FALSE(engine::is_loading(e));
  }
}

TEST_F(EngineSession, TranscribeFile) {
  engine::Engine e = make_engine({});
  engines_.push_back(e);
  const fs::path spoken = tmp_ / "spoken.wav";
  testing_support::write_wav(spoken, testing_support::tone_words({"hello", "um,", "cloud", "code", "test."}).samples);
  testing_support::write_file(tmp_ / "not-a.wav", "RIFF");
  const fs::path missing = tmp_ / "missing.wav";

  struct Case {
    const char* name;
    const char* model;
    fs::path path;
    std::string fixes;
    core::Result<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"fillers out, fixes in", kV2, spoken, "cloud code => Claude Code", std::string("hello Claude Code test.")},
      {"no fixes", kV2, spoken, "", std::string("hello cloud code test.")},
      {"model not installed", "parakeet-tdt-0.6b-v9", spoken, "",
       core::err(std::string("Speech model parakeet-tdt-0.6b-v9 is not downloaded. Open Settings → Speech."))},
      {"missing file", kV2, missing, "",
       core::err(fmt::format("{}: {}", missing.string(), core::audio::read_wav_file(missing).error().message()))},
      {"not a WAV file", kV2, tmp_ / "not-a.wav", "",
       core::err(fmt::format("{}: {}", (tmp_ / "not-a.wav").string(),
                             core::audio::read_wav_file(tmp_ / "not-a.wav").error().message()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = engine::transcribe_file(e, c.model, c.path, c.fixes);
    ASSERT_EQ(result.ok(), c.expected.ok()) << (result.ok() ? *result : result.error());
    if (result.ok()) {
      EXPECT_EQ(*result, *c.expected);
    } else {
      EXPECT_EQ(result.error(), c.expected.error());
    }
  }
  // Whole-file transcription never raises the waiting flag the pill shows.
  EXPECT_FALSE(engine::is_loading(e));
}

// Half an hour at 1 kHz in 8 bits (1.8 MB, the most samples a byte of the
// file can become), a word every 10 s, is read, resampled and recognised a
// piece at a time: every word is heard, and the heap never holds more than a
// small part of its 115 MB of 16 kHz samples.
TEST_F(EngineSession, LongFileIsTranscribedInBoundedMemory) {
  engine::Engine e = make_engine({});
  engines_.push_back(e);
  const fs::path spoken = tmp_ / "spoken.wav";
  testing_support::write_wav(spoken, testing_support::tone_words({"hello", "world"}).samples);
  auto warm = engine::transcribe_file(e, kV2, spoken, "");
  ASSERT_TRUE(warm.ok()) << warm.error();

  // 1 kHz carries "hello" (335 Hz).
  constexpr int kRate = 1000, kSecs = 30 * 60, kPeriod = 10;
  const fs::path lecture = tmp_ / "lecture.wav";
  const std::vector<float> hello = core::audio::resample_buffer(
      testing_support::tone_words({"hello"}).samples, testing_support::kTestSampleRate, kRate);
  testing_support::write_bursts_wav(
      lecture, {kRate, 1, testing_support::WavFormat::Pcm8,
                testing_support::wav_header(kRate, 1, testing_support::WavFormat::Pcm8, 0).size() + kSecs * kRate,
                hello, kPeriod});
  testing_support::AllocationWatch watch;
  auto text = engine::transcribe_file(e, kV2, lecture, "");
  ASSERT_TRUE(text.ok()) << text.error();
  std::printf("heap peak %.1f MiB\n", static_cast<double>(watch.peak()) / (1 << 20));
  std::string expected;
  for (int word = 0; word < kSecs / kPeriod; ++word) expected += word ? " hello" : "Hello";
  EXPECT_EQ(*text, expected);
  EXPECT_LT(watch.peak(), std::uint64_t{32} << 20);
}

// A second file asked for while one is being transcribed is refused at once,
// before it loads or reads anything; the first goes on, and the next one
// after it runs.
TEST_F(EngineSession, TranscribesOneFileAtATime) {
  GatedLoader gate;
  gate.hold(kV2);
  engine::Engine e = make_engine({}, gate.loader());
  engines_.push_back(e);
  const fs::path spoken = tmp_ / "spoken.wav";
  testing_support::write_wav(spoken, testing_support::tone_words({"hello", "world"}).samples);
  auto first = std::async(std::launch::async, [&] { return engine::transcribe_file(e, kV2, spoken, ""); });
  ASSERT_TRUE(eventually([&] { return gate.waiting(kV2); })) << "the first file never asked for its model";
  auto second = std::async(std::launch::async, [&] { return engine::transcribe_file(e, kV2, tmp_ / "missing.wav", ""); });
  bool answered = second.wait_for(10s) == std::future_status::ready;
  gate.release(kV2);
  ASSERT_TRUE(answered) << "the second file waited for the first";
  auto refused = second.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), engine::kTranscribingAlready);
  auto done = first.get();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, "hello world");
  auto next = engine::transcribe_file(e, kV2, spoken, "");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(gate.calls(), std::vector<std::string>{kV2});
}

// A voice: a hum throughout, and tone-burst words over it that the recogniser
// hears. The speaker model tells the hums apart; the words lie outside its band.
std::vector<float> voice_saying(double hum_hz, std::initializer_list<std::string_view> words) {
  std::vector<ToneBurst> bursts;
  for (auto w : words) bursts.push_back({w, 4, 3});
  std::vector<float> said = testing_support::tone_words(bursts, 4, 4).samples;
  std::vector<float> hum = testing_support::tone(hum_hz, static_cast<double>(said.size()) / 16000, 0.1f);
  // Faded in and out over 0.3 s, so that its edges sound like no word.
  const std::size_t ramp = 4800;
  for (std::size_t i = 0; i < ramp; ++i) {
    const float g = 0.5f - 0.5f * std::cos(3.14159265f * static_cast<float>(i) / static_cast<float>(ramp));
    hum[i] *= g;
    hum[hum.size() - 1 - i] *= g;
  }
  for (std::size_t i = 0; i < said.size(); ++i) said[i] += hum[i];
  std::vector<float> out = testing_support::silence(0.5);
  testing_support::append(out, said);
  return padded(out, static_cast<double>(out.size()) / 16000 + 3.0);
}

TEST_F(EngineSession, OnlyMyVoice) {
  models_.add(kSpeaker);
  engine::Engine probe = engine::create(models_.path());
  auto extractor = engine::speaker_extractor(probe);
  ASSERT_TRUE(extractor.ok()) << extractor.error();
  auto profile = core::speaker::compute_profile(**extractor, testing_support::tone(100, 10.0, 0.2f));
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  const fs::path mine = tmp_ / "mine.json";
  testing_support::write_file(mine, core::speaker::serialize_profile(*profile));
  core::speaker::SpeakerProfile foreign = *profile;
  foreign.model_id = "speaker-ecapa";
  const fs::path other_model = tmp_ / "other-model.json";
  testing_support::write_file(other_model, core::speaker::serialize_profile(foreign));

  struct Case {
    const char* name;
    std::optional<fs::path> fingerprint;
    double hum_hz;
    const char* text;
    bool gated;        // the summary reports the speaker check
    const char* warning;  // the start of the log line when the check is off
  };
  const Case cases[] = {
      {"the user speaks", mine, 100, "Two three two three two three", true, nullptr},
      {"another voice", mine, 650, "", true, nullptr},
      {"no fingerprint file", tmp_ / "none.json", 650, "Two three two three two three", false,
       "only my voice: no fingerprint ("},
      {"fingerprint of another speaker model", other_model, 650, "Two three two three two three", false,
       "only my voice: voice fingerprint was made with speaker-ecapa, not speaker-campplus-zh-en; record it again; "
       "keeping every voice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Engine e = loaded_engine(voice_saying(c.hum_hz, {"two", "three", "two", "three", "two", "three"}));
    SessionRequest request = dictation();
    request.fingerprint = c.fingerprint;
    auto events = start(e, request);
    ASSERT_TRUE(events);
    std::this_thread::sleep_for(5s);
    engine::stop(e);
    ASSERT_TRUE(events->wait_closed());
    EXPECT_EQ(events->text(), c.text);
    ASSERT_TRUE(engine_idle(e));
    const std::string summary = engine::last_session_summary(e).value_or("");
    EXPECT_EQ(summary.find(", only my voice: ") != std::string::npos, c.gated) << summary;
    if (c.warning) {
      EXPECT_EQ(log_.count_prefix(c.warning), 1u);
    }
    if (c.gated && !*c.text) {
      EXPECT_FALSE(events->all<EngineEvent::IgnoredVoice>().empty());
      EXPECT_GE(log_.count_prefix("only my voice: ignored ") + log_.count_prefix("only my voice: dropped "), 1u);
    }
  }
}

// The real engine drives the real controller to a finished dictation.
TEST_F(EngineSession, DrivesTheControllerToAFinishedDictation) {
  const auto words = testing_support::tone_words({"hello", "world", "one", "two"});
  engine::Engine e = make_engine(padded(words.samples, 8.0));
  engines_.push_back(e);
  auto sink = std::make_shared<controller::fakes::FakeSink>();
  sink->set_focus({"ctx-1", "gedit", 0, true});
  auto host = std::make_shared<controller::fakes::FakeHost>();
  {
    controller::Controller c = controller::create(engine::speech_engine(e), sink, host);
    engine::set_listener(e, [weak = std::weak_ptr<controller::Shared>(c)] {
      if (auto c = weak.lock()) controller::on_focus_changed(c);
    });
    ASSERT_TRUE(controller::start_dictation(c, dictation(kV2, "one two => three"), false).ok());
    ASSERT_TRUE(eventually([&] { return sink->typed("ctx-1").starts_with("Hello"); }, 6s)) << sink->typed("ctx-1");
    controller::stop_dictation(c);
    ASSERT_TRUE(eventually([&] { return host->records().size() == 1; }, 6s));

    const controller::DictationRecord record = host->records().front();
    EXPECT_EQ(record.text, "Hello world three");
    EXPECT_EQ(sink->typed("ctx-1"), "Hello world three");
    EXPECT_FALSE(record.undelivered);
    EXPECT_EQ(record.target_client, "gedit");
    EXPECT_GT(record.duration_ms, 0u);
    const auto status = host->last_state();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->speech, "quorvane-core");
    engine::set_listener(e, {});
    ASSERT_TRUE(eventually([&] { return !controller::is_session_active(c); }));
  }
}

}  // namespace
