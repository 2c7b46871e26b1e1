// Speaker gating of the session ("Only my voice"): the first check of every
// stretch of speech, the re-checks while the user or another voice holds the
// floor, the per-word check of quiet foreign words, and holding committed
// words back until the stretch is judged. Without a speaker gate every hook
// lets everything through.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/session-state.h"

namespace core::session {
namespace {

// Moves one verdict per stretch of speech through Pending, Accept and Reject, using similarity
// scores from score_speaker. gate_onset must run first for a stretch, because it sets
// speech_mark_, the place in window_ where the first check starts reading. While the verdict is
// Pending or Accept the audio scored comes from window_; after a Reject it comes from tail_, which
// keeps only recent samples. Both kinds of re-check share since_check_ as their sample counter.
// The word functions read the same verdict to choose between holding, releasing and discarding
// text.
constexpr std::string_view kTarget = "quorvane_core::session";
constexpr double kRate = 16000.0;
// A take-over re-check needs this much audio before the scored stretch, so a
// cut leaves something of the user's speech to finalise.
constexpr std::uint64_t kTakeoverLead = 8000;
// Only words this much like the user teach the gate the user's own level.
constexpr float kOwnWordScore = 0.5f;

std::uint64_t samples_of(float secs) {
  // Written as a negation so that NaN returns 0 too, like zero and negative lengths; converting
  // NaN or a negative number to an unsigned type is undefined.
  if (!(secs > 0)) return 0;
  // Rounds down: 0.5 gives 8000, while 0.7f is stored slightly below 0.7 and gives 11199, not
  // 11200.
  return static_cast<std::uint64_t>(std::floor(static_cast<double>(secs) * kRate));
}

std::string optional_text(std::optional<float> value) {
  return value ? "Some(" + speaker::format_f32(*value) + ")" : "None";
}

}  // namespace

std::string_view verdict_name(SpeakerVerdict verdict) {
  switch (verdict) {
    case SpeakerVerdict::Pending: return "Pending";
    case SpeakerVerdict::Accept: return "Accept";
    case SpeakerVerdict::Reject: return "Reject";
  }
  return "Pending";
}

// Empty means that no gate was set up, which a caller can tell apart from Accept.
std::optional<SpeakerVerdict> SessionState::verdict() const {
  if (!hold_) return std::nullopt;
  return hold_->verdict;
}

void SessionState::gate_setup(Scorer scorer) {
  scorer_ = std::move(scorer);
  if (!config_.speaker_gate) return;
  const speaker::SpeakerGateParams& params = config_.speaker_gate->params;
  // Starts at Accept so that words arriving before the first onset are not held; gate_onset is
  // what moves it to Pending.
  hold_.emplace(SpeakerHold{{}, params, SpeakerVerdict::Accept});
  if (params.word_check) word_gate_.emplace(WordGate{{}, {}, params});
}

// Word levels compare raw loudness, so they must not follow the gain.
void SessionState::gate_raw_samples(std::span<const float> raw) {
  // gate_words_by_speaker looks these levels up by input position counted from received_, so the
  // samples passed here have to line up with that count.
  if (word_gate_) speaker::append_levels(word_gate_->levels, raw);
}

void SessionState::gate_onset() {
  if (!hold_) return;
  hold_->verdict = SpeakerVerdict::Pending;
  hold_->held.clear();
  const std::uint64_t pre_roll = samples_of(hold_->params.pre_roll_secs);
  // Reaches back before the onset: with 20000 samples in the window and a pre-roll of 0.5 s the
  // mark is 12000. A window shorter than the pre-roll gives 0 instead of wrapping.
  speech_mark_ = window_.size() > pre_roll ? window_.size() - pre_roll : 0;
  since_check_ = 0;
  tail_.clear();
  // A strike left from an earlier stretch would let a single low re-check cut this one.
  strike_.reset();
}

// Returns true once another voice holds the floor; by then the window has been dropped by the
// first check or finalised by the take-over.
bool SessionState::gate_speech_chunk(std::span<const float> samples) {
  if (!hold_) return false;
  if (hold_->verdict == SpeakerVerdict::Pending) {
    // A mark beyond the end of the window counts as no audio. Plain unsigned subtraction would
    // wrap to a huge length and start the check at once.
    const std::uint64_t stretch = window_.size() > speech_mark_ ? window_.size() - speech_mark_ : 0;
    if (static_cast<double>(stretch) / kRate < static_cast<double>(hold_->params.first_check_secs)) return false;
    if (check_speaker_segment() == SpeakerVerdict::Reject) return true;
    // The held words go out with the next decode.
    decode_due_ = true;
    // The first take-over re-check then waits a full interval from this verdict.
    since_check_ = 0;
    return false;
  }
  if (hold_->verdict == SpeakerVerdict::Accept && hold_->params.recheck) return takeover_recheck(samples.size());
  return false;
}

void SessionState::gate_rejected_chunk(std::span<const float> samples, bool speech) {
  // The end of speech leaves the verdict at Reject; the next gate_onset resets it.
  if (!speech) {
    send(SessionEvent::SpeechState{true});
    in_speech_ = false;
    tail_.clear();
    return;
  }
  if (!hold_ || !hold_->params.recheck) return;
  const speaker::SpeakerGateParams& p = hold_->params;
  const std::uint64_t capacity = samples_of(p.recheck_window_secs);
  tail_.insert(tail_.end(), samples.begin(), samples.end());
  // Keeps the newest samples: with a capacity of 24000 and 24320 collected, the oldest 320 go.
  if (tail_.size() > capacity) tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(capacity));
  since_check_ += samples.size();
  // Needs a full tail as well as a full interval. The counter also runs while the tail fills, so
  // the two waits overlap.
  if (tail_.size() < capacity || since_check_ < samples_of(p.recheck_interval_secs)) return;

