// The session's synchronous core with a fake recogniser: a "word" is a run of
// samples of one constant value, so the fake reads the real window (trims,
// cuts and padding included) and reports exact times. The detector hears
// speech in any chunk that is not all zeros and lets go after a run of silent
// chunks; the clock moves 20 ms per chunk plus a fixed cost per decode.
#include "core/session-state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace core::session {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::vector<std::string> kVocabulary = {"alpha", "bravo", "charlie", "delta", "echo",   "foxtrot",
                                              "golf",  "hotel", "india",   "juliet", "kilo", "test."};

float code_of(const std::string& word) {
  for (std::size_t k = 0; k < kVocabulary.size(); ++k) {
    if (kVocabulary[k] == word) return 0.05f * static_cast<float>(k + 1);
  }
  ADD_FAILURE() << "no code for " << word;
  return 0;
}

std::size_t samples_of(double secs) { return static_cast<std::size_t>(std::lround(secs * 16000)); }

// Builds test audio from words and gaps.
struct Script {
  std::vector<float> samples;
  Script& word(const std::string& text, double secs) {
    samples.insert(samples.end(), samples_of(secs), code_of(text));
    return *this;
  }
  Script& gap(double secs) {
    samples.insert(samples.end(), samples_of(secs), 0.0f);
    return *this;
  }
};

asr::DecodeResult fake_decode(std::span<const float> samples) {
  asr::DecodeResult result;
  result.timed = true;
  std::size_t i = 0;
  while (i < samples.size()) {
    if (samples[i] == 0.0f) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < samples.size() && samples[j] == samples[i]) ++j;
    const auto k = static_cast<std::size_t>(std::lround(samples[i] / 0.05f)) - 1;
    result.words.push_back({kVocabulary.at(k), static_cast<float>(i) / 16000.0f, static_cast<float>(j) / 16000.0f});
    i = j;
  }
  for (const auto& w : result.words) result.text += (result.text.empty() ? "" : " ") + w.text;
  return result;
}

struct Harness {
  explicit Harness(SessionConfig config = plain_config(), int release_chunks = 30) {
    auto [tx, rx] = make_channel<SessionEvent>();
    events = std::move(rx);
    auto detector = [this, release_chunks](std::span<const float> chunk) {
      bool loud = false;
      for (float s : chunk) loud = loud || s != 0.0f;
      silent_run = loud ? 0 : silent_run + 1;
      if (loud) speaking = true;
      if (silent_run >= release_chunks) speaking = false;
      return speaking;
    };
    asr::LoadedModel model;
    model.recognizer = first;
    state = std::make_unique<SessionState>(
        model, std::move(config), std::move(tx), detector, shared,
        [this](const asr::LoadedModel& m, std::span<const float> s) {
          decoded.push_back(s.size());
          decoded_by.push_back(m.recognizer.get());
          now += decode_cost;
          return fake_decode(s);
        },
        [this] { return now; });
  }

  static SessionConfig plain_config() {
    SessionConfig config;
    config.agc.reset();
    return config;
  }

  // Feeds 320-sample chunks, `batch` chunks per batch, at real-time pace.
  void feed(const std::vector<float>& samples, std::size_t batch = 1) {
    std::size_t in_batch = 0;
    for (std::size_t at = 0; at < samples.size(); at += 320) {
      std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(at),
                               samples.begin() + static_cast<std::ptrdiff_t>(std::min(at + 320, samples.size())));
      // Audio arrives in real time; a slow decode delays only the session.
      fed += chunk.size();
      now = std::max(now, static_cast<double>(fed) / 16000.0);
      state->on_samples(chunk);
      if (++in_batch == batch) {
        state->after_batch();
        in_batch = 0;
      }
    }
    if (in_batch > 0) state->after_batch();
  }

  std::vector<SessionEvent> drain() {
    std::vector<SessionEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // The Text events, without levels and speech states.
  std::vector<SessionEvent::Text> texts() {
    std::vector<SessionEvent::Text> out;
    for (const auto& e : drain()) {
      if (const auto* t = e.as<SessionEvent::Text>()) out.push_back(*t);
    }
    return out;
  }

  SessionStats stats() {
    std::lock_guard lock(shared.stats->mutex);
    return shared.stats->stats;
  }

  double now = 0;
  std::size_t fed = 0;
  double decode_cost = 0;
  bool speaking = false;
  int silent_run = 0;
  std::vector<std::size_t> decoded;
  std::vector<const asr::Recognizer*> decoded_by;
  std::shared_ptr<asr::Recognizer> first = std::make_shared<asr::Recognizer>();
  SessionShared shared;
  Receiver<SessionEvent> events;
  std::unique_ptr<SessionState> state;
};

