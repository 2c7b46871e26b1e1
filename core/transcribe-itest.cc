// Whole-buffer transcription with the generated transducer and energy voice
// detector: one decode up to 20 s, speech segments cut into 20 s pieces above.
#include "core/transcribe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/asr.h"
#include "core/vocab.h"
#include "tests/support/allocation-count.h"
#include "tests/support/long-dictation.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-models.h"
#include "tests/support/test-support.h"

namespace core::asr {
namespace {

using ::testing::ElementsAre;

const LoadedModel& model() {
  static const LoadedModel loaded = [] {
    auto result = load_model(testing_support::test_models_dir(), "parakeet-tdt-0.6b-v2-int8", 1);
    if (!result) testing_support::skip("the test models do not load: " + result.error().message());
    return std::move(result).value();
  }();
  return loaded;
}

// Tone-burst speech placed sample by sample, with the words it holds.
struct Speech {
  std::vector<float> samples;
  std::vector<std::string> words;

  double secs() const { return static_cast<double>(samples.size()) / 16000; }
  void word(std::string_view text, double secs) {
    testing_support::append(samples,
                            testing_support::tone(testing_support::find_tone_word(text)->frequency_hz, secs));
    words.emplace_back(text);
  }
  void gap(double secs) { testing_support::append(samples, testing_support::silence(secs)); }
  void pad_to(std::size_t count) { samples.resize(count, 0.0f); }
};

struct Recorded {
  std::vector<std::size_t> pieces;
  PieceDecoder decoder() {
    return [this](std::span<const float> piece) {
      pieces.push_back(piece.size());
      return decode(*model().recognizer, piece);
    };
  }
};

// Up to 20 s is one decode of the whole buffer, cleaned as plain text; one
// sample more goes through the detector, and its pieces get the joiner's capital.
TEST(TranscribeItest, TwentySecondsIsOneDecode) {
  Speech speech;
  speech.gap(0.5);
  for (std::string_view w : {"um,", "hello", "cloud", "code", "one", "two"}) {
    speech.word(w, 0.3);
    speech.gap(0.22);
  }
  const std::vector<vocab::WordFix> fixes = vocab::parse_word_fixes("cloud code => Claude Code");
  struct Case {
    std::size_t length;
    std::string text;
    bool whole;
  };
  const Case cases[] = {
      {320000, "hello Claude Code one two", true},
      {320001, "Hello Claude Code one two", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    speech.pad_to(c.length);
    Recorded recorded;
    auto text = transcribe_samples(model(), speech.samples, fixes, recorded.decoder());
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, c.text);
    ASSERT_FALSE(recorded.pieces.empty());
    if (c.whole) {
      EXPECT_THAT(recorded.pieces, ElementsAre(c.length));
    } else {
      // Only the speech segment is decoded, not the silence after it.
      ASSERT_EQ(recorded.pieces.size(), 1u);
      EXPECT_LT(recorded.pieces[0], 6u * 16000);
    }
  }
}

// Where the detector starts the segment of speech that begins after `lead`:
// it depends only on the audio around the onset.
double segment_start(const Speech& prefix) {
  auto vad = create_vad(model().vad_model_path, VadParams{0.5f, 300, 250});
  EXPECT_TRUE(vad.ok());
  std::vector<SpeechSegment> segments;
  for (std::size_t at = 0; at < prefix.samples.size(); at += 512) {
    vad->accept(std::span(prefix.samples).subspan(at, std::min<std::size_t>(512, prefix.samples.size() - at)));
  }
  vad->flush();
  segments = vad->take_segments();
  EXPECT_EQ(segments.size(), 1u);
  return segments.empty() ? 0.0 : static_cast<double>(segments[0].start) / 16000;
}

// 50 s of continuous speech is one segment, decoded as 20 s, 20 s and 10 s
// pieces joined with spaces; a piece's first word gets a capital when the text
// before it ends a sentence, a word after a sentence end inside a piece does not.
TEST(TranscribeItest, FiftySecondsOfSpeechInTwentySecondPieces) {
  const std::vector<std::string_view> cycle = {"hello", "world", "one", "two", "three", "so,", "Then", "code"};
  std::size_t next = 0;
  auto next_word = [&] { return cycle[next++ % cycle.size()]; };

  Speech prefix;
  prefix.gap(0.5);
  for (int i = 0; i < 3; ++i) {
    prefix.word(cycle[i], 0.3);
    prefix.gap(0.22);
  }
  prefix.gap(1.0);
  const double start = segment_start(prefix);
  ASSERT_NEAR(start, 0.5, 0.15);

  // Each piece boundary falls in the middle of a 0.26 s gap (shorter than the
  // detector's 300 ms of silence, so the speech stays one segment), after "test.".
  Speech speech;
  speech.gap(0.5);
  std::string expected;
  auto add = [&](std::string_view w, double secs, double gap, bool capital = false) {
    speech.word(w, secs);
    speech.gap(gap);
    std::string typed(w);
    if (capital) typed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(typed[0])));
    expected += (expected.empty() ? "" : " ") + typed;
  };
  bool capital = true;
  bool sentence_ended = false;
  for (double boundary : {start + 20.0, start + 40.0}) {
    while (speech.secs() + 0.52 + 0.30 <= boundary - 0.13) {
      // One sentence end inside the second piece, followed by "one".
      const bool mid_sentence_end = boundary > start + 30 && std::abs(speech.secs() - (start + 30)) < 0.26;
      add(mid_sentence_end ? "test." : sentence_ended ? "one" : next_word(), 0.30, 0.22, capital);
      sentence_ended = mid_sentence_end;
      capital = false;
    }
    add("test.", boundary - 0.13 - speech.secs(), 0.26);
    capital = true;
  }
  while (speech.secs() < 50.5) {
    add(next_word(), 0.30, 0.22, capital);
    capital = false;
  }
  speech.gap(1.0);
  ASSERT_NE(expected.find("test. one"), std::string::npos) << "a sentence end inside a piece";

