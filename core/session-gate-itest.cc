// "Only my voice" end to end on the generated models: the user's voice
// fingerprint is recorded from a low hum, another speaker hums higher, and
// both say tone-burst words over their hum that the generated recogniser
// hears. The speaker model tells the hums apart (one's score against the
// other's fingerprint is far below 0); the words lie outside its band.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "core/asr.h"
#include "core/audio.h"
#include "core/session-state.h"
#include "core/session.h"
#include "core/speaker-enrollment.h"
#include "core/speaker-itest-support.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-models.h"
#include "tests/support/test-support.h"

namespace core::session {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using testing_support::ToneBurst;
using VoiceIgnored = SessionEvent::VoiceIgnored;

constexpr const char* kSpeech = "parakeet-tdt-0.6b-v2-int8";

struct Voice {
  double hum_hz;
  float hum = 0.1f;    // amplitude of the hum
  float words = 0.3f;  // amplitude of the word bursts
};
constexpr Voice kUser{100};
constexpr Voice kOther{650};

const asr::LoadedModel& model() {
  static const asr::LoadedModel loaded = [] {
    auto result = asr::load_model(ts::test_models_dir(), kSpeech, 1);
    if (!result) ts::skip("the test models do not load: " + result.error().message());
    return std::move(result).value();
  }();
  return loaded;
}

// The user's fingerprint as the recording makes it: five read sentences
// through the enrolment recorder, computed, written and read back.
const speaker::SpeakerProfile& user_profile() {
  static const speaker::SpeakerProfile profile = [] {
    auto recorder = speaker::new_enrollment(ts::test_models_dir());
    if (!recorder) ts::skip("the voice-activity test model does not load: " + recorder.error().message());
    std::vector<float> audio = ts::silence(0.5);
    for (int i = 0; i < 5; ++i) {
      ts::append(audio, ts::tone(kUser.hum_hz, 2.2, 0.2f));
      ts::append(audio, ts::silence(0.7));
    }
    for (std::size_t at = 0; at < audio.size(); at += 320) {
      speaker::feed_enrollment(*recorder, std::span<const float>(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at)));
    }
    auto computed = speaker::compute_profile(speaker::test_extractor(), speaker::finish_enrollment(std::move(*recorder)));
    if (!computed) ADD_FAILURE() << computed.error().message();
    ts::TempDir dir;
    ts::write_file(dir / "voice-fingerprint.json", speaker::serialize_profile(*computed));
    auto loaded = speaker::load_profile(dir / "voice-fingerprint.json");
    if (!loaded) ADD_FAILURE() << loaded.error().message();
    return std::move(loaded).value();
  }();
  return profile;
}

speaker::SpeakerGate user_gate(speaker::SpeakerGateParams params = {}) {
  auto gate = speaker::new_gate(speaker::test_extractor_ptr(), user_profile(), params);
  if (!gate) ADD_FAILURE() << gate.error().message();
  return std::move(gate).value();
}

// A hum that fades in and out over 0.3 s, so its edges sound like no word.
std::vector<float> hum_of(const Voice& voice, std::size_t n) {
  std::vector<float> out = ts::tone(voice.hum_hz, static_cast<double>(n) / 16000, voice.hum);
  const std::size_t ramp = std::min<std::size_t>(4800, n / 2);
  for (std::size_t i = 0; i < ramp; ++i) {
    const float g = 0.5f - 0.5f * std::cos(3.14159265f * static_cast<float>(i) / static_cast<float>(ramp));
    out[i] *= g;
    out[n - 1 - i] *= g;
  }
  return out;
}

// Audio built piece by piece; `said` lists the words with their voices.
struct Scene {
  std::vector<float> samples;
  struct Said {
    std::string word;
    bool user;
  };
  std::vector<Said> said;

  Scene& pause(double secs) {
    ts::append(samples, ts::silence(secs));
    return *this;
  }
  // The voice's hum throughout, its words on the recogniser's frame grid.
  Scene& speak(const Voice& voice, std::initializer_list<std::string_view> words, int lead_frames = 2,
               int tail_frames = 2) {
    std::vector<ToneBurst> bursts;
    for (auto w : words) bursts.push_back({w, 4, 3});
    ts::ToneAudio audio = ts::tone_words(bursts, lead_frames, tail_frames, voice.words);
    const auto hum = hum_of(voice, audio.samples.size());
    for (std::size_t i = 0; i < audio.samples.size(); ++i) audio.samples[i] += hum[i];
    ts::append(samples, audio.samples);
    for (auto w : words) said.push_back({std::string(w), &voice == &kUser});
    return *this;
  }
};

struct GatedRun {
  std::vector<SessionEvent> events;
  std::string text;
  SessionStats stats;

  std::vector<VoiceIgnored> ignored() const {
    std::vector<VoiceIgnored> out;
    for (const auto& e : events) {
      if (const auto* v = e.as<VoiceIgnored>()) out.push_back(*v);
    }
    return out;
  }
};

