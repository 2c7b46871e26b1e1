#include "core/transcribe.h"

#include <algorithm>

namespace core::asr {
namespace {

constexpr std::size_t kVadBlock = 512;
constexpr VadParams kVadParams{0.5f, 300, 250};
// How far before the window that finds the silence the detector ends a
// segment itself: its minimum silence and that window.
constexpr std::uint64_t kSegmentEndLag = std::uint64_t{kVadParams.min_silence_ms} * 16 + kVadBlock;

PieceDecoder model_decoder(const LoadedModel& model) {
  return [&model](std::span<const float> piece) { return decode(*model.recognizer, piece); };
}

}  // namespace

Transcription::Transcription(const LoadedModel& model, std::vector<vocab::WordFix> word_fixes,
                             PieceDecoder decoder)
    : model_(model),
      word_fixes_(std::move(word_fixes)),
      decoder_(decoder ? std::move(decoder) : model_decoder(model)) {
  text_.sentence_start = true;
  text_.capitalize = true;
  text_.continuation = false;
}

Result<void, CoreError> Transcription::push(std::span<const float> samples) {
  if (!vad_) {
    const std::size_t take = std::min(kMaxDecodeSamples + 1 - head_.size(), samples.size());
    head_.insert(head_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (head_.size() <= kMaxDecodeSamples) return {};
    // Longer than one decode: through the detector, from the first sample.
    auto created = create_vad(model_.vad_model_path, kVadParams);
    if (!created) return err(std::move(created).error());
    vad_.emplace(std::move(created).value());
    const std::vector<float> head = std::move(head_);
    head_ = {};
    feed(head);
  }
  feed(samples);
  return {};
}

void Transcription::feed(std::span<const float> samples) {
  // The detector sees whole windows one at a time, so that a segment closed
  // while speech goes on is told apart from speech that ends after it.
  while (!samples.empty()) {
    if (block_.empty() && samples.size() >= kVadBlock) {
      detect(samples.first(kVadBlock));
      samples = samples.subspan(kVadBlock);
      continue;
    }
    const std::size_t n = std::min(kVadBlock - block_.size(), samples.size());
    block_.insert(block_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    samples = samples.subspan(n);
    if (block_.size() == kVadBlock) {
      detect(block_);
      block_.clear();
    }
  }
}

void Transcription::detect(std::span<const float> block) {
  fed_ += block.size();
  const bool speech = vad_->accept(block);
  take_segments(speech, vad_->closed());
}

void Transcription::take_segments(bool speech, bool closed) {
  std::vector<SpeechSegment> segments = vad_->vad().take_segments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The segment after a close goes on where the closed one ended.
    add(segments[i].samples);
    open_ = closed && i + 1 == segments.size();
    if (open_) {
      open_end_ = static_cast<std::uint64_t>(segments[i].start) + segments[i].samples.size();
    } else {
      end_segment(0);
    }
  }
  // Speech that ended just after a close: the closed segment ran on into the
  // silence that the detector leaves out of a segment it ends itself.
  if (open_ && !speech) {
    const std::uint64_t end = fed_ > kSegmentEndLag ? fed_ - kSegmentEndLag : 0;
    end_segment(open_end_ > end ? static_cast<std::size_t>(open_end_ - end) : 0);
  }
}

void Transcription::add(std::span<const float> samples) {
  segment_.insert(segment_.end(), samples.begin(), samples.end());
  // Whole pieces, but never the samples that an end just after a close
  // takes off again.
  std::size_t at = 0;
  for (; segment_.size() - at >= kMaxDecodeSamples + kSegmentEndLag; at += kMaxDecodeSamples) {
    decode_piece({segment_.data() + at, kMaxDecodeSamples});
  }
  segment_.erase(segment_.begin(), segment_.begin() + static_cast<std::ptrdiff_t>(at));
}

void Transcription::end_segment(std::size_t trim) {
  segment_.resize(segment_.size() - std::min(trim, segment_.size()));
  // Cuts fall at fixed sample counts, not between words.
  for (std::size_t at = 0; at < segment_.size(); at += kMaxDecodeSamples) {
    decode_piece({segment_.data() + at, std::min(kMaxDecodeSamples, segment_.size() - at)});
  }
  segment_.clear();
  open_ = false;
}

void Transcription::decode_piece(std::span<const float> piece) {
  std::vector<Word> words = decoder_(piece).words;
  vocab::clean_transcript(word_fixes_, words);
  std::vector<std::string> texts;
  texts.reserve(words.size());
  for (auto& w : words) texts.push_back(std::move(w.text));
  text_.sentence_start = true;
  text_.continuation = false;
  text_.append_words(texts);
}

CoreResult<std::string> Transcription::finish() {
  if (!vad_) {
    if (head_.empty()) return std::string();
    return vocab::clean_plain_text(word_fixes_, decoder_(head_).text);
  }
  if (!block_.empty()) {
    detect(block_);
    block_.clear();
  }
  vad_->vad().flush();
  take_segments(false, false);
  end_segment(0);
  return std::move(text_.text);
}

CoreResult<std::string> transcribe_samples(const LoadedModel& model, std::span<const float> samples,
                                           const std::vector<vocab::WordFix>& word_fixes) {
  return transcribe_samples(model, samples, word_fixes, {});
}

CoreResult<std::string> transcribe_samples(const LoadedModel& model, std::span<const float> samples,
                                           const std::vector<vocab::WordFix>& word_fixes,
                                           const PieceDecoder& decoder) {
  Transcription transcription(model, word_fixes, decoder);
  if (auto pushed = transcription.push(samples); !pushed) return err(pushed.error());
  return transcription.finish();
}

}  // namespace core::asr