using Text = SessionEvent::Text;

// The first decode of an utterance: right at the onset when a full second of
// pre-roll was kept, else once the window holds a second; never more than one
// decode per batch of messages.
TEST(SessionCore, DecodePoints) {
  struct Case {
    const char* name;
    double lead_in;
    std::size_t batch;
    std::vector<std::size_t> decoded;
  };
  const Case cases[] = {
      // Pre-roll full at the onset: decode at once on the 1 s window.
      {"full pre-roll", 1.5, 1, {16000, 32000, 48000}},
      // Speech from the start: the window starts with the onset chunk.
      {"no pre-roll", 0.0, 1, {16000, 32000}},
      // Batches of 100 chunks (2 s): one decode per batch, on what was there.
      {"batched", 0.0, 100, {32000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.feed(Script().gap(c.lead_in).word("alpha", 2.5).samples, c.batch);
    EXPECT_EQ(h.decoded, c.decoded);
  }
}

// Agreement seen through Text events, a trim after a committed sentence end
// once the window passes 3 s, and the end of the utterance committing the rest.
TEST(SessionCore, SentenceEndTrim) {
  Harness h;
  h.decode_cost = 0.05;
  h.feed(Script()
             .word("alpha", 0.4).gap(0.2).word("test.", 0.4).gap(0.5)
             .word("bravo", 0.4).gap(0.2).word("charlie", 0.4).gap(0.2)
             .word("delta", 0.4).gap(0.2).word("echo", 0.4).gap(1.0)
             .samples);
  EXPECT_THAT(h.texts(), ElementsAre(Text{"", "Alpha test."}, Text{"Alpha test.", " bravo"},
                                     Text{" bravo", " charlie delta"}, Text{" charlie delta", " echo"},
                                     Text{" echo", ""}));
  // No trim at exactly 3 s; at 4 s the window loses its first 1.25 s (the middle
  // of the pause after "test."), so the final decode (0.3 s + 0.4 s of padding)
  // covers 4 s - 1.25 s + 0.3 s of speech end.
  EXPECT_THAT(h.decoded, ElementsAre(16000, 32000, 48000, 64000, 44000 + 4800 + 11200));
  EXPECT_EQ(h.state->text(), "Alpha test. bravo charlie delta echo");

  SessionStats st = h.stats();
  EXPECT_EQ(st.windows, 5u);
  EXPECT_EQ(st.trims, 1u);
  EXPECT_EQ(st.utterances, 1u);
  EXPECT_DOUBLE_EQ(st.decoded_audio_secs, (16000 + 32000 + 48000 + 64000 + 60000) / 16000.0);
  EXPECT_NEAR(st.decode_secs, 0.25, 1e-9);
  EXPECT_NEAR(st.max_decode_secs, 0.05, 1e-9);
  EXPECT_NEAR(st.last_window_secs, 60000 / 16000.0, 1e-9);
  EXPECT_NEAR(st.longest_window_secs, 4.0, 1e-9);
  // Every Text event comes 50 ms (one decode) after its audio.
  ASSERT_TRUE(st.first_text_secs.has_value());
  EXPECT_NEAR(*st.first_text_secs, 1.05, 1e-9);
  EXPECT_NEAR(*st.first_text_audio_secs, 1.0, 1e-9);
  EXPECT_EQ(st.lag_count, 5u);
  EXPECT_NEAR(st.max_lag_secs, 0.05, 1e-9);
  EXPECT_NEAR(st.lag_sum_secs, 0.25, 1e-9);
  // Words committed by decodes: alpha and test. ended 1.0 s and 0.6 s before
  // their commit at 2.05 s; echo at the end of the utterance.
  EXPECT_EQ(st.word_latency_count, 6u);
  EXPECT_NEAR(st.max_word_latency_secs, 2.05 - 0.4, 1e-5);
}

// Above 6 s without a sentence end the window is trimmed at the widest pause
// between committed words, the later of two equal pauses, and never after one
// of the last two committed words even when their pause is wider.
TEST(SessionCore, WidestPauseTrimKeepsLastTwoWords) {
  Harness h;
  h.feed(Script()
             .word("alpha", 0.4).gap(0.3).word("bravo", 0.4).gap(0.5)
             .word("charlie", 0.4).gap(0.2).word("delta", 0.4).gap(0.5)
             .word("echo", 0.4).gap(0.2).word("foxtrot", 0.4).gap(0.2)
             .word("golf", 0.4).gap(0.2).word("hotel", 0.4).gap(0.55)
             .word("india", 0.4).gap(0.2).word("juliet", 0.4).gap(0.2)
             .word("kilo", 0.4).gap(1.0)
             .samples);
  // Decodes at 1..7 s; the one at 7 s (nine words committed) trims after delta
  // in the middle of its pause (2.6 s to 3.1 s, word times in 32-bit floats),
  // so the next decode covers 7 s less the trimmed part plus 1 s.
  const auto trimmed = static_cast<std::size_t>((double{2.6f} + double{3.1f}) / 2 * 16000);
  ASSERT_GE(h.decoded.size(), 8u);
  EXPECT_THAT(std::vector<std::size_t>(h.decoded.begin(), h.decoded.begin() + 8),
              ElementsAre(16000, 32000, 48000, 64000, 80000, 96000, 112000, 112000 - trimmed + 16000));
  EXPECT_EQ(h.stats().trims, 1u);
  EXPECT_EQ(h.state->text(),
            "Alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo");
}

// A window that reaches 12 s while speech goes on is cut in the middle of the
// first of the quietest 100 ms frames of its last 4 s; the front is finalised
// and the rest stays the window.
TEST(SessionCore, CutAtQuietestPoint) {
  Harness h;
  // One long word (no trims possible), a 0.2 s gap at 9.5 s, another word that
  // is committed before the cut and must not be typed twice after it.
  h.feed(Script().word("alpha", 9.5).gap(0.2).word("bravo", 4.0).samples);
  const SessionStats st = h.stats();
  EXPECT_EQ(st.forced_cuts, 1u);
  EXPECT_EQ(st.utterances, 0u);
  // Decodes at 1..11 s, then the cut at 9.55 s finalises 9.55 s plus padding.
  ASSERT_GE(h.decoded.size(), 12u);
  EXPECT_EQ(h.decoded[10], 176000u);
  EXPECT_EQ(h.decoded[11], 152800u + 11200u);
  // The rest (12 s - 9.55 s) already holds more than a decode interval, so the
  // next chunk's batch decodes it.
  ASSERT_GE(h.decoded.size(), 13u);
  EXPECT_EQ(h.decoded[12], 192000u - 152800u + 320u);
  h.state->finish();
  EXPECT_EQ(h.state->text(), "Alpha bravo");
}

// An utterance whose window is under 0.15 s at its end is not decoded again:
// the agreement's last words (here a held-back "test.") are committed.
TEST(SessionCore, ShortFinalWindowFallsBackToPreviousWords) {
  SessionConfig config = Harness::plain_config();
  config.preroll_ms = 0;
  config.decode_interval_ms = 40;
  Harness h(config, /*release_chunks=*/1);
  h.feed(Script().word("test.", 0.1).gap(0.1).samples);
  // Periodic decodes only: 0.04 s and 0.08 s of window; nothing at the end.
  EXPECT_THAT(h.decoded, ElementsAre(640, 1280));
  EXPECT_THAT(h.texts(), ElementsAre(Text{"", "Test."}, Text{"Test.", ""}));
  EXPECT_EQ(h.stats().utterances, 1u);
}

// Stopping during speech: no Text event after the stop; Final carries what the
// last decode committed, after a trim that keeps the last two committed words.
TEST(SessionCore, FinishDuringSpeech) {
  Harness h;
  h.feed(Script()
             .word("alpha", 0.4).gap(0.2).word("bravo", 0.4).gap(0.2)
             .word("charlie", 0.4).gap(0.2).word("delta", 0.4).gap(0.2)
             .word("echo", 0.4).gap(0.2).word("foxtrot", 0.4).gap(0.1)
             .samples);
  ASSERT_TRUE(h.state->in_speech());
  EXPECT_THAT(h.texts(), ElementsAre(Text{"", "Alpha bravo"}, Text{"Alpha bravo", " charlie delta"},
                                     Text{" charlie delta", " echo"}));
  EXPECT_EQ(h.state->finish(), " echo foxtrot");
  auto after = h.drain();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].as<SessionEvent::Final>()->text, " echo foxtrot");
  EXPECT_EQ(h.state->text(), "Alpha bravo charlie delta echo foxtrot");
  // Four words were committed: the window loses everything before the middle
  // of the bravo-charlie pause (1.1 s), and the 2.4 s left are decoded padded.
  EXPECT_THAT(h.decoded, ElementsAre(16000, 32000, 48000, samples_of(3.5 - 1.1) + 4800 + 6400));
  const SessionStats st = h.stats();
  EXPECT_EQ(st.trims, 1u);
  EXPECT_EQ(st.utterances, 1u);
  EXPECT_TRUE(st.final_secs.has_value());
}

