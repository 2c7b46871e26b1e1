// The recogniser and the voice detector through the real speech library, with
// the generated test models installed as downloads would be.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "core/asr.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-models.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using core::asr::Vad;
using core::asr::VadParams;
using testing_support::ToneAudio;
using testing_support::ToneBurst;

// Serves both as the model's id and as the name of its folder below the models directory.
constexpr const char* kSpeech = "parakeet-tdt-0.6b-v2-int8";

// A static local, so the model is loaded at the first call and shared by later ones. The language
// guards that first call against other threads, which the concurrent test's threads rely on.
const core::asr::LoadedModel& loaded() {
  static const core::asr::LoadedModel model = [] {
    auto result = core::asr::load_model(testing_support::test_models_dir(), kSpeech, 2);
    if (!result) testing_support::skip("the test models do not load: " + result.error().message());
    return std::move(result).value();
  }();
  return model;
}

core::asr::DecodeResult decode(std::span<const float> samples) {
  return core::asr::decode(*loaded().recognizer, samples);
}

// Compares the text, which must be the words joined by single spaces, and then each word with its
// times. The size is asserted before the loop because both lists are indexed together.
void expect_decoded(const core::asr::DecodeResult& got, const ToneAudio& audio) {
  std::string text;
  for (const auto& word : audio.words) text += (text.empty() ? "" : " ") + word.text;
  EXPECT_EQ(got.text, text);
  EXPECT_TRUE(got.timed);
  ASSERT_EQ(got.words.size(), audio.words.size());
  for (std::size_t i = 0; i < got.words.size(); ++i) {
    SCOPED_TRACE(audio.words[i].text);
    EXPECT_EQ(got.words[i].text, audio.words[i].text);
    // Both times are optional; the assertion keeps the lines below from reading an absent one.
    ASSERT_TRUE(got.words[i].start && got.words[i].end);
    // 1e-4 s is 1.6 samples at 16 kHz, so the times must match almost to the sample.
    EXPECT_NEAR(*got.words[i].start, audio.words[i].start, 1e-4);
    EXPECT_NEAR(*got.words[i].end, audio.words[i].end, 1e-4);
  }
}

// A copy of the test models in a temporary directory, to break.
struct ModelsCopy {
  // The folder goes away with this object, so a test has to keep the copy alive while anything
  // still reads from it.
  testing_support::TempDir dir;
  ModelsCopy() { fs::copy(testing_support::test_models_dir(), dir.path(), fs::copy_options::recursive); }
  fs::path speech() const { return dir / kSpeech; }
};

// The direct string comparison does not depend on check_library_version, so a check that wrongly
// accepted everything would still be noticed.
TEST(AsrItest, LinkedLibraryIsTheDeclaredVersion) {
  auto version = core::asr::check_library_version();
  EXPECT_TRUE(version.ok()) << version.error().message();
  EXPECT_STREQ(SherpaOnnxGetVersionStr(), core::sherpa::kLibraryVersion);
}

TEST(AsrItest, LoadsTheSyntheticModelLikeADownloadedOne) {
  const auto& model = loaded();
  ASSERT_TRUE(model.recognizer);
  EXPECT_EQ(model.recognizer->model, core::models::find_model(kSpeech));
  EXPECT_NE(model.recognizer->handle, nullptr);
  EXPECT_EQ(model.vad_model_path, testing_support::test_models_dir() / "silero-vad" / "silero_vad.onnx");
  EXPECT_GT(model.load_time.count(), 0);
}

