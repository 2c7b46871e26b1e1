// The session's decoding window: pre-roll and onset, periodic decodes with the
// agreement of successive hypotheses, trims, the cut at the quietest point and
// the finalisation of utterances.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/session-format.h"
#include "core/session-state.h"
#include "core/vocab.h"

namespace core::session {
namespace {

constexpr std::string_view kTarget = "quorvane_core::session";
constexpr std::uint64_t kSamplesPerMs = 16;
constexpr double kRate = 16000.0;
// Finalisation pads the window with silence so the recogniser hears its edges.
constexpr std::size_t kPadBefore = 4800;
// 0.4 s of silence follow the audio and 0.3 s precede it. Only the front pad moves word times, so
// finalize_window subtracts that one alone.
constexpr std::size_t kPadAfter = 6400;
// 0.15 s. A shorter window is not decoded at its end; finalize_window then falls back on the
// previous hypothesis.
constexpr std::size_t kMinFinalSamples = 2400;
// The quietest-point search: the last 4 s in 100 ms frames every 50 ms.
constexpr std::size_t kCutSearch = 64000;
constexpr std::size_t kCutFrame = 1600;
// Half a frame, so that the start of the quietest frame plus one hop is also the middle of that
// frame.
constexpr std::size_t kCutHop = 800;

// The negated comparison also catches NaN, which like a negative value has no defined conversion
// to an unsigned integer. Fractions of a sample are dropped.
std::uint64_t secs_to_samples(double secs) {
  if (!(secs > 0)) return 0;
  return static_cast<std::uint64_t>(std::floor(secs * kRate));
}

double secs(std::size_t samples) { return static_cast<double>(samples) / kRate; }

float rms_of(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

std::vector<std::string> texts_of(const std::vector<asr::Word>& words) {
  std::vector<std::string> texts;
  texts.reserve(words.size());
  for (const auto& w : words) texts.push_back(w.text);
  return texts;
}

// Looks at the last byte only, so a closing quote or bracket after the full stop hides the
// sentence end from trim_after_decode.
bool ends_sentence(const std::string& word) {
  if (word.empty()) return false;
  char last = word.back();
  return last == '.' || last == '?' || last == '!';
}

}  // namespace

// A chunk longer than the ring is reduced to its newest samples first, so that no slot is written
// twice. A capacity of 0 keeps nothing and must return before the modulo.
void PrerollRing::push(std::span<const float> samples) {
  const std::size_t cap = buffer_.size();
  if (cap == 0) return;
  if (samples.size() >= cap) samples = samples.subspan(samples.size() - cap);
  for (float s : samples) {
    buffer_[head_] = s;
    head_ = (head_ + 1) % cap;
  }
  size_ = std::min(cap, size_ + samples.size());
}

// Empties the ring. The oldest sample lies size_ places behind head_; adding cap first keeps the
// unsigned subtraction from wrapping. With cap 5, head_ 2 and size_ 4 the start is (2 + 5 - 4) % 5
// = 3, and slots 3, 4, 0, 1 are read.
std::vector<float> PrerollRing::take() {
  const std::size_t cap = buffer_.size();
  std::vector<float> out;
  out.reserve(size_);
  std::size_t start = (head_ + cap - size_) % (cap == 0 ? 1 : cap);
  for (std::size_t i = 0; i < size_; ++i) out.push_back(buffer_[(start + i) % cap]);
  size_ = 0;
  head_ = 0;
  return out;
}

// The pre-roll is sized from the member config_, not from the parameter, which has been moved from
// by then. This relies on config_ being declared before preroll_ in the class.
SessionState::SessionState(asr::LoadedModel model, SessionConfig config, Sender<SessionEvent> sender,
                           VoiceDetector detector, SessionShared shared, Decoder decoder, Clock clock,
                           Scorer scorer)
    : model_(std::move(model)),
      config_(std::move(config)),
      sender_(std::move(sender)),
      detector_(std::move(detector)),
      preroll_(static_cast<std::size_t>(config_.preroll_ms) * kSamplesPerMs),
      shared_(std::move(shared)),
      decoder_(std::move(decoder)),
      clock_(std::move(clock)) {
  agreement_.force_commit_limit = std::max<std::uint64_t>(config_.force_commit_limit, 2);
  if (config_.agc) agc_.emplace(*config_.agc);
  text_.capitalize = config_.capitalize;
  text_.sentence_start = true;
  text_.continuation = false;
  gate_setup(std::move(scorer));
}

void SessionState::send(SessionEvent::Value event) {
  // A receiver that is gone only loses the event.
  (void)sender_.send(SessionEvent{std::move(event)});
}

void SessionState::on_message(const audio::AudioMessage& message) {
  if (const auto* samples = std::get_if<audio::AudioMessage::Samples>(&message.value)) {
    on_samples(samples->samples);
  } else if (const auto* error = std::get_if<audio::AudioMessage::Error>(&message.value)) {
    send(SessionEvent::AudioError{error->text});
  }
}

// The speaker gate gets the raw audio; level, detector, pre-roll and window all get the audio
// after gain. received_ grows before the detector runs, so the times taken at an onset include the
// chunk that caused it.
void SessionState::on_samples(const std::vector<float>& raw) {
  gate_raw_samples(raw);
  // Declared out here because samples becomes a view of it and must stay valid to the end of the
  // call.
  std::vector<float> gained;
  std::span<const float> samples = raw;
  if (agc_) {
    gained = agc::apply_auto_gain(*agc_, raw);
    samples = gained;
  }
  received_ += samples.size();

  level_buffer_.insert(level_buffer_.end(), samples.begin(), samples.end());
  // The minimum of 1 makes an interval of 0 send a level per chunk, yet none for an empty chunk
  // with nothing buffered.
  const std::size_t level_samples =
      std::max<std::size_t>(static_cast<std::size_t>(config_.level_interval_ms) * kSamplesPerMs, 1);
  if (level_buffer_.size() >= level_samples) {
    float level = rms_of(level_buffer_);
    level_buffer_.clear();
    send(SessionEvent::Level{level});
  }

  {
    std::lock_guard lock(shared_.stats->mutex);
    auto& st = shared_.stats->stats;
    st.audio_secs = audio_secs();
    if (agc_) {
      st.agc_floor_db = agc_->floor_db;
      st.agc_gain_db = agc_->gain_db;
      st.max_agc_gain_db = std::max(st.max_agc_gain_db, agc_->gain_db);
    }
  }

  // The detector hears each chunk in whatever state the session is, so its own run of speech or
  // silence has no holes. A chunk then takes exactly one of the three paths; the onset chunk
  // reaches the window through the pre-roll and is not appended again.
  const bool speech = detector_(samples);
  if (!in_speech_) {
    before_speech(samples, speech);
  } else if (gate_rejecting()) {
    gate_rejected_chunk(samples, speech);
  } else {
    during_speech(samples, speech);
  }
}

// The push comes before the onset, so the chunk that triggered the detector ends the pre-roll that
// opens the window. With a pre-roll of 0 ms the window starts empty and fills from the next chunk.
void SessionState::before_speech(std::span<const float> samples, bool speech) {
  preroll_.push(samples);
  if (speech) onset();
}

void SessionState::onset() {
  {
    std::optional<asr::LoadedModel> waiting;
    {
      std::lock_guard lock(shared_.model_slot->mutex);
      // Swapping with an empty optional takes the model and clears the slot in one step. The
      // assignment to model_ waits until the lock is released, so whoever fills the slot is not
      // held up by it.
      waiting.swap(shared_.model_slot->model);
    }
    if (waiting) model_ = std::move(*waiting);
  }
  in_speech_ = true;
  send(SessionEvent::SpeechState{false});
  {
    std::lock_guard lock(shared_.stats->mutex);
    auto& st = shared_.stats->stats;
    if (!st.speech_started_secs) st.speech_started_secs = audio_secs();
  }
  window_ = preroll_.take();
  // The pre-roll counts towards the decode interval: with 16000 samples kept and an interval of
  // 1000 ms the first decode is due at once.
  since_decode_ = window_.size();
  text_.sentence_start = true;
  text_.continuation = false;
  gate_onset();
  decode_due_ = since_decode_ >= static_cast<std::uint64_t>(config_.decode_interval_ms) * kSamplesPerMs;
}

// The chunk joins the window before the flag is looked at, so the chunk on which the detector lets
// go is still part of the final decode. The silent state is sent ahead of the utterance's last
// Text.
void SessionState::during_speech(std::span<const float> samples, bool speech) {
  window_.insert(window_.end(), samples.begin(), samples.end());
  since_decode_ += samples.size();
  if (!speech) {
    send(SessionEvent::SpeechState{true});
    finalize_window(FinalizeMode::EndOfUtterance);
    in_speech_ = false;
    return;
  }
  if (gate_speech_chunk(samples)) return;
  // The length limit is tested before the decode interval, so a chunk that causes a cut does not
  // also ask for a periodic decode. decode_due_ is only a flag; after_batch does the work, which
  // lets many chunks of one batch share one decode.
  if (window_.size() >= secs_to_samples(config_.max_window_secs)) {
    cut_at_quietest();
  } else if (since_decode_ >= static_cast<std::uint64_t>(config_.decode_interval_ms) * kSamplesPerMs) {
    decode_due_ = true;
  }
}

void SessionState::cut_at_quietest() {
  const std::size_t len = window_.size();
  // A 12 s window of 192000 samples is searched from sample 128000; a window of 4 s or less is
  // searched from its start.
  const std::size_t search = len > kCutSearch ? len - kCutSearch : 0;
  std::optional<std::size_t> best;
  float best_rms = 0;
  for (std::size_t f = search; f + kCutFrame <= len; f += kCutHop) {
    float value = rms_of(std::span<const float>(window_).subspan(f, kCutFrame));
    // The strict comparison keeps the first of equally quiet frames. In a 12 s window with silence
    // from 9.5 s to 9.7 s, the frame at 152000 wins and the cut falls at 152800, or 9.55 s.
    if (!best || value < best_rms) {
      best = f;
      best_rms = value;
    }
  }
  // Without room for a single frame the cut is the window's end and nothing is left over.
  const std::size_t cut = best ? *best + kCutHop : len;

  // Committed words that begin after the cut belong to the rest of the window.
  // They stay committed there; emptying the agreement would type them again.
  const double cut_secs = secs(cut);
  const std::size_t n = std::min<std::size_t>(agreement_.hypothesis_committed, words_.size());
  // Walks back from the last committed word while words start at or after the cut; a word without
  // a start time ends the walk. With two committed words, the second starting at 9.7 s and a cut
  // at 9.55 s, one word is carried.
  std::size_t carry_from = n;
  while (carry_from > 0 && words_[carry_from - 1].start && *words_[carry_from - 1].start >= cut_secs) --carry_from;
  const std::size_t carried = std::min(n - carry_from, agreement_.committed.size());
  std::vector<std::string> carried_texts;
  std::vector<std::string> rest_hypothesis;
  std::vector<asr::Word> rest_words;
  if (carried > 0) {
    carried_texts.assign(agreement_.committed.end() - static_cast<std::ptrdiff_t>(carried),
                         agreement_.committed.end());
    // For the finalisation below, the agreement holds only the words in front of the cut. Setting
    // previous to the same list means that a fallback without a decode has no later word to
    // commit.
    agreement_.committed.resize(agreement_.committed.size() - carried);
    agreement_.previous = agreement_.committed;
    agreement_.hypothesis_committed = n - carried;
    // Times are made relative to the cut, as the rest becomes a window of its own: a start of 9.7
    // s becomes 0.15 s.
    for (std::size_t i = n - carried; i < words_.size(); ++i) {
      asr::Word w = words_[i];
      if (w.start) *w.start -= static_cast<float>(cut_secs);
      if (w.end) *w.end -= static_cast<float>(cut_secs);
      rest_hypothesis.push_back(w.text);
      rest_words.push_back(std::move(w));
    }
  }

  // Saved first, because finalize_window clears window_ and words_ and finishes the agreement. For
  // the same reason the window and the carried words are put back only after that call. The length
  // of the rest is passed along so that word latencies still find where the front began.
  std::vector<float> rest(window_.begin() + static_cast<std::ptrdiff_t>(cut), window_.end());
  window_.resize(cut);
  finalize_window(FinalizeMode::Cut, rest.size());
  window_ = std::move(rest);
  since_decode_ = window_.size();
  if (carried > 0) {
    agreement_.committed = std::move(carried_texts);
    agreement_.previous = std::move(rest_hypothesis);
    agreement_.hypothesis_committed = carried;
    words_ = std::move(rest_words);
  }
  std::lock_guard lock(shared_.stats->mutex);
  shared_.stats->stats.forced_cuts += 1;
}

// Once the audio stop is requested, a due decode is left undone and the remaining audio waits for
// finish.
void SessionState::after_batch() {
  if (in_speech_ && decode_due_ && !shared_.audio_stop->load()) decode_step();
}

// The stats lock is taken only after the decoder returns, so readers of the stats do not wait for
// a decode. The length is that of the samples passed in, so final decodes count their padding. A
// clock that steps back counts as 0.
asr::DecodeResult SessionState::timed_decode(std::span<const float> samples) {
  const double begin = clock_();
  asr::DecodeResult result = decoder_(model_, samples);
  const double took = std::max(clock_() - begin, 0.0);
  const double length = secs(samples.size());
  std::lock_guard lock(shared_.stats->mutex);
  auto& st = shared_.stats->stats;
  st.windows += 1;
  st.decode_secs += took;
  st.max_decode_secs = std::max(st.max_decode_secs, took);
  st.decoded_audio_secs += length;
  st.last_decode_secs = took;
  st.last_window_secs = length;
  st.longest_window_secs = std::max(st.longest_window_secs, length);
  return result;
}

// One round of agreement: decode the whole window, commit what agrees with earlier hypotheses,
// pass that through the speaker gate, publish, then trim. Trimming must come last, since latencies
// are worked out from the window size and word times of this decode.
void SessionState::decode_step() {
  decode_due_ = false;
  since_decode_ = 0;
  asr::DecodeResult result = timed_decode(window_);
  std::vector<asr::Word> words = std::move(result.words);
  // Cleaning precedes texts_of, so the agreement compares cleaned words and its counts remain
  // valid indexes into words.
  vocab::clean_transcript(config_.word_fixes, words);

  const std::vector<std::string> hypothesis = texts_of(words);
  agreement::AgreementOutcome outcome = agreement::commit_agreed_words(agreement_, hypothesis);
  if (log::enabled(log::Level::Debug, kTarget)) {
    log::debug(kTarget, "win {:.2}s [{}] -> commit {} tent {}", secs(window_.size()), join_words(hypothesis),
               quoted_list(outcome.committed), quoted_list(outcome.tentative));
  }
  if (outcome.forced > 0) {
    std::lock_guard lock(shared_.stats->mutex);
    shared_.stats->stats.forced_words += outcome.forced;
  }

  // The first n words of this hypothesis are committed, and the last newly of those came from this
  // round. With n = 5 and newly = 2, the range given to the latency count is words 3 and 4.
  const std::size_t n = std::min<std::size_t>(agreement_.hypothesis_committed, words.size());
  const std::size_t newly = std::min(outcome.committed.size(), n);
  GatedWords kept = gate_words_by_speaker(outcome.committed, words, n, 0);
  Release release = hold_or_release(std::move(kept.texts), n - newly, n);
  record_word_latency(words, release.first_word, release.end_word, 0);

  const std::string committed = text_.append_words(release.type_now);
  // Committed words that the gate holds back are shown as tentative, in front of the undecided
  // ones, which keeps the spoken order.
  std::vector<std::string> tentative_words = std::move(release.held);
  tentative_words.insert(tentative_words.end(), outcome.tentative.begin(), outcome.tentative.end());
  const std::string tentative = text_.format_words(tentative_words);
  publish_text(committed, tentative);
  if (kept.dropped) send(*kept.dropped);

  if (result.timed) {
    words_ = std::move(words);
  } else {
    // Without times no cut can be placed, and an empty list keeps finish and cut_at_quietest from
    // using the words of an older decode.
    words_.clear();
  }
  if (result.timed && !gate_pending()) trim_after_decode(n);
}

// Covers the words from first up to but not including end; words without an end time are skipped.
// The window starts at received_ less its own size and the behind samples after it. With 2 s
// received, a 2 s window and a word ending at 0.4 s, a clock at 2.05 s gives 1.65 s.
void SessionState::record_word_latency(const std::vector<asr::Word>& words, std::size_t first, std::size_t end,
                                       std::uint64_t behind) {
  end = std::min(end, words.size());
  if (first >= end) return;
  const double now = clock_();
  // Input position of the window's first sample.
  const double window_start =
      static_cast<double>(received_ - std::min<std::uint64_t>(received_, behind + window_.size())) / kRate;
  std::lock_guard lock(shared_.stats->mutex);
  auto& st = shared_.stats->stats;
  for (std::size_t i = first; i < end; ++i) {
    if (!words[i].end) continue;
    const double latency = std::max(now - (window_start + *words[i].end), 0.0);
    st.word_latency_sum_secs += latency;
    st.max_word_latency_secs = std::max(st.max_word_latency_secs, latency);
    st.word_latency_count += 1;
  }
}

void SessionState::publish_text(const std::string& committed, const std::string& tentative) {
  if (finishing_) return;
  // A decode that commits nothing and repeats the tentative text sends no event and adds no lag
  // sample.
  if (committed.empty() && tentative == last_tentative_) return;
  last_tentative_ = tentative;
  {
    const double now = clock_();
    std::lock_guard lock(shared_.stats->mutex);
    auto& st = shared_.stats->stats;
    if (!st.first_text_secs && (!is_blank(committed) || !is_blank(tentative))) {
      st.first_text_secs = now;
      st.first_text_audio_secs = audio_secs();
    }
    const double lag = std::max(now - audio_secs(), 0.0);
    st.max_lag_secs = std::max(st.max_lag_secs, lag);
    st.lag_sum_secs += lag;
    st.lag_count += 1;
  }
  send(SessionEvent::Text{committed, tentative});
}

// The window must be strictly longer than the limit, so at exactly 3 s with a limit of 3 nothing
// happens. A sentence end is tried first, a pause only if none serves.
void SessionState::trim_after_decode(std::size_t n) {
  const double ws = secs(window_.size());
  if (n == 0 || !(ws > config_.trim_after_sentence_secs)) return;
  n = std::min(n, words_.size());
  auto anchor = [&](const asr::Word& w) -> std::optional<double> {
    if (w.end) return *w.end;
    if (w.start) return *w.start;
    return std::nullopt;
  };

  std::optional<std::size_t> position;
  double cut = 0;
  // Searches backwards for the latest committed sentence end. The following word may still be
  // tentative, but it must exist and have a start time, as the cut goes halfway between: an end at
  // 1.0 s and a start at 1.5 s give 1.25 s.
  for (std::size_t i = n; i-- > 0;) {
    const auto& w = words_[i];
    if (!ends_sentence(w.text) || i + 1 >= words_.size()) continue;
    auto a = anchor(w);
    const auto& next = words_[i + 1];
    if (!a || !next.start) continue;
    position = i;
    cut = (*a + *next.start) / 2.0;
    break;
  }
  if (!position && ws > config_.trim_at_pause_secs && n >= 3) {
    double widest = 0;
    // The bound leaves out the last two committed words: with n = 9, i runs from 0 to 6.
    for (std::size_t i = 0; i + 3 <= n; ++i) {
      if (i + 1 >= words_.size()) break;
      auto a = anchor(words_[i]);
      const auto& next = words_[i + 1];
      if (!a || !next.start) continue;
      const double pause = std::max(*next.start - *a, 0.0);
      if (!position || pause >= widest) {
        position = i;
        widest = pause;
        cut = (*a + *next.start) / 2.0;
      }
    }
  }
  if (!position) return;
  log::debug(kTarget, "trim after {} (word {}/{}) at {:.2}s", words_[*position].text, *position + 1, n, cut);
  trim_window(*position, cut);
}

// Drops the audio before the cut together with the words up to and including position, so window,
// agreement and word times stay in step. A cut that rounds to no samples changes none of them.
void SessionState::trim_window(std::size_t position, double cut_secs) {
  const std::size_t k = std::min<std::size_t>(secs_to_samples(cut_secs), window_.size());
  if (k == 0) return;
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(k));
  const std::uint64_t committed_before = agreement_.hypothesis_committed;
  agreement_.trim(position + 1);
  // Taken from the whole samples removed, not from cut_secs, so rounding does not build up in the
  // word times over repeated trims.
  const float shift = static_cast<float>(secs(k));
  std::vector<asr::Word> rest;
  for (std::size_t i = position + 1; i < words_.size(); ++i) {
    asr::Word w = std::move(words_[i]);
    if (w.start) *w.start -= shift;
    if (w.end) *w.end -= shift;
    rest.push_back(std::move(w));
  }
  words_ = std::move(rest);
  {
    std::lock_guard lock(shared_.stats->mutex);
    shared_.stats->stats.trims += 1;
  }
  // True when no committed word is left in the window. The count was read before the agreement was
  // trimmed, so it still includes the dropped words.
  if (position + 1 >= committed_before) text_.continuation = true;
}

void SessionState::finalize_window(FinalizeMode mode, std::uint64_t behind) {
  if (!gate_before_finalize()) return;

  std::vector<asr::Word> words;
  if (window_.size() >= kMinFinalSamples) {
    std::vector<float> padded(kPadBefore + window_.size() + kPadAfter, 0.0f);
    std::copy(window_.begin(), window_.end(), padded.begin() + kPadBefore);
    words = timed_decode(padded).words;
    vocab::clean_transcript(config_.word_fixes, words);
    const float pad = static_cast<float>(secs(kPadBefore));
    for (auto& w : words) {
      // A word heard to begin inside the front padding is moved to the window's start instead of
      // getting a negative time.
      if (w.start) *w.start = std::max(*w.start - pad, 0.0f);
      if (w.end) *w.end = std::max(*w.end - pad, 0.0f);
    }
  }

  std::vector<std::string> hypothesis = texts_of(words);
  const bool decoded = !hypothesis.empty();
  // Used for a window too short to decode and also for a decode that gave no words. words stays
  // empty then, so no latency is recorded for what is committed.
  if (!decoded && agreement_.previous) hypothesis = *agreement_.previous;
  // The index of the first word of the final hypothesis that was not committed before. It is
  // worked out before agreement_.finish, while the committed list is still that of the utterance.
  const std::size_t offset =
      std::min(agreement::committed_offset(agreement_.committed, hypothesis), hypothesis.size());
  std::vector<std::string> commit = agreement_.finish(hypothesis);

  GatedWords kept = gate_words_by_speaker(commit, words, words.size(), behind);
  Release release = hold_or_release(std::move(kept.texts), decoded ? offset : words.size(), words.size());
  record_word_latency(words, release.first_word, release.end_word, behind);

  if (log::enabled(log::Level::Debug, kTarget)) {
    log::debug(kTarget, "finalize: window {:.2}s hyp {} -> commit {}", secs(window_.size()),
               quoted_list(hypothesis), quoted_list(commit));
  }
  const std::string committed = text_.append_words(release.type_now);
  // The empty tentative text replaces the last preview; during finish publish_text sends nothing.
  publish_text(committed, std::string());
  if (kept.dropped) send(*kept.dropped);

  window_.clear();
  words_.clear();
  since_decode_ = 0;
  decode_due_ = false;
  // A cut leaves the utterance running, so only real ends are counted.
  if (mode != FinalizeMode::Cut) {
    std::lock_guard lock(shared_.stats->mutex);
    shared_.stats->stats.utterances += 1;
  }
}

void SessionState::audio_closed() {
  const double now = clock_();
  std::lock_guard lock(shared_.stats->mutex);
  shared_.stats->stats.audio_closed_secs = now;
}

// finishing_ is set first so that the final decode sends no Text; its words reach the receiver
// through Final, as whatever the session text gained beyond its length on entry.
std::string SessionState::finish() {
  finishing_ = true;
  const std::size_t before = text_.text.size();
  if (in_speech_ || !window_.empty()) {
    if (!gate_pending()) {
      // Keep the last two committed words and what follows in the window, so
      // the final decode hears them in context.
      const std::size_t m = std::min<std::size_t>(agreement_.hypothesis_committed, words_.size());
      // With four committed words, the second ending at 1.0 s and the third starting at 1.2 s, the
      // window is cut at 1.1 s and the last two stay. If neither neighbour has a time the cut is 0
      // and trim_window leaves everything as it is.
      if (m >= 3) {
        const auto& w = words_[m - 3];
        const auto& next = words_[m - 2];
        const double a = w.end ? *w.end : (w.start ? *w.start : 0.0);
        const double cut = next.start ? (a + *next.start) / 2.0 : a;
        trim_window(m - 3, cut);
      }
    }
    finalize_window(FinalizeMode::EndOfSession);
  }
  std::string final_text = text_.text.substr(before);
  {
    const double now = clock_();
    std::lock_guard lock(shared_.stats->mutex);
    shared_.stats->stats.final_secs = now;
  }
  // Sent even when the text is empty, and after final_secs is stored, so a receiver of Final finds
  // that time in the stats.
  send(SessionEvent::Final{final_text});
  return final_text;
}

}  // namespace core::session