// The force-commit limit reaches the agreement as at least 2: three pending
// words are too many for 2 (two are forced out, one stays tentative) but not
// for 3.
TEST(SessionCore, ForceCommitLimitIsAtLeastTwo) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t forced;
  };
  for (const Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 0}, Case{12, 0}}) {
    SCOPED_TRACE(c.limit);
    SessionConfig config = Harness::plain_config();
    config.force_commit_limit = c.limit;
    Harness h(config);
    h.feed(Script().word("alpha", 0.3).gap(0.05).word("bravo", 0.3).gap(0.05).word("charlie", 0.4).samples);
    ASSERT_EQ(h.decoded.size(), 1u);
    EXPECT_EQ(h.stats().forced_words, c.forced);
    const auto texts = h.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], c.forced ? (Text{"Alpha bravo", " charlie"}) : (Text{"", "Alpha bravo charlie"}));
  }
}

// Level every 50 ms of audio: every third 320-sample chunk, the RMS over all
// 960 samples; an interval of 0 gives one per chunk.
TEST(SessionCore, LevelEvents) {
  for (std::uint32_t interval : {50u, 0u}) {
    SCOPED_TRACE(interval);
    SessionConfig config = Harness::plain_config();
    config.level_interval_ms = interval;
    Harness h(config);
    std::vector<float> audio;
    for (float a : {0.1f, 0.2f, 0.3f, 0.1f, 0.1f, 0.1f, 0.4f}) audio.insert(audio.end(), 320, a);
    h.feed(audio);
    std::vector<float> levels;
    for (const auto& e : h.drain()) {
      if (const auto* l = e.as<SessionEvent::Level>()) levels.push_back(l->rms);
    }
    if (interval == 50) {
      ASSERT_EQ(levels.size(), 2u);
      EXPECT_NEAR(levels[0], std::sqrt((0.01 + 0.04 + 0.09) / 3), 1e-6);
      EXPECT_NEAR(levels[1], 0.1, 1e-6);
    } else {
      EXPECT_EQ(levels.size(), 7u);
      EXPECT_NEAR(levels.back(), 0.4, 1e-6);
    }
  }
}