TEST(AsrItest, DecodesToneBurstWavsToExactWordsAndTimes) {
  std::vector<ToneBurst> every_word;
  // Takes each word of the table once with the same figures, so a word that fails here fails
  // because of itself and not because of an unusual length.
  for (const auto& word : testing_support::kToneWords) every_word.push_back({word.word, 3, 2});
  const std::vector<ToneBurst> scripts[] = {
      {{"hello"}, {"world"}, {"test."}},
      every_word,
      // Short and long bursts and gaps; a word repeated after a gap.
      {{"so,", 2, 1}, {"um,", 1, 1}, {"Then", 7, 5}, {"cloud", 3, 1}, {"code", 3, 1}, {"uh.", 2, 4}},
      {{"one", 2, 2}, {"one", 2, 2}, {"two", 12, 2}, {"hello", 12, 2}, {"three", 1, 1}},
  };
  testing_support::TempDir dir;
  for (const auto& script : scripts) {
    const ToneAudio audio = testing_support::tone_words(script);
    const fs::path wav = dir / "words.wav";
    // The samples go out to a file and back before decoding, so the decoder gets what a reader of
    // recordings would hand it.
    testing_support::write_wav(wav, audio.samples);
    int rate = 0;
    int channels = 0;
    const auto samples = testing_support::read_wav(wav, &rate, &channels);
    // decode takes no sample rate, so a file at another rate would give wrong times rather than an
    // error.
    ASSERT_EQ(rate, 16000);
    ASSERT_EQ(channels, 1);
    SCOPED_TRACE(audio.words.front().text);
    expect_decoded(decode(samples), audio);
  }
}

TEST(AsrItest, SilenceAndBuffersTooShortForAFrameGiveTheEmptyResult) {
  // An empty buffer would end the process inside the library; a few samples make
  // the model fail to run, which must not escape either.
  for (std::size_t n : {0, 1, 100, 16000}) {
    SCOPED_TRACE(n);
    const std::vector<float> samples(n, 0.0f);
    // Compares the whole result, so a leftover word or flag fails this as well as leftover text.
    EXPECT_EQ(decode(samples), core::asr::DecodeResult{});
  }
  // 40 samples are 2.5 ms at 16 kHz. They are not zero, so this covers a short buffer that is not
  // silent.
  const std::vector<float> click(40, 0.5f);
  EXPECT_EQ(decode(click), core::asr::DecodeResult{});
}

