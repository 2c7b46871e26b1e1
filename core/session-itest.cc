// The recognition session end to end through `start`: WAV sources, the
// generated transducer and energy voice detector, and the real Silero model
// with espeak-ng speech for onset and offset timing; and a long dictation
// driven through the session's state with the same models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/asr.h"
#include "core/audio.h"
#include "core/session-state.h"
#include "core/session.h"
#include "tests/support/long-dictation.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-models.h"
#include "tests/support/test-support.h"

namespace core::session {
namespace {

namespace fs = std::filesystem;
using testing_support::ToneBurst;

constexpr const char* kSpeech = "parakeet-tdt-0.6b-v2-int8";

asr::LoadedModel load() {
  auto result = asr::load_model(testing_support::test_models_dir(), kSpeech, 1);
  if (!result) testing_support::skip("the test models do not load: " + result.error().message());
  return std::move(result).value();
}

const asr::LoadedModel& model() {
  static const asr::LoadedModel loaded = load();
  return loaded;
}

std::vector<float> tone_of(std::string_view word, double secs) {
  return testing_support::tone(testing_support::find_tone_word(word)->frequency_hz, secs);
}

// Audio as a WAV file, fed at `speed` (0: as fast as the session reads).
audio::AudioHandle wav_source(const std::vector<float>& samples, float speed = 0) {
  static testing_support::TempDir dir;
  static int count = 0;
  const fs::path path = dir / ("audio-" + std::to_string(count++) + ".wav");
  testing_support::write_wav(path, samples);
  auto handle = audio::start_source(audio::AudioSource::Wav{{path}, speed, 0});
  EXPECT_TRUE(handle.ok());
  return std::move(handle).value();
}

SessionHandle start_session(audio::AudioHandle source, SessionConfig config = {}, SessionHooks hooks = {},
                            const asr::LoadedModel& with = model()) {
  auto handle = start(with, std::move(source), std::move(config), std::move(hooks));
  if (!handle) ADD_FAILURE() << handle.error().message();
  return std::move(handle).value();
}

struct SessionRun {
  std::vector<SessionEvent> events;
  std::string text;
  SessionStats stats;