  // Reset before scoring, so a low or failed score also waits a whole interval before the next
  // try.
  since_check_ = 0;
  std::vector<float> audio(tail_.begin(), tail_.end());
  const std::optional<float> score = score_speaker(audio);
  // No score keeps the rejection, unlike in check_speaker_segment, where no score accepts.
  if (!score || *score < p.accept_score) return;

  log::debug(kTarget, "speaker: re-check {} -> the user's voice starts", optional_text(score));
  hold_->verdict = SpeakerVerdict::Accept;
  hold_->held.clear();
  {
    std::lock_guard lock(shared_.stats->mutex);
    // The same stretch was already counted as rejected, so it adds to both totals.
    shared_.stats->stats.segments_accepted += 1;
  }
  // Decoding resumes from the re-checked audio, as a new sentence.
  window_ = std::move(audio);
  tail_.clear();
  speech_mark_ = 0;
  // None of this audio has been decoded in the new window, so all of it counts as waiting.
  since_decode_ = window_.size();
  decode_due_ = true;
  text_.sentence_start = true;
  text_.continuation = false;
}

bool SessionState::gate_before_finalize() {
  if (!hold_) return true;
  // Speech that ends before first_check_secs is still Pending here and is judged on whatever audio
  // it has. A Reject has already emptied the window, so false means there is nothing to finalise.
  if (hold_->verdict == SpeakerVerdict::Pending) check_speaker_segment();
  return hold_->verdict != SpeakerVerdict::Reject;
}

