// Speaker gating of the session's synchronous core, with an injected scorer
// so the thresholds can be met exactly. Audio is scripted: every word is a run
// of one sample value that only it uses (the fake recogniser looks the value
// up), its sign is the voice (positive: the user), its size the loudness. The
// scorer either plays a list of scores, one per call, or scores by the voice
// that most samples of the scored audio belong to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/session-state.h"

namespace core::session {
namespace {

using ::testing::ElementsAre;
using Text = SessionEvent::Text;
using VoiceIgnored = SessionEvent::VoiceIgnored;

enum class Voice { User, Other };

}  // namespace

void PrintTo(const VoiceIgnored& v, std::ostream* os) {
  *os << "VoiceIgnored{" << v.secs << ", " << v.similarity << ", " << v.words << "}";
}

namespace {

std::size_t samples_of(double secs) { return static_cast<std::size_t>(std::lround(secs * 16000)); }

class Script {
 public:
  Script& word(const std::string& text, double secs, Voice voice = Voice::User, float amplitude = 0.3f) {
    return run(value_for(text, voice, amplitude), secs);
  }
  // Speech that the recogniser hears as no word.
  Script& murmur(double secs, Voice voice, float amplitude) { return run(value_for("", voice, amplitude), secs); }
  Script& gap(double secs) { return run(0.0f, secs); }

  std::vector<float> samples;
  std::map<float, std::string> words;  // sample value -> word ("" for murmur)

 private:
  Script& run(float value, double secs) {
    samples.insert(samples.end(), samples_of(secs), value);
    return *this;
  }
  float value_for(const std::string& text, Voice voice, float amplitude) {
    for (const auto& [value, word] : words) {
      if (word == text && (value > 0) == (voice == Voice::User) &&
          std::abs(std::abs(value) - amplitude) < amplitude * 0.01f) {
        return value;
      }
    }
    // A distinct value per word, a hair apart in loudness.
    const float size = amplitude * (1.0f + 0.0001f * static_cast<float>(words.size() + 1));
    const float value = voice == Voice::User ? size : -size;
    words[value] = text;
    return value;
  }
};

struct Harness {
  explicit Harness(SessionConfig config, const Script& script, int release_chunks = 30) : words(script.words) {
    auto [tx, rx] = make_channel<SessionEvent>();
    events = std::move(rx);
    // Speech from the first chunk with sound until `release_chunks` silent ones.
    auto detector = [this, release_chunks](std::span<const float> chunk) {
      ++chunks;
      if (std::any_of(chunk.begin(), chunk.end(), [](float s) { return s != 0.0f; })) last_sound = chunks;
      return last_sound > 0 && chunks - last_sound < release_chunks;
    };
    state = std::make_unique<SessionState>(
        asr::LoadedModel{}, std::move(config), std::move(tx), detector, shared,
        [this](const asr::LoadedModel&, std::span<const float> s) {
          decoded.push_back(s.size());
          return decode(s);
        },
        [this] { return static_cast<double>(fed) / 16000.0; },
        [this](std::span<const float> s) { return score(s); });
  }

  static SessionConfig config(speaker::SpeakerGateParams params = {}) {
    SessionConfig config;
    config.agc.reset();
    auto profile = std::make_shared<const speaker::SpeakerProfile>();
    config.speaker_gate = speaker::SpeakerGate{nullptr, profile, params};
    return config;
  }

  asr::DecodeResult decode(std::span<const float> samples) const {
    asr::DecodeResult result;
    result.timed = true;
    std::size_t i = 0;
    while (i < samples.size()) {
      std::size_t j = i;
      while (j < samples.size() && samples[j] == samples[i]) ++j;
      auto it = words.find(samples[i]);
      if (samples[i] != 0.0f && it != words.end() && !it->second.empty()) {
        result.words.push_back(
            {it->second, static_cast<float>(i) / 16000.0f, static_cast<float>(j) / 16000.0f});
        result.text += (result.text.empty() ? "" : " ") + it->second;
      }
      i = j;
    }
    return result;
  }

  std::optional<float> score(std::span<const float> samples) {
    calls.push_back({samples.size(), state->received()});
    if (!scripted.empty()) {
      auto next = scripted.front();
      scripted.pop_front();
      return next;
    }
    std::size_t user = 0;
    std::size_t other = 0;
    for (float s : samples) {
      user += s > 0 ? 1 : 0;
      other += s < 0 ? 1 : 0;
    }
    if (user + other == 0) return std::nullopt;
    return user >= other ? user_score : other_score;
  }