// A model left in the slot is taken at the next onset, never within an utterance.
TEST(SessionCore, ModelSwitchAtOnset) {
  Harness h;
  auto second = std::make_shared<asr::Recognizer>();
  h.feed(Script().word("alpha", 1.5).samples);
  {
    asr::LoadedModel next;
    next.recognizer = second;
    std::lock_guard lock(h.shared.model_slot->mutex);
    h.shared.model_slot->model = next;
  }
  h.feed(Script().word("alpha", 0.6).gap(1.0).word("bravo", 2.0).samples);
  // The first utterance's two decodes and its final decode keep the first model.
  const std::vector<const asr::Recognizer*> expected = {h.first.get(), h.first.get(), h.first.get(),
                                                        second.get(), second.get()};
  EXPECT_THAT(h.decoded_by, ElementsAreArray(expected));
  EXPECT_EQ(h.state->model().recognizer, second);
  std::lock_guard lock(h.shared.model_slot->mutex);
  EXPECT_FALSE(h.shared.model_slot->model.has_value());
}

// SpeechState brackets an utterance; an audio error passes through unchanged.
TEST(SessionCore, SpeechStateAndAudioError) {
  Harness h;
  h.feed(Script().gap(0.1).word("alpha", 0.5).gap(1.0).samples);
  h.state->on_message(audio::AudioMessage{audio::AudioMessage::Error{"input stream error: gone"}});
  std::vector<std::string> kinds;
  for (const auto& e : h.drain()) {
    if (const auto* s = e.as<SessionEvent::SpeechState>()) kinds.push_back(s->silent ? "silent" : "speech");
    if (const auto* t = e.as<SessionEvent::Text>()) kinds.push_back("text:" + t->committed + "|" + t->tentative);
    if (const auto* a = e.as<SessionEvent::AudioError>()) kinds.push_back("error:" + a->text);
  }
  EXPECT_THAT(kinds, ElementsAre("speech", "text:|Alpha", "silent", "text:Alpha|", "error:input stream error: gone"));
  EXPECT_NEAR(*h.stats().speech_started_secs, 0.12, 1e-9);
}

}  // namespace
}  // namespace core::session