SpeakerVerdict SessionState::check_speaker_segment() {
  if (!hold_ || !config_.speaker_gate) return SpeakerVerdict::Accept;
  const speaker::SpeakerGateParams& p = hold_->params;
  // The clamp keeps subspan in range when the mark lies past the window's end; the stretch is then
  // empty.
  const std::size_t from = std::min<std::uint64_t>(speech_mark_, window_.size());
  const std::span<const float> stretch = std::span<const float>(window_).subspan(from);
  const double secs = static_cast<double>(stretch.size()) / kRate;

  const double begin = clock_();
  const std::optional<float> score = score_speaker(stretch);
  const double took = std::max(clock_() - begin, 0.0);
  // A stretch that gives no embedding is the user's.
  const SpeakerVerdict verdict =
      score && *score < p.accept_score ? SpeakerVerdict::Reject : SpeakerVerdict::Accept;
  hold_->verdict = verdict;
  if (verdict == SpeakerVerdict::Reject) hold_->held.clear();
  log::debug(kTarget, "speaker: {:.2} s segment, score {} -> {} ({} ms)", secs, optional_text(score),
             verdict_name(verdict), took * 1000.0);
  {
    std::lock_guard lock(shared_.stats->mutex);
    auto& st = shared_.stats->stats;
    if (score) st.segment_scores.push_back(*score);
    if (verdict == SpeakerVerdict::Reject) {
      st.segments_rejected += 1;
    } else {
      st.segments_accepted += 1;
    }
  }
  if (verdict == SpeakerVerdict::Accept) return verdict;

  // Another voice: drop the utterance, keep its end for the re-checks.
  const std::size_t keep = std::min<std::uint64_t>(samples_of(p.recheck_window_secs), window_.size());
  // Must copy before window_ is cleared below, as these samples are where gate_rejected_chunk
  // continues.
  tail_.assign(window_.end() - static_cast<std::ptrdiff_t>(keep), window_.end());
  since_check_ = 0;
  // A fresh state forgets the other voice's words, so they cannot agree with later decodes. A
  // configured limit of 0 or 1 is raised to 2.
  agreement_ = agreement::AgreementState(std::max<std::uint64_t>(config_.force_commit_limit, 2));
  window_.clear();
  words_.clear();
  since_decode_ = 0;
  decode_due_ = false;
  publish_text(std::string(), std::string());
  // Reading the score is valid because Reject is only reached with one. The zero is the count of
  // single words dropped, as the whole stretch was ignored.
  send(SessionEvent::VoiceIgnored{static_cast<float>(secs), *score, 0});
  return verdict;
}

std::optional<float> SessionState::score_speaker(std::span<const float> samples) {
  std::optional<float> result;
  const double begin = clock_();
  // A scorer that was handed in takes precedence over the gate's own extractor and profile. If
  // neither way is available the result stays empty.
  if (scorer_) {
    result = scorer_(samples);
  } else if (config_.speaker_gate && config_.speaker_gate->extractor && config_.speaker_gate->profile) {
    if (auto embedding = speaker::embed(*config_.speaker_gate->extractor, samples)) {
      result = speaker::score(*config_.speaker_gate->profile, *embedding);
    }
  }
  // A score that is not a number decides nothing: the check failed.
  if (result && !std::isfinite(*result)) result.reset();
  const double took = std::max(clock_() - begin, 0.0);
  // Locks the stats mutex itself, so callers must not hold it while scoring. The time is counted
  // even when no score came out.
  std::lock_guard lock(shared_.stats->mutex);
  auto& st = shared_.stats->stats;
  st.speaker_secs += took;
  st.max_speaker_secs = std::max(st.max_speaker_secs, took);
  return result;
}