// The session's core on the real recogniser, detector and speaker model, fed
// 20 ms chunks one batch each, so decode points do not depend on timing.
GatedRun run_scene(const Scene& scene, SessionConfig config) {
  auto vad = asr::create_vad(model().vad_model_path, config.vad);
  if (!vad) ts::skip("the voice-activity test model does not load: " + vad.error().message());
  auto [tx, rx] = make_channel<SessionEvent>();
  SessionShared shared;
  std::size_t fed = 0;
  SessionState state(
      model(), std::move(config), std::move(tx), make_detector(std::move(*vad)), shared,
      [](const asr::LoadedModel& m, std::span<const float> s) { return asr::decode(*m.recognizer, s); },
      [&fed] { return static_cast<double>(fed) / 16000.0; });
  std::vector<float> audio = scene.samples;
  ts::append(audio, ts::silence(1.0));
  for (std::size_t at = 0; at < audio.size(); at += 320) {
    std::vector<float> chunk(audio.begin() + static_cast<std::ptrdiff_t>(at),
                             audio.begin() + static_cast<std::ptrdiff_t>(std::min(at + 320, audio.size())));
    fed += chunk.size();
    state.on_samples(chunk);
    state.after_batch();
  }
  state.audio_closed();
  state.finish();
  GatedRun run;
  run.text = state.text();
  while (auto e = rx.try_recv()) {
    if (!e->is<SessionEvent::Level>() && !e->is<SessionEvent::SpeechState>()) run.events.push_back(std::move(*e));
  }
  std::lock_guard lock(shared.stats->mutex);
  run.stats = shared.stats->stats;
  return run;
}

SessionConfig gated(speaker::SpeakerGateParams params = {}) {
  SessionConfig config;
  config.speaker_gate = user_gate(params);
  return config;
}