// Six threads share one recogniser and decode different audio at the same time, so results mixed
// up between calls would show as wrong words.
TEST(AsrItest, DecodesConcurrentlyWithOneRecognizer) {
  const ToneAudio scripts[] = {
      testing_support::tone_words({"hello", "world"}),
      testing_support::tone_words({"cloud", "code", "test."}),
      testing_support::tone_words({"um,", "so,", "Then", "one", "two"}),
  };
  std::vector<std::thread> threads;
  // One slot per thread, written by that thread alone, so no lock is needed; the slots are read
  // after the joins.
  std::vector<int> failures(6, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Thread 4 takes scripts 1, 2, 0, 1, 2 over its five rounds, while thread 5 starts at
        // script 2.
        const ToneAudio& audio = scripts[(t + round) % 3];
        const auto got = decode(audio.samples);
        std::vector<std::string> texts;
        for (const auto& word : got.words) texts.push_back(word.text);
        if (texts != audio.texts()) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

// Nanoseconds that every thread of this process but the caller has run, from
// the kernel's scheduler figures.
std::uint64_t other_threads_run_ns() {
  const std::string self = std::to_string(gettid());
  std::uint64_t total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // The entries in this folder are named by thread id, so the caller is recognised by its own.
    if (task.path().filename() == self) continue;
    std::uint64_t ran = 0;
    // The first number in schedstat is the time spent running. If the thread has ended and the
    // file cannot be opened, `ran` stays 0.
    std::ifstream(task.path() / "schedstat") >> ran;
    total += ran;
  }
  return total;
}

// The runtime's worker threads would otherwise spin after each decode, a large
// share of a core through a dictation of short decodes.
TEST(AsrItest, WorkerThreadsRestBetweenDecodes) {
  const ToneAudio audio = testing_support::tone_words({"hello", "world", "one", "two"});
  // A first decode outside the measurement, so that loading the model and other first-use work is
  // not counted.
  decode(audio.samples);
  std::uint64_t idle_ns = 0;
  for (int round = 0; round < 10; ++round) {
    EXPECT_EQ(decode(audio.samples).words.size(), 4u);
    // Taken once the decode has returned, so only what the other threads run during the pause is
    // added.
    const std::uint64_t before = other_threads_run_ns();
    // Ten pauses of 50 ms make 500 ms, so the limit of 3,000,000 ns allows 0.6 % of one core.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idle_ns += other_threads_run_ns() - before;
  }
  // Spinning workers take several milliseconds after every decode.
  EXPECT_LT(idle_ns, 3'000'000u) << "worker threads ran " << idle_ns / 1000 << " us in 10 pauses of 50 ms";
}

// Checks kind and exact message for each way a load is refused before the library sees a model.
TEST(AsrItest, LoadErrors) {
  ModelsCopy without_vad;
  // Only the detector's folder is removed. The speech model is still there, so the error can come
  // from nothing else.
  fs::remove_all(without_vad.dir / "silero-vad");
  const fs::path models = testing_support::test_models_dir();
  // The id "parakeet-tdt-9b" appears in two rows to pin the order of the checks: with the detector
  // installed it is an unknown model, without it the missing detector is reported first.
  struct Case {
    fs::path dir;
    std::string id;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {models, "parakeet-tdt-9b", ErrorKind::UnknownModel, "unknown model id `parakeet-tdt-9b`"},
      {models, "silero-vad", ErrorKind::Other, "`silero-vad` is not a speech recognition model"},
      {models, "speaker-campplus-zh-en", ErrorKind::Other,
       "`speaker-campplus-zh-en` is not a speech recognition model"},
      {models, "parakeet-tdt-0.6b-v3-int8", ErrorKind::NotInstalled,
       "model `parakeet-tdt-0.6b-v3-int8` is not installed (run `quorvane-cli models download "
       "parakeet-tdt-0.6b-v3-int8`)"},
      // The voice-activity model is checked before anything else.
      {without_vad.dir.path(), kSpeech, ErrorKind::NotInstalled,
       "model `silero-vad` is not installed (run `quorvane-cli models download silero-vad`)"},
      {without_vad.dir.path(), "parakeet-tdt-9b", ErrorKind::NotInstalled,
       "model `silero-vad` is not installed (run `quorvane-cli models download silero-vad`)"},
  };
  for (const auto& c : cases) {
    // The directory is part of the trace because the same id is tried in two of them.
    SCOPED_TRACE(c.id + " in " + c.dir.string());
    auto result = core::asr::load_model(c.dir, c.id, 1);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// The library ends the process on some broken models, so each load runs in a
// child; the child exits with 0 exactly when the load failed with LoadFailed.
// The child re-runs the test up to here with a copy of its own, which it
// removes itself since exiting skips destructors.
void expect_load_failed_in_child(const fs::path& models_dir) {
  // The threadsafe style starts the test program afresh for the child. A bare fork would copy only
  // the calling thread, while the speech library may already have worker threads here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A child killed by a signal or leaving with another code does not meet ExitedWithCode(0), so a
  // crash inside the library fails the test. The empty pattern accepts any output on stderr.
  EXPECT_EXIT(
      {
        auto result = core::asr::load_model(models_dir, kSpeech, 1);
        const bool load_failed =
            !result.ok() && result.error() == core::CoreError::load_failed(kSpeech) &&
            result.error().message() ==
                "failed to load model `parakeet-tdt-0.6b-v2-int8` (sherpa-onnx returned null; check the files)";
        std::error_code ignored;
        fs::remove_all(models_dir, ignored);
        std::_Exit(load_failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each case has its own block, so its copy of the models is removed before the next one is made,
// and damage from one case cannot affect another.
TEST(AsrItest, UnloadableFilesGiveLoadFailed) {
  {
    SCOPED_TRACE("a directory in place of the encoder (the library returns null)");
    ModelsCopy copy;
    // The file has to go first, since a directory cannot be created where a file stands.
    fs::remove(copy.speech() / "encoder.int8.onnx");
    fs::create_directory(copy.speech() / "encoder.int8.onnx");
    expect_load_failed_in_child(copy.dir.path());
  }
  {
    SCOPED_TRACE("a damaged joiner (the runtime throws)");
    ModelsCopy copy;
    // The name still exists with unusable content, so the expected error is LoadFailed and not
    // NotInstalled.
    testing_support::write_file(copy.speech() / "joiner.int8.onnx", "not a model");
    expect_load_failed_in_child(copy.dir.path());
  }
  {
    SCOPED_TRACE("an empty encoder");
    ModelsCopy copy;
    testing_support::write_file(copy.speech() / "encoder.int8.onnx", "");
    expect_load_failed_in_child(copy.dir.path());
  }
}

// The error must name the model id "silero-vad", although the caller passed only a path. It runs
// in a child so that the library ending the process would count as a failure of this test alone.
TEST(AsrItest, VadCreationFailureIsLoadFailedForSileroVad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto vad = core::asr::create_vad("/nonexistent/silero_vad.onnx", {});
        std::_Exit(!vad.ok() && vad.error() == core::CoreError::load_failed("silero-vad") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Makes a new detector per call, because a detector carries state from the audio it has heard;
// only the model file is shared.
Vad energy_vad(const VadParams& params) {
  auto vad = core::asr::create_vad(loaded().vad_model_path, params);
  if (!vad) testing_support::skip("no voice detector: " + vad.error().message());
  return std::move(vad).value();
}

// Feeds the audio in 20 ms chunks, as the microphone delivers it, and collects
// the finished segments after every chunk and after a final flush.
std::vector<core::asr::SpeechSegment> run_vad(Vad& vad, std::span<const float> audio) {
  std::vector<core::asr::SpeechSegment> segments;
  // 320 samples are 20 ms at 16 kHz. The last chunk takes what is left: 1000 samples go in as 320,
  // 320, 320 and 40.
  for (std::size_t at = 0; at < audio.size(); at += 320) {
    vad.accept(audio.subspan(at, std::min<std::size_t>(320, audio.size() - at)));
    for (auto& segment : vad.take_segments()) segments.push_back(std::move(segment));
  }
  // Speech still going on when the audio ends has produced no segment yet; the flush closes it,
  // and the second collection picks it up.
  vad.flush();
  for (auto& segment : vad.take_segments()) segments.push_back(std::move(segment));
  return segments;
}

// The pieces follow each other without a gap: {0.5, 0}, {1.0, 0.3f} gives 24000 samples, with the
// tone starting at sample 8000.
std::vector<float> script(std::initializer_list<std::pair<double, float>> parts) {
  // (seconds, amplitude) pieces: amplitude 0 is silence, otherwise a 1 kHz tone.
  std::vector<float> out;
  for (auto [secs, amplitude] : parts) {
    testing_support::append(out, amplitude == 0 ? testing_support::silence(secs)
                                                : testing_support::tone(1000, secs, amplitude));
  }
  return out;
}

TEST(AsrItest, VadParamsReachTheDetector) {
  // The energy model gives a 0.3 tone a probability near 1 and a 0.0178 tone
  // (-38 dBFS) about 0.73, which is also below the 0.9 that the detector uses
  // past its maximum speech duration.
  struct Case {
    // The first six rows form pairs that expect different counts. Within a pair only one parameter
    // changes and the audio stays the same, so a parameter that did not reach the detector would
    // fail one of the two.
    const char* name;
    // In order: threshold, shortest silence that ends speech, and shortest speech that counts,
    // both in milliseconds. The 0.4 s pause is under 600, giving one segment, but over 200, giving
    // two; the 0.15 s tone is under 250 but over 100.
    VadParams params;
    std::vector<float> audio;
    std::size_t segments;
  } cases[] = {
      {"threshold below the probability", {0.5f, 600, 250}, script({{0.5, 0}, {1.0, 0.0178f}, {1.0, 0}}), 1},
      {"threshold above the probability", {0.9f, 600, 250}, script({{0.5, 0}, {1.0, 0.0178f}, {1.0, 0}}), 0},
      {"speech shorter than the minimum", {0.5f, 600, 250}, script({{0.5, 0}, {0.15, 0.3f}, {1.0, 0}}), 0},
      {"speech longer than a lower minimum", {0.5f, 600, 100}, script({{0.5, 0}, {0.15, 0.3f}, {1.0, 0}}), 1},
      {"a pause shorter than the minimum silence", {0.5f, 600, 250},
       script({{0.5, 0}, {0.6, 0.3f}, {0.4, 0}, {0.6, 0.3f}, {1.0, 0}}), 1},
      {"a pause longer than a lower minimum silence", {0.5f, 200, 250},
       script({{0.5, 0}, {0.6, 0.3f}, {0.4, 0}, {0.6, 0.3f}, {1.0, 0}}), 2},
      // The library's own maximum of 20 s would split this one.
      {"long speech stays one segment", {0.5f, 600, 250}, script({{0.5, 0}, {25.0, 0.0178f}, {1.0, 0}}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A detector for each row, so that neither parameters nor audio carry over from the row
    // before.
    Vad vad = energy_vad(c.params);
    EXPECT_EQ(run_vad(vad, c.audio).size(), c.segments);
  }
}

// Feeds the audio itself instead of calling run_vad, because detected() has to be read after each
// chunk to time the changes.
TEST(AsrItest, VadReportsSpeechAndCopiesSegmentsOut) {
  Vad vad = energy_vad({0.5f, 600, 250});
  const auto audio = script({{0.5, 0}, {1.0, 0.3f}, {1.5, 0}});
  std::optional<double> onset;
  std::optional<double> release;
  std::vector<core::asr::SpeechSegment> segments;
  for (std::size_t at = 0; at < audio.size(); at += 320) {
    vad.accept(std::span(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at)));
    // The time at the end of the chunk just fed. The audio lasts 3.0 s, exactly 150 chunks, so the
    // last chunk is full too.
    const double now = static_cast<double>(at + 320) / 16000;
    if (vad.detected() && !onset) onset = now;
    // Waits for an onset first; otherwise the silence at the start would be taken for the release.
    if (!vad.detected() && onset && !release) release = now;
    for (auto& segment : vad.take_segments()) segments.push_back(std::move(segment));
  }
  ASSERT_TRUE(onset && release);
  // Speech needs 250 ms before it counts, and 600 ms of silence to end.
  EXPECT_NEAR(*onset, 0.5 + 0.25, 0.07);
  // The tone ends at 0.5 + 1.0 = 1.5 s, so the release is expected at 2.1 s. The tolerance of 0.07
  // s is three and a half chunks.
  EXPECT_NEAR(*release, 1.5 + 0.6, 0.07);
  ASSERT_EQ(segments.size(), 1u);
  const double start = static_cast<double>(segments[0].start) / 16000;
  const double length = static_cast<double>(segments[0].samples.size()) / 16000;
  // The segment begins where the tone does, at about 0.5 s, although speech was not reported until
  // about 0.75 s: the samples heard while the detector was still deciding are included.
  EXPECT_NEAR(start, 0.5, 0.1);
  EXPECT_NEAR(start + length, 1.5, 0.1);
  // take_segments has already removed the finished segment from the queue, so front() has nothing
  // to give.
  EXPECT_TRUE(vad.empty());
  EXPECT_FALSE(vad.front().has_value());
  vad.pop();  // harmless on an empty queue
}

TEST(AsrItest, FlushEndsOpenSpeech) {
  Vad vad = energy_vad({0.5f, 600, 250});
  const auto audio = script({{0.5, 0}, {1.0, 0.3f}});
  vad.accept(audio);
  // The audio stops in the middle of the tone: speech is detected, but without the closing silence
  // no segment is finished yet.
  EXPECT_TRUE(vad.detected());
  EXPECT_TRUE(vad.empty());
  vad.flush();
  ASSERT_FALSE(vad.empty());
  const auto segment = vad.front();
  ASSERT_TRUE(segment.has_value());
  // 12000 samples are 0.75 s of the 1.0 s tone, which leaves room for an imprecise start.
  EXPECT_GT(segment->samples.size(), 12000u);
  // Looking at the front leaves the segment queued; the pop removes it.
  vad.pop();
  EXPECT_TRUE(vad.empty());
}

TEST(AsrItest, RealSileroDetectsEspeakSpeech) {
  // The generated test models do not include this one, so the test is skipped where the file is
  // not installed.
  const fs::path model = testing_support::silero_dir() / "silero_vad_v5.onnx";
  if (!fs::exists(model)) testing_support::skip("the real Silero model is missing: " + model.string());
  const auto speech = testing_support::espeak_speech("Hello there, this is a test of the voice detector.");
  // One second of silence on either side puts the expected start at 1.0 s and the expected end at
  // 1.0 s plus the length of the speech.
  std::vector<float> audio = testing_support::silence(1.0);
  testing_support::append(audio, speech);
  testing_support::append(audio, testing_support::silence(1.0));

  auto vad = core::asr::create_vad(model, {0.5f, 300, 250});
  ASSERT_TRUE(vad.ok()) << vad.error().message();
  const auto segments = run_vad(*vad, audio);
  ASSERT_FALSE(segments.empty());
  // Uses the first segment's start and the last one's end instead of a count, because a pause of
  // 300 ms within the sentence may split it.
  const double first = static_cast<double>(segments.front().start) / 16000;
  const auto& last = segments.back();
  const double end = static_cast<double>(last.start + static_cast<std::int64_t>(last.samples.size())) / 16000;
  const double speech_secs = static_cast<double>(speech.size()) / 16000;
  EXPECT_NEAR(first, 1.0, 0.3);
  EXPECT_NEAR(end, 1.0 + speech_secs, 0.5);

  // A second detector, so that nothing heard in the speech can influence the result for silence.
  auto quiet = core::asr::create_vad(model, {0.5f, 300, 250});
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(run_vad(*quiet, testing_support::silence(3.0)).empty());
}

// The speaker module builds on these declarations; check them against the
// library and the generated speaker model.
TEST(AsrItest, SpeakerExtractorRunsThroughTheDeclaredApi) {
  struct Extractor {
    const SherpaOnnxSpeakerEmbeddingExtractor* handle;
  };
  // Kept in a named string because the configuration holds only a pointer to the text, which must
  // stay valid until the extractor is created.
  const std::string path = core::asr::path_text(testing_support::test_models_dir() / "speaker-campplus-zh-en" /
                                                "campplus_sv_zh_en_16k-common_advanced.onnx");
  // The empty braces zero the fields that are not set below, so the library does not read
  // indeterminate values.
  SherpaOnnxSpeakerEmbeddingExtractorConfig config = {};
  config.model = path.c_str();
  config.num_threads = 1;
  config.debug = 0;
  config.provider = "cpu";
  const auto* handle = SherpaOnnxCreateSpeakerEmbeddingExtractor(&config);
  ASSERT_NE(handle, nullptr);
  // From here the shared owner releases the handle through drop_extractor, also when an assertion
  // leaves the test early.
  const auto extractor = core::asr::share_handle(Extractor{handle}, core::asr::drop_extractor);
  // The copy in `embed` reads exactly 192 floats, so the size is asserted before any embedding is
  // computed.
  ASSERT_EQ(SherpaOnnxSpeakerEmbeddingExtractorDim(extractor->handle), 192);

  // Builds a hum of the pitch and four overtones that get weaker: for 150 Hz these are 300, 450,
  // 600 and 750 Hz. The amplitudes add up to about 0.46, so the samples stay within the range of
  // -1 to 1.
  auto embed = [&](double pitch) {
    std::vector<float> hum = testing_support::tone(pitch, 2.0, 0.2f);
    for (int harmonic = 2; harmonic <= 5; ++harmonic) {
      const auto overtone = testing_support::tone(pitch * harmonic, 2.0, 0.2f / harmonic);
      for (std::size_t i = 0; i < hum.size(); ++i) hum[i] += overtone[i];
    }
    const auto* stream = SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor->handle);
    SherpaOnnxOnlineStreamAcceptWaveform(stream, 16000, hum.data(), static_cast<int32_t>(hum.size()));
    // Tells the stream that no more audio will come; this has to precede the question whether it
    // is ready.
    SherpaOnnxOnlineStreamInputFinished(stream);
    std::vector<float> out;
    // If the stream is not ready, the result stays empty and the size assertions below report it.
    if (SherpaOnnxSpeakerEmbeddingExtractorIsReady(extractor->handle, stream)) {
      const float* v = SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(extractor->handle, stream);
      // The array belongs to the library and is released on the next line, so the values are
      // copied out first.
      if (v) out.assign(v, v + 192);
      SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(v);
    }
    SherpaOnnxDestroyOnlineStream(stream);
    return out;
  };
  // Dividing by both lengths leaves only the direction of the vectors, so their magnitude does not
  // matter. Both must have the same size, as `b` is indexed by the size of `a`.
  auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      dot += a[i] * b[i];
      na += a[i] * a[i];
      nb += b[i] * b[i];
    }
    return dot / std::sqrt(na * nb);
  };
  const auto low = embed(150);
  const auto low_again = embed(151);
  const auto high = embed(400);
  ASSERT_EQ(low.size(), 192u);
  ASSERT_EQ(high.size(), 192u);
  // Pitches of 150 and 151 Hz should give nearly the same voice, and 400 Hz a clearly different
  // one. The wide space between 0.95 and 0.5 keeps small numerical differences from deciding the
  // test.
  EXPECT_GT(cosine(low, low_again), 0.95);
  EXPECT_LT(cosine(low, high), 0.5);
}

}  // namespace