  void feed(const std::vector<float>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += 320) {
      std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(at),
                               samples.begin() + static_cast<std::ptrdiff_t>(std::min(at + 320, samples.size())));
      fed += chunk.size();
      state->on_samples(chunk);
      state->after_batch();
    }
  }

  std::vector<SessionEvent> drain() {
    std::vector<SessionEvent> out;
    while (auto e = events.try_recv()) {
      if (!e->is<SessionEvent::Level>() && !e->is<SessionEvent::SpeechState>()) out.push_back(std::move(*e));
    }
    return out;
  }

  SessionStats stats() {
    std::lock_guard lock(shared.stats->mutex);
    return shared.stats->stats;
  }

  struct Call {
    std::size_t samples;
    std::uint64_t received;
  };

  std::map<float, std::string> words;
  std::deque<std::optional<float>> scripted;
  std::optional<float> user_score = 0.9f;
  std::optional<float> other_score = 0.1f;
  std::vector<Call> calls;
  std::vector<std::size_t> decoded;
  std::size_t fed = 0;
  int chunks = 0;
  int last_sound = 0;
  SessionShared shared;
  Receiver<SessionEvent> events;
  std::unique_ptr<SessionState> state;
};

std::string typed(const std::vector<SessionEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (const auto* t = e.as<Text>()) out += t->committed;
  }
  return out;
}

std::vector<VoiceIgnored> ignored(const std::vector<SessionEvent>& events) {
  std::vector<VoiceIgnored> out;
  for (const auto& e : events) {
    if (const auto* v = e.as<VoiceIgnored>()) out.push_back(*v);
  }
  return out;
}

// Words from 1.0 s on, 0.2 s each with 0.1 s pauses, after a second of silence
// that fills the pre-roll. The onset comes with the chunk that ends at 1.02 s,
// so the window starts at 0.02 s and the checked stretch at 0.52 s.
Script speech_after_a_second(std::initializer_list<std::string> words, Voice voice = Voice::User) {
  Script script;
  script.gap(1.0);
  for (const auto& w : words) script.word(w, 0.2, voice).gap(0.1);
  return script;
}

const std::initializer_list<std::string> kTenWords = {"alpha", "bravo", "charlie", "delta", "echo",
                                                      "foxtrot", "golf", "hotel", "india", "juliet"};

// The first check comes when the stretch holds 1.5 s; below the accept score
// the utterance is dropped with a cleared tentative text, at it the held words
// are typed with the next decode; a stretch without an embedding is the user's.
TEST(SpeakerGating, FirstCheckAtOneAndAHalfSeconds) {
  const struct {
    std::optional<float> score;
    bool accepted;
  } cases[] = {{0.39f, false}, {0.4f, true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score ? *c.score : -9.0f);
    speaker::SpeakerGateParams params;
    params.word_check = false;
    SessionConfig config = Harness::config(params);
    config.decode_interval_ms = 500;
    Script script = speech_after_a_second(kTenWords, Voice::Other);
    Harness h(std::move(config), script);
    h.other_score = c.score;

    h.feed(std::vector<float>(script.samples.begin(), script.samples.begin() + samples_of(2.0)));
    EXPECT_EQ(h.state->verdict(), SpeakerVerdict::Pending);
    EXPECT_TRUE(h.calls.empty());
    const auto pending = h.drain();
    // Committed words are held and shown as tentative text only.
    EXPECT_EQ(typed(pending), "");
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(pending.back().as<Text>()->tentative, "Alpha bravo");

    h.feed(std::vector<float>(script.samples.begin() + samples_of(2.0), script.samples.begin() + samples_of(2.02)));
    ASSERT_EQ(h.calls.size(), 1u);
    EXPECT_EQ(h.calls[0].samples, samples_of(1.5));
    const auto at_check = h.drain();
    const SessionStats st = h.stats();
    if (c.accepted) {
      EXPECT_EQ(h.state->verdict(), SpeakerVerdict::Accept);
      // The check's own decode releases the held words.
      ASSERT_EQ(at_check.size(), 1u);
      EXPECT_EQ(*at_check[0].as<Text>(), (Text{"Alpha bravo", " charlie delta"}));
      EXPECT_EQ(st.segments_accepted, 1u);
    } else {
      EXPECT_EQ(h.state->verdict(), SpeakerVerdict::Reject);
      ASSERT_EQ(at_check.size(), 2u);
      EXPECT_EQ(*at_check[0].as<Text>(), (Text{"", ""}));
      EXPECT_EQ(*at_check[1].as<VoiceIgnored>(), (VoiceIgnored{1.5f, 0.39f, 0}));
      EXPECT_EQ(st.segments_rejected, 1u);
      EXPECT_EQ(h.state->window_samples(), 0u);
    }
    EXPECT_EQ(st.segment_scores, c.score ? std::vector<float>{*c.score} : std::vector<float>{});

    h.feed(std::vector<float>(script.samples.begin() + samples_of(2.02), script.samples.end()));
    h.feed(std::vector<float>(samples_of(1.0), 0.0f));
    EXPECT_EQ(h.state->text(),
              c.accepted ? "Alpha bravo charlie delta echo foxtrot golf hotel india juliet" : "");
  }
}