bool has_word(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

const SessionEvent::Text* last_text(const GatedRun& r) {
  const SessionEvent::Text* last = nullptr;
  for (const auto& e : r.events) {
    if (const auto* t = e.as<SessionEvent::Text>()) last = t;
  }
  return last;
}

// Through the session thread: another voice from the start is judged once it
// has spoken 1.5 s, and nothing of it is typed.
TEST(SpeakerGatingItest, AnotherVoiceIsRejectedAtOneAndAHalfSeconds) {
  Scene scene;
  scene.pause(1.0).speak(kOther, {"two", "three", "two", "three", "two", "three"}).pause(1.0);
  ts::TempDir dir;
  ts::write_wav(dir / "other.wav", scene.samples);
  auto source = audio::start_source(audio::AudioSource::Wav{{dir / "other.wav"}, 0, 0});
  ASSERT_TRUE(source.ok());
  auto handle = start(model(), std::move(source).value(), gated());
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  GatedRun run;
  run.text = join(*handle);
  while (auto e = handle->events.recv()) {
    if (e->is<SessionEvent::Text>() || e->is<VoiceIgnored>()) run.events.push_back(std::move(*e));
  }
  run.stats = stats(*handle);

  EXPECT_EQ(run.text, "");
  const auto ignored = run.ignored();
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_FLOAT_EQ(ignored[0].secs, 1.5f);
  EXPECT_LT(ignored[0].similarity, 0.0f);
  EXPECT_EQ(ignored[0].words, 0u);
  ASSERT_EQ(run.stats.segment_scores.size(), 1u);
  EXPECT_EQ(run.stats.segment_scores[0], ignored[0].similarity);
  EXPECT_EQ(run.stats.segments_rejected, 1u);
  EXPECT_EQ(run.stats.segments_accepted, 0u);
  EXPECT_GT(run.stats.speaker_secs, 0.0);
  for (const auto& e : run.events) {
    if (const auto* t = e.as<SessionEvent::Text>()) {
      EXPECT_EQ(t->committed, "");
    }
  }
  // Whether a tentative word was on display depends on how the audio was
  // batched; if one was, it is gone.
  if (const auto* last = last_text(run)) {
    EXPECT_EQ(*last, (SessionEvent::Text{"", ""}));
  }
}

// The user's own voice is accepted at its first check; the words held back
// until then are typed, as tentative text first.
TEST(SpeakerGatingItest, TheUserIsAcceptedAndHeldWordsAreTyped) {
  Scene scene;
  scene.pause(1.0).speak(kUser, {"so,", "cloud", "Then", "one", "so,", "cloud"});
  GatedRun run = run_scene(scene, gated());
  EXPECT_EQ(run.text, "So, cloud Then one so, cloud");
  ASSERT_EQ(run.stats.segment_scores.size(), 1u);
  EXPECT_GT(run.stats.segment_scores[0], 0.9f);
  EXPECT_EQ(run.stats.segments_accepted, 1u);
  EXPECT_EQ(run.stats.segments_rejected, 0u);
  EXPECT_TRUE(run.ignored().empty());
  // "So," was shown before the check and is the first thing typed.
  ASSERT_GE(run.events.size(), 2u);
  EXPECT_EQ(*run.events[0].as<SessionEvent::Text>(), (SessionEvent::Text{"", "So,"}));
  EXPECT_EQ(run.events[1].as<SessionEvent::Text>()->committed, "So,");
}

// Another voice that takes over in the middle of the user's speech: its words
// never reach the text, and the take-over is reported once.
TEST(SpeakerGatingItest, AnotherVoiceTakesOver) {
  Scene scene;
  scene.pause(1.0)
      .speak(kUser, {"so,", "cloud", "Then", "one", "so,", "cloud"})
      .speak(kOther, {"two", "three", "two", "three", "two", "three"});
  GatedRun run = run_scene(scene, gated());
  EXPECT_EQ(run.text, "So, cloud Then one so, cloud");
  const auto ignored = run.ignored();
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_FLOAT_EQ(ignored[0].secs, 1.5f);
  EXPECT_LT(ignored[0].similarity, 0.3f);
  EXPECT_EQ(run.stats.segments_accepted, 1u);
  EXPECT_EQ(run.stats.segments_rejected, 1u);
  // The other voice's words were heard (as tentative text) and then cleared.
  bool heard = false;
  for (const auto& e : run.events) {
    if (const auto* t = e.as<SessionEvent::Text>()) heard = heard || has_word(t->tentative, "two");
  }
  EXPECT_TRUE(heard);
  EXPECT_EQ(*last_text(run), (SessionEvent::Text{"", ""}));
}

// Another voice first, then the user in the same stretch of speech: the tail
// re-check brings the user back and decoding resumes.
TEST(SpeakerGatingItest, TheUserComesBackThroughTheTail) {
  Scene scene;
  scene.pause(1.0)
      .speak(kOther, {"two", "three", "two", "three", "two", "three"}, 2, 10)
      .speak(kUser, {"so,", "cloud", "Then", "one", "so,", "cloud"}, 10, 2);
  GatedRun run = run_scene(scene, gated());
  EXPECT_EQ(run.text, "So, cloud Then one so, cloud");
  EXPECT_EQ(run.stats.segments_rejected, 1u);
  EXPECT_EQ(run.stats.segments_accepted, 1u);
  EXPECT_EQ(run.ignored().size(), 1u);

  // Without re-checks the rejected stretch stays rejected to its end.
  speaker::SpeakerGateParams params;
  params.recheck = false;
  EXPECT_EQ(run_scene(scene, gated(params)).text, "");
}

// Someone talking quietly in the background while the user dictates: the
// quiet word unlike the user is dropped, the same voice at the user's
// loudness is not. (Re-checks are off so the per-word check alone decides.)
TEST(SpeakerGatingItest, QuietWordsOfAnotherVoiceAreDropped) {
  for (float loudness : {0.25f, 1.0f}) {
    SCOPED_TRACE(loudness);
    const Voice background{kOther.hum_hz, kOther.hum * loudness, kOther.words * loudness};
    Scene scene;
    scene.pause(1.0)
        .speak(kUser, {"so,", "cloud", "Then", "one", "so,", "cloud", "Then", "one"})
        .speak(background, {"two"}, 14, 14)
        .speak(kUser, {"so,", "cloud", "Then"});
    speaker::SpeakerGateParams params;
    params.recheck = false;
    GatedRun run = run_scene(scene, gated(params));
    const bool quiet = loudness < 1.0f;
    EXPECT_EQ(has_word(run.text, "two"), !quiet) << run.text;
    EXPECT_TRUE(run.text.starts_with("So, cloud Then one so, cloud Then one")) << run.text;
    EXPECT_TRUE(run.text.ends_with(" so, cloud Then")) << run.text;
    EXPECT_EQ(run.stats.words_dropped, quiet ? 1u : 0u);
    const auto ignored = run.ignored();
    ASSERT_EQ(ignored.size(), quiet ? 1u : 0u);
    if (quiet) {
      EXPECT_EQ(ignored[0].words, 1u);
      EXPECT_NEAR(ignored[0].secs, 0.4f, 1e-4);  // the word's own length
      EXPECT_LT(ignored[0].similarity, 0.4f);
    }
  }
}

// An utterance too short for the first check is judged when it ends.
TEST(SpeakerGatingItest, AShortUtteranceIsCheckedAtItsEnd) {
  for (const Voice* voice : {&kOther, &kUser}) {
    const bool user = voice == &kUser;
    SCOPED_TRACE(user ? "user" : "other");
    Scene scene;
    scene.pause(1.0).speak(*voice, {"two"});
    SessionConfig config = gated();
    config.vad.min_silence_ms = 300;
    GatedRun run = run_scene(scene, std::move(config));
    EXPECT_EQ(run.text, user ? "Two" : "");
    ASSERT_EQ(run.stats.segment_scores.size(), 1u);
    EXPECT_EQ(run.stats.utterances, user ? 1u : 0u);
    const auto ignored = run.ignored();
    ASSERT_EQ(ignored.size(), user ? 0u : 1u);
    if (!user) {
      EXPECT_LT(ignored[0].secs, 1.5f);
    }
  }
}

}  // namespace
}  // namespace core::session