bool SessionState::takeover_recheck(std::size_t chunk) {
  const speaker::SpeakerGateParams& p = hold_->params;
  since_check_ += chunk;
  const std::uint64_t scored_len = samples_of(p.recheck_window_secs);
  // With a 1.5 s re-check window this needs 24000 + 8000 samples, or 2 s. The size test also keeps
  // the subspan below in range.
  if (window_.size() < scored_len + kTakeoverLead || since_check_ < samples_of(p.recheck_interval_secs)) {
    return false;
  }
  since_check_ = 0;
  const auto scored = std::span<const float>(window_).subspan(window_.size() - scored_len);
  const std::optional<float> score = score_speaker(scored);
  // One good or missing score clears the strike, so low scores must follow each other directly to
  // cause a cut.
  if (!score || *score >= p.takeover_score) {
    strike_.reset();
    return false;
  }
  // Stored as an input position rather than a window index, so it stays right if the window is
  // trimmed before the next re-check.
  if (!strike_) {
    // Where the audio of this first low re-check began.
    strike_ = received_ - std::min<std::uint64_t>(received_, scored_len);
    return false;
  }

  // Two low re-checks in a row: cut where the first one's audio began.
  const std::uint64_t strike = *strike_;
  strike_.reset();
  const std::uint64_t window_start = received_ - std::min<std::uint64_t>(received_, window_.size());
  // Example with a 24000-sample re-check window: a first low score at input 100000 sets the strike
  // to 76000. At 108000 a window of 40000 starts at 68000, so the cut is 8000 and the other 32000
  // samples go to the rest. If the window now starts after the strike, the cut is 0.
  const std::size_t cut =
      std::min<std::uint64_t>(strike > window_start ? strike - window_start : 0, window_.size());
  log::debug(kTarget, "speaker: re-check {} twice -> another voice took over", optional_text(score));
  std::vector<float> rest(window_.begin() + static_cast<std::ptrdiff_t>(cut), window_.end());
  window_.resize(cut);
  // Runs while the verdict is still Accept, since gate_before_finalize and hold_or_release both
  // turn words away under Reject. The second argument is how many received samples lie beyond the
  // shortened window.
  finalize_window(FinalizeMode::Cut, rest.size());
  hold_->verdict = SpeakerVerdict::Reject;
  {
    std::lock_guard lock(shared_.stats->mutex);
    shared_.stats->stats.segments_rejected += 1;
  }
  // May be longer than the re-check window; the next gate_rejected_chunk trims it.
  tail_.assign(rest.begin(), rest.end());
  publish_text(std::string(), std::string());
  send(SessionEvent::VoiceIgnored{p.recheck_window_secs, *score, 0});
  return true;
}