  Recorded recorded;
  auto text = transcribe_samples(model(), speech.samples, {}, recorded.decoder());
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, expected);
  ASSERT_EQ(recorded.pieces.size(), 3u);
  EXPECT_EQ(recorded.pieces[0], 320000u);
  EXPECT_EQ(recorded.pieces[1], 320000u);
  EXPECT_NEAR(static_cast<double>(recorded.pieces[2]) / 16000, 50.5 - start - 40.0, 0.5);
}

// The pieces that the detector's own segments give, cut at 20 s: what the
// transcription decodes, whether or not it closes segments on the way.
std::vector<std::vector<float>> detector_pieces(std::span<const float> samples) {
  auto vad = create_vad(model().vad_model_path, VadParams{0.5f, 300, 250});
  EXPECT_TRUE(vad.ok());
  std::vector<std::vector<float>> pieces;
  auto cut = [&](const std::vector<float>& segment) {
    for (std::size_t at = 0; at < segment.size(); at += kMaxDecodeSamples) {
      const std::size_t n = std::min(kMaxDecodeSamples, segment.size() - at);
      pieces.emplace_back(segment.begin() + static_cast<std::ptrdiff_t>(at),
                          segment.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
  };
  for (std::size_t at = 0; at < samples.size(); at += 512) {
    vad->accept(samples.subspan(at, std::min<std::size_t>(512, samples.size() - at)));
    for (const auto& segment : vad->take_segments()) cut(segment.samples);
  }
  vad->flush();
  for (const auto& segment : vad->take_segments()) cut(segment.samples);
  return pieces;
}

// A minute read aloud, a pause, a minute more and a short word: the segments
// closed on the way through are joined again, so every piece decoded is the
// detector's own, sample for sample, fed in one piece or in odd-sized ones.
// Each minute's speech ends one window after a close, in the silence that the
// detector leaves out of a segment that it ends itself.
TEST(TranscribeItest, SpeechGoingOnIsDecodedInTheDetectorsPieces) {
  const auto minute = testing_support::read_aloud(1).samples;
  std::vector<float> samples = minute;
  testing_support::append(samples, testing_support::silence(1.0));
  testing_support::append(samples, minute);
  testing_support::append(samples, testing_support::silence(1.0));
  testing_support::append(samples, testing_support::tone_words({"hello"}).samples);
  const auto expected = detector_pieces(samples);
  ASSERT_EQ(expected.size(), 9u);

  for (std::size_t chunk : {samples.size(), std::size_t{16001}}) {
    SCOPED_TRACE(chunk);
    std::vector<std::vector<float>> pieces;
    Transcription transcription(model(), {}, [&](std::span<const float> piece) {
      pieces.emplace_back(piece.begin(), piece.end());
      return decode(*model().recognizer, piece);
    });
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
      ASSERT_TRUE(transcription.push(std::span(samples).subspan(at, std::min(chunk, samples.size() - at))).ok());
    }
    auto text = transcription.finish();
    ASSERT_TRUE(text.ok());
    ASSERT_EQ(pieces.size(), expected.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_TRUE(pieces[i] == expected[i]) << "piece " << i << ": " << pieces[i].size() << " samples for "
                                            << expected[i].size();
    }
  }
}

// Speech that goes on for minutes, as in a recorded lecture: twice the audio
// costs twice the heap traffic and no more memory held at once. The speech
// library's own copies are counted (it allocates through our operator new).
TEST(TranscribeItest, SpeechGoingOnCostsInProportionToItsLength) {
  struct Run {
    std::uint64_t allocated = 0;
    std::uint64_t peak = 0;
  };
  auto run = [](std::size_t minutes) {
    const auto audio = testing_support::read_aloud(minutes);
    testing_support::AllocationWatch watch;
    auto text = transcribe_samples(model(), audio.samples, {});
    EXPECT_TRUE(text.ok());
    EXPECT_FALSE(text->empty());
    std::printf("%zu min: %.1f MiB allocated, %.1f MiB peak\n", minutes,
                static_cast<double>(watch.allocated()) / (1 << 20), static_cast<double>(watch.peak()) / (1 << 20));
    return Run{watch.allocated(), watch.peak()};
  };
  const Run two = run(2);
  const Run four = run(4);
  EXPECT_LT(static_cast<double>(four.allocated), 2.5 * static_cast<double>(two.allocated));
  EXPECT_LT(four.peak, two.peak + (std::uint64_t{4} << 20));
}

TEST(TranscribeItest, SilenceAndDetectorErrors) {
  {
    // A long buffer of silence: no segment, no decode, no text.
    Recorded recorded;
    auto text = transcribe_samples(model(), testing_support::silence(25.0), {}, recorded.decoder());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "");
    EXPECT_TRUE(recorded.pieces.empty());
  }
  LoadedModel broken = model();
  broken.vad_model_path = "/nonexistent/silero_vad.onnx";
  {
    // Short buffers never need the detector.
    auto text = transcribe_samples(broken, testing_support::silence(1.0), {});
    EXPECT_TRUE(text.ok());
  }
  {
    auto text = transcribe_samples(broken, testing_support::silence(21.0), {});
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), CoreError::load_failed("silero-vad"));
  }
}

}  // namespace
}  // namespace core::asr