  std::vector<SessionEvent::Text> texts() const {
    std::vector<SessionEvent::Text> out;
    for (const auto& e : events) {
      if (const auto* t = e.as<SessionEvent::Text>()) out.push_back(*t);
    }
    return out;
  }
  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.is<T>() ? 1 : 0;
    return n;
  }
  std::string committed() const {
    std::string out;
    for (const auto& t : texts()) out += t.committed;
    return out;
  }
  // The Final event's text; it must be the last event.
  std::string final_text() const {
    EXPECT_EQ(count<SessionEvent::Final>(), 1u);
    if (events.empty() || !events.back().is<SessionEvent::Final>()) {
      ADD_FAILURE() << "the last event is not Final";
      return {};
    }
    return events.back().as<SessionEvent::Final>()->text;
  }
};

std::vector<SessionEvent> drain(SessionHandle& handle) {
  std::vector<SessionEvent> events;
  while (auto e = handle.events.recv()) events.push_back(std::move(*e));
  return events;
}

// Runs a whole WAV through a session at full speed.
SessionRun run_to_end(const std::vector<float>& samples, SessionConfig config = {}) {
  SessionHandle handle = start_session(wav_source(samples), std::move(config));
  SessionRun run;
  run.text = join(handle);
  run.events = drain(handle);
  run.stats = stats(handle);
  return run;
}

// The words joined as the session types them: a capital on the first one.
std::string typed(const testing_support::ToneAudio& audio) {
  std::string out;
  for (const auto& w : audio.words) out += (out.empty() ? "" : " ") + w.text;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::vector<ToneBurst> bursts(std::initializer_list<std::string_view> words) {
  std::vector<ToneBurst> out;
  for (auto w : words) out.push_back({w, 4, 3});
  return out;
}

TEST(SessionItest, NoSpeechGivesAnEmptyFinal) {
  const SessionRun run = run_to_end(testing_support::silence(2.0));
  EXPECT_EQ(run.text, "");
  EXPECT_EQ(run.final_text(), "");
  EXPECT_EQ(run.count<SessionEvent::Text>(), 0u);
  EXPECT_EQ(run.count<SessionEvent::SpeechState>(), 0u);
  // 100 chunks of 320 samples: a level every third chunk.
  EXPECT_EQ(run.count<SessionEvent::Level>(), 33u);
  EXPECT_DOUBLE_EQ(run.stats.audio_secs, 2.0);
  EXPECT_EQ(run.stats.windows, 0u);
  EXPECT_EQ(run.stats.utterances, 0u);
  EXPECT_FALSE(run.stats.speech_started_secs.has_value());
  EXPECT_FALSE(run.stats.first_text_secs.has_value());
  EXPECT_FALSE(run.stats.stopped_secs.has_value());
  EXPECT_TRUE(run.stats.audio_closed_secs.has_value());
  EXPECT_TRUE(run.stats.final_secs.has_value());
  // The gain is on by default: its figures are kept.
  ASSERT_TRUE(run.stats.agc_floor_db.has_value());
  EXPECT_FLOAT_EQ(*run.stats.agc_floor_db, -90.0f);
  EXPECT_FLOAT_EQ(run.stats.max_agc_gain_db, 30.0f);
}

// Words are shown tentative first and committed once a later decode agrees;
// the committed pieces and Final add up to the session text.
TEST(SessionItest, AgreementThroughTextEvents) {
  const auto audio = testing_support::tone_words(
      bursts({"hello", "world", "one", "two", "three", "hello", "world", "one", "two", "three"}), 4, 20);
  const SessionRun run = run_to_end(audio.samples);
  EXPECT_EQ(run.text, typed(audio));
  EXPECT_EQ(run.committed(), run.text);
  EXPECT_EQ(run.final_text(), "");

  const auto texts = run.texts();
  ASSERT_GE(texts.size(), 2u);
  // The first event shows words without committing them.
  EXPECT_EQ(texts.front().committed, "");
  EXPECT_TRUE(texts.front().tentative.starts_with("Hello")) << texts.front().tentative;
  // The end of the utterance clears the tentative text.
  EXPECT_EQ(texts.back().tentative, "");
  EXPECT_EQ(run.stats.lag_count, texts.size());

  // One utterance, bracketed by the detector's speech states.
  std::vector<bool> states;
  for (const auto& e : run.events) {
    if (const auto* s = e.as<SessionEvent::SpeechState>()) states.push_back(s->silent);
  }
  EXPECT_THAT(states, ::testing::ElementsAre(false, true));
  const SessionStats& st = run.stats;
  ASSERT_TRUE(st.speech_started_secs.has_value());
  // Speech begins at 0.34 s; the detector needs 250 ms of it.
  EXPECT_NEAR(*st.speech_started_secs, 0.34 + 0.25, 0.08);
  EXPECT_EQ(st.utterances, 1u);
  EXPECT_GE(st.windows, 3u);
  EXPECT_GT(st.decoded_audio_secs, st.longest_window_secs);
  ASSERT_TRUE(st.first_text_audio_secs.has_value());
  EXPECT_GE(*st.first_text_audio_secs, *st.speech_started_secs);
  EXPECT_EQ(st.word_latency_count, audio.words.size());
  EXPECT_EQ(st.forced_words, 0u);
}

// Trims keep the window short without losing or repeating words: after a
// sentence end above 3 s (the utterance stays under 6 s, so no pause trim can
// be the one), and at the widest pause above 6 s.
TEST(SessionItest, TrimsKeepTheTextWhole) {
  struct Case {
    const char* name;
    std::vector<ToneBurst> words;
    double shortest_window;  // the window was trimmed before it grew this long
  };
  const Case cases[] = {
      {"sentence end",
       bursts({"hello", "world", "test.", "one", "two", "three", "hello", "world", "one"}),
       5.5},
      {"widest pause",
       bursts({"hello", "world", "one", "two", "three", "so,", "Then", "hello", "world", "one", "two", "three",
               "hello", "world", "one", "two", "three", "so,", "Then", "hello"}),
       11.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto audio = testing_support::tone_words(c.words, 4, 20);
    const SessionRun run = run_to_end(audio.samples);
    EXPECT_EQ(run.text, typed(audio));
    EXPECT_EQ(run.committed(), run.text);
    EXPECT_GE(run.stats.trims, 1u);
    EXPECT_EQ(run.stats.forced_cuts, 0u);
    EXPECT_LT(run.stats.longest_window_secs, c.shortest_window);
  }
}

// A window that reaches 12 s while the tone goes on is cut at the inserted
// quiet gap; the word after the gap is typed once.
TEST(SessionItest, CutAtQuietGap) {
  std::vector<float> audio = testing_support::silence(0.5);
  testing_support::append(audio, tone_of("hello", 9.5));
  testing_support::append(audio, testing_support::silence(0.2));
  testing_support::append(audio, tone_of("world", 4.0));
  testing_support::append(audio, testing_support::silence(1.0));
  const SessionRun run = run_to_end(audio);
  EXPECT_EQ(run.text, "Hello world");
  EXPECT_EQ(run.stats.forced_cuts, 1u);
  EXPECT_EQ(run.stats.utterances, 1u);
  // The cut fell in the middle of the gap's first silent 100 ms (10.05 s), not
  // at the end of the 12 s window: the last decode (the end of the utterance,
  // 600 ms after the tone, with 0.7 s of padding) covers the rest from there.
  EXPECT_NEAR(run.stats.last_window_secs, 14.2 + 0.6 - 10.05 + 0.7, 0.15);
}

// Stopping during speech: the rest is decoded, Final carries what that added,
// and the text is the words heard up to the stop.
TEST(SessionItest, StopDuringSpeech) {
  const auto audio = testing_support::tone_words(
      bursts({"hello", "world", "one", "two", "three", "hello", "world", "one", "two", "three", "hello", "world",
              "one", "two"}),
      4, 4);
  SessionHandle handle = start_session(wav_source(audio.samples, 1.0f));
  std::vector<SessionEvent> events;
  // Wait for the first committed words (about 2 s in), then stop.
  while (auto e = handle.events.recv()) {
    events.push_back(*e);
    const auto* t = e->as<SessionEvent::Text>();
    if (t && !t->committed.empty()) break;
  }
  const std::string text = stop(handle);
  const SessionStats first = stats(handle);
  EXPECT_EQ(stop(handle), "");
  for (auto& e : drain(handle)) events.push_back(std::move(e));
  SessionRun run{events, text, stats(handle)};

  const std::string final_text = run.final_text();
  EXPECT_FALSE(final_text.empty());
  EXPECT_EQ(run.committed() + final_text, text);
  EXPECT_TRUE(typed(audio).starts_with(text + " ")) << text;
  EXPECT_EQ(run.count<SessionEvent::SpeechState>(), 1u);
  EXPECT_EQ(run.stats.utterances, 1u);
  // Stopped once; a second stop keeps the first time.
  ASSERT_TRUE(first.stopped_secs.has_value());
  EXPECT_EQ(run.stats.stopped_secs, first.stopped_secs);
  EXPECT_GE(*run.stats.audio_closed_secs, *run.stats.stopped_secs);
  EXPECT_GE(*run.stats.final_secs, *run.stats.audio_closed_secs);
  // Fed in real time: every Text event followed its audio within a decode.
  EXPECT_LT(run.stats.max_lag_secs, 1.5);
  EXPECT_GT(run.stats.lag_count, 0u);
}

// Cancel ends without Final, keeping the events already sent; dropping a
// running handle cancels it (and stops its source).
TEST(SessionItest, CancelAndDrop) {
  const auto audio = testing_support::tone_words(
      bursts({"hello", "world", "one", "two", "three", "hello", "world", "one", "two", "three"}), 4, 4);
  {
    SessionHandle handle = start_session(wav_source(audio.samples, 1.0f));
    std::vector<SessionEvent> events;
    while (auto e = handle.events.recv()) {
      events.push_back(*e);
      if (e->is<SessionEvent::Text>()) break;
    }
    cancel(handle);
    for (auto& e : drain(handle)) events.push_back(std::move(e));
    SessionRun run{events, "", stats(handle)};
    EXPECT_EQ(run.count<SessionEvent::Final>(), 0u);
    EXPECT_GE(run.count<SessionEvent::Text>(), 1u);
    EXPECT_TRUE(run.stats.audio_closed_secs.has_value());
    EXPECT_FALSE(run.stats.final_secs.has_value());
    EXPECT_EQ(stop(handle), "");
    EXPECT_EQ(join(handle), "");
  }
  {
    // Cancelled before any audio arrived.
    SessionHandle handle = start_session(wav_source(audio.samples, 1.0f));
    cancel(handle);
    const auto events = drain(handle);
    for (const auto& e : events) EXPECT_FALSE(e.is<SessionEvent::Final>());
    EXPECT_TRUE(stats(handle).audio_closed_secs.has_value());
  }
  {
    std::shared_ptr<std::atomic<bool>> audio_stop;
    const auto begin = std::chrono::steady_clock::now();
    {
      SessionHandle handle = start_session(wav_source(audio.samples, 1.0f));
      audio_stop = handle.audio_stop;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(audio_stop->load());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  }
}

// A model handed over during an utterance is used from the next onset on; of
// two hand-overs before it, only the second is used and the first is released.
TEST(SessionItest, SetModelTakesEffectAtTheNextOnset) {
  const asr::LoadedModel second = load();
  const asr::LoadedModel third = load();
  std::vector<float> audio = testing_support::silence(0.3);
  testing_support::append(audio, tone_of("hello", 2.5));
  testing_support::append(audio, testing_support::silence(1.5));
  testing_support::append(audio, tone_of("world", 1.5));
  testing_support::append(audio, testing_support::silence(1.0));

  std::mutex mutex;
  std::vector<const asr::Recognizer*> used;  // per decode, with the utterance count
  std::vector<std::uint64_t> in_utterance;
  std::shared_ptr<StatsCell> stats_cell;
  SessionHooks hooks;
  hooks.decoder = [&](const asr::LoadedModel& m, std::span<const float> s) {
    std::uint64_t utterances = 0;
    {
      std::lock_guard lock(mutex);
      if (stats_cell) {
        std::lock_guard stats_lock(stats_cell->mutex);
        utterances = stats_cell->stats.utterances;
      }
      used.push_back(m.recognizer.get());
      in_utterance.push_back(utterances);
    }
    return asr::decode(*m.recognizer, s);
  };
  SessionHandle handle = start_session(wav_source(audio, 1.0f), {}, hooks);
  {
    std::lock_guard lock(mutex);
    stats_cell = handle.stats;
  }
  // Hand the models over once the first utterance is being decoded.
  while (auto e = handle.events.recv()) {
    if (e->is<SessionEvent::Text>()) break;
  }
  set_model(handle, second);
  set_model(handle, third);
  EXPECT_EQ(second.recognizer.use_count(), 1) << "the replaced model is released";
  EXPECT_EQ(join(handle), "Hello world");

  std::lock_guard lock(mutex);
  ASSERT_FALSE(used.empty());
  std::set<const asr::Recognizer*> first_utterance;
  std::set<const asr::Recognizer*> second_utterance;
  for (std::size_t i = 0; i < used.size(); ++i) {
    (in_utterance[i] == 0 ? first_utterance : second_utterance).insert(used[i]);
  }
  EXPECT_EQ(first_utterance, std::set<const asr::Recognizer*>{model().recognizer.get()});
  EXPECT_EQ(second_utterance, std::set<const asr::Recognizer*>{third.recognizer.get()});
}

// Ten minutes read aloud, with pauses too short to end the utterance, driven
// far faster than real time: the last minute costs no more per second of audio
// than the first, in the detector and in the decoding windows, and the stop
// gives the final text at once, every word in it.
TEST(SessionItest, TenMinutesReadAloudKeepTheirPace) {
  const auto audio = testing_support::read_aloud(10);
  const auto run = testing_support::drive_by_minute(model(), audio.samples);
  ASSERT_GE(run.minutes.size(), 10u);
  for (std::size_t m = 0; m < run.minutes.size(); ++m) {
    const auto& w = run.minutes[m];
    std::printf("minute %2zu: session %.3f s CPU, detector %.3f s, decodes %.3f s over %.1f s of audio\n", m + 1,
                w.session_cpu, w.detector_cpu, w.decode_cpu, static_cast<double>(w.decoded) / 16000);
  }
  std::printf("stop: %.3f s CPU, decodes over %.1f s of audio\n", run.stop.session_cpu,
              static_cast<double>(run.stop.decoded) / 16000);

  EXPECT_EQ(run.text, typed(audio));
  const auto& first = run.minutes[0];
  const auto& last = run.minutes[9];
  // The decoded audio is counted, so its bound is tight.
  EXPECT_LE(last.decoded, first.decoded + first.decoded / 10);
  // The detector's work is the speech library's own, measured as this
  // thread's CPU time; the slack covers a loaded machine's caches, not a cost
  // that grows with the dictation.
  EXPECT_LE(last.detector_cpu, 2 * first.detector_cpu + 0.05);
  EXPECT_LE(last.session_cpu, 2 * first.session_cpu + 0.1);
  // The stop decodes what is left of one window, never the dictation.
  EXPECT_LE(run.stop.decoded, 14u * 16000);
  EXPECT_LT(run.stop.session_cpu, 2.0);
}

// A detector that cannot be made fails `start`, and the source is stopped.
TEST(SessionItest, StartFailsWithoutTheDetectorModel) {
  asr::LoadedModel broken = model();
  broken.vad_model_path = "/nonexistent/silero_vad.onnx";
  audio::AudioHandle source = wav_source(testing_support::silence(5.0), 1.0f);
  const auto source_stop = source.stop;
  auto handle = start(broken, std::move(source), SessionConfig{});
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error(), CoreError::load_failed("silero-vad"));
  EXPECT_TRUE(source_stop->load());
}

// Real Silero on espeak-ng speech: one onset a little after the speech begins
// and one offset after the detector's minimum silence.
TEST(SessionItest, SileroOnsetAndOffsetOnRealSpeech) {
  const fs::path silero = testing_support::silero_dir() / "silero_vad_v5.onnx";
  if (!fs::exists(silero)) testing_support::skip("no Silero model at " + silero.string());
  const std::vector<float> speech =
      testing_support::espeak_speech("Hello there. This is a short test of the recognition session.");
  // Where the speech really ends (espeak-ng pads a little silence).
  std::size_t last = speech.size();
  while (last > 0 && std::abs(speech[last - 1]) < 0.01f) --last;
  const double lead = 1.0;
  const double speech_end = lead + static_cast<double>(last) / 16000;
  std::vector<float> audio = testing_support::silence(lead);
  testing_support::append(audio, speech);
  testing_support::append(audio, testing_support::silence(2.0));

  asr::LoadedModel with_silero = model();
  with_silero.vad_model_path = silero;
  SessionHandle handle = start_session(wav_source(audio), {}, {}, with_silero);
  join(handle);
  const auto events = drain(handle);
  const SessionStats st = stats(handle);

  // Audio positions from the Level events before each state: one per three
  // chunks, 60 ms.
  std::vector<std::pair<bool, double>> states;
  std::size_t levels = 0;
  for (const auto& e : events) {
    if (e.is<SessionEvent::Level>()) ++levels;
    if (const auto* s = e.as<SessionEvent::SpeechState>()) states.emplace_back(s->silent, 0.06 * levels);
  }
  ASSERT_EQ(states.size(), 2u);
  EXPECT_FALSE(states[0].first);
  EXPECT_TRUE(states[1].first);
  ASSERT_TRUE(st.speech_started_secs.has_value());
  EXPECT_GT(*st.speech_started_secs, lead);
  EXPECT_LT(*st.speech_started_secs, lead + 0.5);
  EXPECT_NEAR(states[0].second, *st.speech_started_secs, 0.06);
  // Offset: the minimum silence (600 ms) after the speech, give or take the
  // detector's windows and the speech's own quiet ending.
  EXPECT_GT(states[1].second, speech_end + 0.2);
  EXPECT_LT(states[1].second, speech_end + 1.0);
  EXPECT_EQ(st.utterances, 1u);
  EXPECT_GE(st.windows, 2u);
}

}  // namespace
}  // namespace core::session
