// The real program transcribing a long file for an AI tool, over its control
// socket, in formats and rates from 1 kHz to 96 kHz: a dictation made while
// the file is transcribed, and one right after, are typed and recorded, and
// the file's transcription still answers with all its words.
#include <future>
#include <nlohmann/json.hpp>

#include "app/mcp/bridge.h"
#include "app/mcp/program-dictation.h"
#include "core/resample.h"
#include "tests/support/long-dictation.h"
#include "tests/support/test-audio.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mcp_testing::descriptor_peak;
using testing_support::WavFormat;

struct FileRow {
  const char* name;
  WavFormat format;
  int rate;
  int channels;
  // Tone words said once every ten seconds for `minutes`; none: read aloud
  // without a pause for that long, at 16 kHz.
  std::vector<std::string_view> words;
  std::size_t minutes;
  enum class During {
    No,
    Begun,     // a dictation begins while the file is read
    Outlasts,  // and the file is still read once it is recorded
  } during;
};
using During = FileRow::During;

void PrintTo(const FileRow& row, std::ostream* out) { *out << row.name; }

const FileRow kRows[] = {
    // 1 kHz carries "hello" (335 Hz) but not "world" (559 Hz).
    {"Pcm8_1kHz_mono_1h", WavFormat::Pcm8, 1000, 1, {"hello"}, 60, During::Outlasts},
    // Twenty minutes of speech without a pause take about 2 s: too little to
    // outlast a dictation for certain.
    {"Pcm16_16kHz_mono_read_aloud_20min", WavFormat::Pcm16, 16000, 1, {}, 20, During::Begun},
    {"Pcm8_8kHz_stereo_2min", WavFormat::Pcm8, 8000, 2, {"hello", "world"}, 2, During::No},
    {"Pcm24_44kHz_stereo_2min", WavFormat::Pcm24, 44100, 2, {"hello", "world"}, 2, During::No},
    {"Pcm32_48kHz_mono_2min", WavFormat::Pcm32, 48000, 1, {"hello", "world"}, 2, During::No},
    {"Float_96kHz_stereo_1min", WavFormat::Float32, 96000, 2, {"hello", "world"}, 1, During::No},
};

// The words said in the file, and how many more its transcription may
// give: pieces of speech are cut every 20 s of samples, not between words,
// and a word a cut goes through is heard in both pieces.
struct Said {
  std::uint64_t words = 0;
  std::uint64_t cuts = 0;
};

Said write_row(const fs::path& path, const FileRow& row) {
  if (row.words.empty()) {
    const testing_support::ToneAudio speech = testing_support::read_aloud(row.minutes);
    testing_support::write_wav(path, speech.samples);
    return {speech.words.size(), speech.samples.size() / (20 * testing_support::kTestSampleRate)};
  }
  std::vector<testing_support::ToneBurst> script;
  for (std::string_view word : row.words) script.push_back({word});
  const std::vector<float> burst = core::audio::resample_buffer(testing_support::tone_words(script).samples,
                                                                testing_support::kTestSampleRate,
                                                                static_cast<std::uint32_t>(row.rate));
  const std::uint64_t frames = row.minutes * 60 * static_cast<std::uint64_t>(row.rate);
  const std::uint64_t bytes =
      testing_support::wav_header(row.rate, row.channels, row.format, 0).size() +
      frames * static_cast<std::uint64_t>(row.channels * testing_support::wav_sample_bytes(row.format));
  testing_support::write_bursts_wav(path, {row.rate, row.channels, row.format, bytes, burst, 10});
  return {row.minutes * 6 * row.words.size(), 0};
}

class TranscribeFile : public mcp_testing::ProgramWithDictation, public testing::WithParamInterface<FileRow> {
 protected:
  void SetUp() override { start_program(); }
};

TEST_P(TranscribeFile, DictationsDuringAndAfterAreTypedAndTheFileAnswers) {
  const FileRow& row = GetParam();
  const fs::path file = dir_.path() / "file.wav";
  const Said said = write_row(file, row);
  auto peak = descriptor_peak(pid_);
  auto reply = std::async(std::launch::async,
                          [&] { return mcp::call_app(mcp::Request{mcp::TranscribeParams{file.string()}}); });
  auto answered = [&] { return reply.wait_for(0s) == std::future_status::ready; };
  if (row.during != During::No) {
    ASSERT_TRUE(ime::testing::eventually([&] { return mcp_testing::descriptors(pid_, file) == 2 || answered(); }, 60s));
    ASSERT_FALSE(answered()) << "transcribed before a dictation could begin";
    dictate("a");
    const bool outlasted = !answered();
    RecordProperty("file_outlasted_dictation", outlasted ? "yes" : "no");
    if (row.during == During::Outlasts) {
      EXPECT_TRUE(outlasted) << "the file was transcribed before the dictation ended";
    }
  }
  const auto transcribed = reply.get();
  ASSERT_TRUE(transcribed.ok()) << transcribed.error();
  const auto words = transcribed.value()["words"].get<std::uint64_t>();
  EXPECT_GE(words, said.words) << transcribed.value()["text"];
  EXPECT_LE(words, said.words + said.cuts) << transcribed.value()["text"];
  dictate("b");
  RecordProperty("file_secs", std::to_string(transcribed.value()["took_ms"].get<double>() / 1000));
  RecordProperty("peak_descriptors", std::to_string(peak.stop()));
}

INSTANTIATE_TEST_SUITE_P(Rows, TranscribeFile, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<FileRow>& info) { return std::string(info.param.name); });

}  // namespace