// While the user holds the floor, re-checks every 0.5 s score the last 1.5 s;
// one below the take-over score followed by one at it (or one without a score)
// changes nothing, two in a row cut the window where the first one's audio
// began: the part before is finalised and typed, the rest is another voice's.
TEST(SpeakerGating, TakeOverNeedsTwoLowReChecksInARow) {
  const struct {
    const char* name;
    std::vector<std::optional<float>> rechecks;  // at 2.52 s, 3.02 s, 3.52 s, ...
    bool taken_over;
  } cases[] = {
      {"low then at the score", {0.9f, 0.29f, 0.3f}, false},
      {"low, none, low", {0.9f, 0.29f, std::nullopt, 0.29f, 0.9f}, false},
      {"low, not a number, low", {0.9f, 0.29f, std::nanf(""), 0.29f, 0.9f}, false},
      {"two low", {0.9f, 0.29f, 0.29f}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    speaker::SpeakerGateParams params;
    params.word_check = false;
    SessionConfig config = Harness::config(params);
    // Nothing is committed by periodic decodes, so the cut alone decides.
    config.decode_interval_ms = 5000;
    Script script = speech_after_a_second(kTenWords);
    Harness h(std::move(config), script);
    h.scripted = {0.9f};  // the first check
    h.scripted.insert(h.scripted.end(), c.rechecks.begin(), c.rechecks.end());
    h.user_score = c.taken_over ? 0.1f : 0.9f;  // later re-checks: the other voice stays
    h.feed(script.samples);
    h.feed(std::vector<float>(samples_of(1.0), 0.0f));

    ASSERT_GE(h.calls.size(), 4u);
    EXPECT_EQ(h.calls[1].received, samples_of(2.52));
    EXPECT_EQ(h.calls[2].received, samples_of(3.02));
    EXPECT_EQ(h.calls[1].samples, samples_of(1.5));
    const auto events = h.drain();
    const SessionStats st = h.stats();
    if (c.taken_over) {
      // Cut at 1.52 s: 1.5 s of window are finalised (plus 0.7 s of padding).
      EXPECT_THAT(h.decoded, ElementsAre(samples_of(2.0), samples_of(1.5 + 0.7)));
      EXPECT_EQ(h.state->text(), "Alpha bravo");
      EXPECT_THAT(ignored(events), ElementsAre(VoiceIgnored{1.5f, 0.29f, 0}));
      EXPECT_EQ(st.segments_rejected, 1u);
    } else {
      EXPECT_EQ(h.state->text(), "Alpha bravo charlie delta echo foxtrot golf hotel india juliet");
      EXPECT_TRUE(ignored(events).empty());
      EXPECT_EQ(st.segments_rejected, 0u);
    }
  }
}

// Another voice took over after "test."; its audio never enters the window.
// Once the last 1.5 s score at least the accept score, decoding resumes from
// them, with a capital letter after the sentence end. With re-checks off, a
// rejected stretch stays rejected.
TEST(SpeakerGating, TheUserReturnsThroughTheTail) {
  const struct {
    const char* name;
    bool recheck;
    float tail_score;
    std::string text;
  } cases[] = {
      {"returns at the accept score", true, 0.4f, "Alpha test. Echo foxtrot golf hotel india juliet kilo"},
      {"stays out below it", true, 0.39f, "Alpha test."},
      {"no re-checks", false, 0.4f, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    speaker::SpeakerGateParams params;
    params.word_check = false;
    params.recheck = c.recheck;
    SessionConfig config = Harness::config(params);
    config.decode_interval_ms = 5000;
    Script script = speech_after_a_second(
        {"alpha", "test.", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo"});
    Harness h(std::move(config), script);
    // First check, a re-check, the take-over (cut at 1.52 s); then the tail at 4.02 s.
    h.scripted = {0.9f, 0.9f, 0.1f, 0.1f, c.tail_score};
    h.user_score = c.tail_score;
    if (!c.recheck) h.scripted = {0.1f};  // rejected at the first check instead
    h.feed(script.samples);
    h.feed(std::vector<float>(samples_of(1.0), 0.0f));

    EXPECT_EQ(h.state->text(), c.text);
    if (!c.recheck) {
      EXPECT_EQ(h.calls.size(), 1u);
      continue;
    }
    ASSERT_GE(h.calls.size(), 5u);
    EXPECT_EQ(h.calls[4].received, samples_of(4.02));
    EXPECT_EQ(h.calls[4].samples, samples_of(1.5));
    const SessionStats st = h.stats();
    EXPECT_EQ(st.segments_accepted, c.tail_score >= 0.4f ? 2u : 1u);
    EXPECT_EQ(st.segments_rejected, 1u);
  }
}

// An utterance that ends before the first check is checked when it ends; when
// it is rejected its window is never decoded and nothing is typed.
TEST(SpeakerGating, ShortUtteranceIsCheckedAtItsEnd) {
  for (float score : {0.39f, 0.4f}) {
    SCOPED_TRACE(score);
    Script script;
    script.gap(1.0).word("alpha", 0.5, Voice::Other);
    Harness h(Harness::config(), script, /*release_chunks=*/10);
    h.other_score = score;
    h.feed(script.samples);
    h.feed(std::vector<float>(samples_of(0.5), 0.0f));
    ASSERT_EQ(h.calls.size(), 1u + (score >= 0.4f ? 1u : 0u));  // + the word check when kept
    // From the mark at 0.52 s to the end of speech at 1.5 s + 0.2 s of release.
    EXPECT_EQ(h.calls[0].samples, samples_of(1.7 - 0.52));
    const auto events = h.drain();
    if (score < 0.4f) {
      EXPECT_EQ(h.decoded.size(), 1u);  // only the onset's decode
      EXPECT_EQ(h.state->text(), "");
      EXPECT_THAT(ignored(events), ElementsAre(VoiceIgnored{static_cast<float>(1.7 - 0.52), 0.39f, 0}));
      // The tentative word on display is cleared before the voice is reported.
      ASSERT_GE(events.size(), 2u);
      ASSERT_TRUE(events[events.size() - 2].is<Text>());
      EXPECT_EQ(*events[events.size() - 2].as<Text>(), (Text{"", ""}));
    } else {
      EXPECT_EQ(h.decoded.size(), 2u);
      EXPECT_EQ(h.state->text(), "Alpha");
    }
    EXPECT_EQ(h.stats().utterances, score < 0.4f ? 0u : 1u);
  }
}

// With the user's own words known (at least five, loud), a word more than 6 dB
// quieter than their median that scores below 0.4 is dropped; louder, or at
// the score, it is kept.
TEST(SpeakerGating, QuietForeignWordsAreDropped) {
  const struct {
    double db_below;
    float score;
    bool dropped;
  } cases[] = {
      {12.0, 0.39f, true}, {6.5, 0.39f, true}, {5.5, 0.39f, false}, {12.0, 0.4f, false}, {3.0, 0.1f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.db_below << " dB below, score " << c.score);
    speaker::SpeakerGateParams params;
    params.recheck = false;
    const auto quiet = static_cast<float>(0.3 * std::pow(10.0, -c.db_below / 20));
    Script script;
    script.gap(1.0);
    for (const char* w : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"}) {
      script.word(w, 0.3).gap(0.1);
    }
    // Someone else talks quietly in the background, one word among it.
    script.murmur(1.0, Voice::Other, quiet).word("kilo", 0.4, Voice::Other, quiet).murmur(1.0, Voice::Other, quiet);
    script.word("india", 0.3).gap(0.1).word("juliet", 0.3).gap(0.1).word("alpha", 0.3);
    Harness h(Harness::config(params), script);
    h.other_score = c.score;
    h.feed(script.samples);
    h.feed(std::vector<float>(samples_of(1.0), 0.0f));

    const auto events = h.drain();
    const std::string all = "Alpha bravo charlie delta echo foxtrot golf hotel kilo india juliet alpha";
    if (c.dropped) {
      EXPECT_EQ(h.state->text(), "Alpha bravo charlie delta echo foxtrot golf hotel india juliet alpha");
      const auto dropped = ignored(events);
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_NEAR(dropped[0].secs, 0.4f, 1e-5);
      EXPECT_EQ(dropped[0].similarity, c.score);
      EXPECT_EQ(dropped[0].words, 1u);
      EXPECT_EQ(h.stats().words_dropped, 1u);
    } else {
      EXPECT_EQ(h.state->text(), all);
      EXPECT_TRUE(ignored(events).empty());
      EXPECT_EQ(h.stats().words_dropped, 0u);
    }
  }
}

}  // namespace
}  // namespace core::session