SessionState::GatedWords SessionState::gate_words_by_speaker(const std::vector<std::string>& texts,
                                                             const std::vector<asr::Word>& words, std::size_t n,
                                                             std::uint64_t behind) {
  GatedWords out;
  const std::size_t v = texts.size();
  // The texts are the last v of the first n words: n = 7 and v = 3 judge words 4, 5 and 6.
  const std::size_t first = n >= v ? n - v : 0;
  auto pass = [&] {
    out.texts = texts;
    for (std::size_t i = first; i < n && i < words.size(); ++i) out.words.push_back(words[i]);
    return out;
  };
  if (v == 0 || !config_.speaker_gate || !word_gate_) return pass();
  const speaker::SpeakerGateParams& p = word_gate_->params;
  const std::uint64_t len = samples_of(p.word_window_secs);
  // A window shorter than one measuring chunk would make last_start wrap, so such a batch passes
  // unjudged.
  if (window_.size() < len || n < v || n > words.size()) return pass();
  for (std::size_t i = 0; i < v; ++i) {
    const asr::Word& w = words[first + i];
    // One mismatched text or missing time passes the whole batch; the loop below relies on this
    // when it reads start and end.
    if (w.text != texts[i] || !w.start || !w.end) return pass();
  }

  // Input position of the window's first sample.
  const std::uint64_t window_at = received_ - std::min<std::uint64_t>(received_, behind + window_.size());
  const auto last_start = static_cast<std::int64_t>(window_.size() - len);
  // Works in signed numbers because a word near the window's start gives a negative position,
  // which becomes 0.
  auto chunk_start = [&](double at) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(at)), 0, last_start));
  };
  struct Measure {
    std::optional<float> level;
    std::optional<float> score;
  };
  auto measure = [&](std::size_t at) {
    // Both readings cover the same samples: the level is found by input position, the score by
    // offset in the window.
    return Measure{speaker::word_level(word_gate_->levels, window_at + at, window_at + at + len),
                   score_speaker(std::span<const float>(window_).subspan(at, len))};
  };

  std::uint32_t dropped = 0;
  float dropped_secs = 0;
  std::optional<float> lowest;
  for (std::size_t i = 0; i < v; ++i) {
    const asr::Word& w = words[first + i];
    const float duration = *w.end - *w.start;
    // The middle of the word's first half second.
    const double centre = (*w.start + std::min(std::max(duration, 0.0f), 0.5f) / 2.0f) * kRate;
    // For a word from 2.0 to 2.25 s and a 1 s chunk the centre is 34000, so this chunk starts at
    // 26000 and the one below at 18000.
    const std::size_t a = chunk_start(centre - static_cast<double>(len / 2));
    const std::size_t b = chunk_start(centre - static_cast<double>(len));
    // Read again for each word, because words kept earlier in this loop may have changed it.
    const std::optional<float> own = speaker::own_level(word_gate_->own_levels);
    auto foreign = [&](const Measure& m) {
      // The word must be both quiet and unlike the user. With an own level of -30 and a margin of
      // 10, only levels below -40 count as quiet. Any missing value keeps the word.
      return m.score && m.level && own && *m.level < *own - p.quiet_word_db && *m.score < p.quiet_word_score;
    };
    Measure m = measure(a);
    bool is_foreign = foreign(m);
    // Near the edges of the window both starts can clamp to the same place, where a second
    // measurement would only repeat the first.
    if (is_foreign && b != a) {
      // The chunk that ends at the word's centre decides: the word may only
      // be quiet because its chunk reaches into a pause after it.
      m = measure(b);
      is_foreign = foreign(m);
    }
    if (is_foreign) {
      log::debug(kTarget, "speaker: word {} at {:.2} s dropped, score {}, level {} dBFS, own {}", w.text, *w.start,
                 optional_text(m.score), optional_text(m.level), optional_text(own));
      dropped += 1;
      dropped_secs += std::max(duration, 0.0f);
      lowest = lowest ? std::min(*lowest, *m.score) : *m.score;
      std::lock_guard lock(shared_.stats->mutex);
      shared_.stats->stats.words_dropped += 1;
      continue;
    }
    out.texts.push_back(texts[i]);
    out.words.push_back(w);
    // While the stretch is Pending the voice may be someone else's, so its words are kept but
    // teach no level.
    const bool decided = !hold_ || hold_->verdict != SpeakerVerdict::Pending;
    if (decided && m.score && m.level && *m.score >= kOwnWordScore) {
      auto& own_levels = word_gate_->own_levels;
      own_levels.push_back(*m.level);
      if (own_levels.size() > kMaxOwnLevels) {
        own_levels.erase(own_levels.begin(), own_levels.end() - static_cast<std::ptrdiff_t>(kMaxOwnLevels));
      }
    }
  }
  if (dropped > 0) out.dropped = SessionEvent::VoiceIgnored{dropped_secs, *lowest, dropped};
  return out;
}

SessionState::Release SessionState::hold_or_release(std::vector<std::string> kept, std::size_t first_word,
                                                    std::size_t end_word) {
  Release out;
  out.first_word = first_word;
  out.end_word = end_word;
  if (!hold_) {
    out.type_now = std::move(kept);
    return out;
  }
  switch (hold_->verdict) {
    case SpeakerVerdict::Pending:
      hold_->held.insert(hold_->held.end(), std::make_move_iterator(kept.begin()),
                         std::make_move_iterator(kept.end()));
      // A copy of everything held so far, not just the new words; hold_ keeps its own list until
      // the verdict.
      out.held = hold_->held;
      // Makes the range from first_word to end_word empty, since nothing is typed yet.
      out.first_word = end_word;
      break;
    // With first_word 5 and three held words the range starts at 2, so it covers both groups.
    case SpeakerVerdict::Accept: {
      // Held words were decoded right before the new ones.
      out.first_word = first_word - std::min(first_word, hold_->held.size());
      out.type_now = std::move(hold_->held);
      // A moved-from vector has no guaranteed content, so it is emptied explicitly; leftovers
      // would be typed again next time.
      hold_->held.clear();
      out.type_now.insert(out.type_now.end(), std::make_move_iterator(kept.begin()),
                          std::make_move_iterator(kept.end()));
      break;
    }
    case SpeakerVerdict::Reject:
      // The words are left out of both lists, and the empty range matches that.
      out.first_word = end_word;
      break;
  }
  return out;
}

}  // namespace core::session
