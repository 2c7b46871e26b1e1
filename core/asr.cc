/*
 * Wraps the sherpa-onnx C functions to load speech models, detect speech and turn samples into
 * text with timed words. load_model first looks for the voice detector's model, then has
 * create_recognizer check the catalogue, the installed files and the library version before it
 * builds a shared recogniser. decode opens a new stream for each call, reads the result as JSON
 * and passes its tokens to tokens_to_words; if they do not match the text, the words are kept
 * without times. A Vad owns one detector handle: accept feeds it, flush ends open speech, and
 * take_segments drains the finished segments through front and pop.
 */
#include "core/asr.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "core/unicode.h"

namespace core::asr {
namespace {

namespace fs = std::filesystem;

// SentencePiece's word mark, U+2581.
constexpr std::string_view kWordMark = "\xE2\x96\x81";
// Stands in for a token duration that is missing, zero, negative or NaN.
constexpr float kDefaultTokenSecs = 0.08f;
constexpr float kVadBufferSecs = 120.0f;
// An hour is far beyond an ordinary utterance, which leaves pauses rather than length to end a
// segment.
constexpr float kVadMaxSpeechSecs = 3600.0f;

// Decodes the code point at `pos`; an ill-formed sequence (its longest invalid
// prefix, as ICU defines it) gives a negative value.
UChar32 next_code_point(std::string_view text, std::size_t& pos) {
  UChar32 c = 0;
  auto i = static_cast<int32_t>(pos);
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<std::size_t>(i);
  return c;
}

std::vector<Word> untimed_words(std::string_view text) {
  std::vector<Word> words;
  for (auto piece : unicode::split_white_space(text)) {
    words.push_back({std::string(piece), std::nullopt, std::nullopt});
  }
  return words;
}

// The emptiness test comes first because front() on an empty view is undefined. The mark is
// compared as all three of its bytes, so another character with the same first byte does not
// match.
bool begins_word(std::string_view token) {
  return !token.empty() && (token.front() == ' ' || token.starts_with(kWordMark));
}

// Takes off spaces and marks in any mixture and order. A token made of nothing else gives an empty
// view. The result points into the token's own storage.
std::string_view strip_word_marks(std::string_view token) {
  while (true) {
    if (token.starts_with(' ')) {
      token.remove_prefix(1);
    } else if (token.starts_with(kWordMark)) {
      token.remove_prefix(kWordMark.size());
    } else {
      return token;
    }
  }
}

struct StreamDeleter {
  void operator()(const SherpaOnnxOfflineStream* stream) const { SherpaOnnxDestroyOfflineStream(stream); }
};
using StreamPtr = std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter>;

// The library's C functions let ONNX Runtime's exceptions through (a model that
// cannot run, a buffer too short for one feature frame); none may leave the core.
template <class Fn>
auto guarded(std::string_view what, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "asr: {}: {}", what, e.what());
  } catch (...) {
    log::warn(kLogTarget, "asr: {}: unknown failure", what);
  }
  // The branch is dropped at compile time for void calls, where returning a value would not
  // compile.
  if constexpr (!std::is_void_v<decltype(fn())>) return {};
}

// The library's result JSON as text; empty when there is none.
std::string decode_to_json(const Recognizer& recognizer, std::span<const float> samples) {
  // The owner releases the stream on every way out, including an exception that passes through to
  // guarded.
  StreamPtr stream(SherpaOnnxCreateOfflineStream(recognizer.handle));
  if (!stream) return {};
  SherpaOnnxAcceptWaveformOffline(stream.get(), kSampleRate, samples.data(),
                                  static_cast<int32_t>(samples.size()));
  SherpaOnnxDecodeOfflineStream(recognizer.handle, stream.get());
  const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream.get());
  if (!json) return {};
  // The buffer belongs to the library, so the text is copied before the buffer is released.
  std::string copy(json);
  SherpaOnnxDestroyOfflineStreamResultJson(json);
  return copy;
}

struct ParsedResult {
  std::string text;
  std::vector<std::string> tokens;
  // Absent is kept apart from empty, since decode tries to time the words only when the key was
  // there. For durations the two mean the same, so a plain vector does.
  std::optional<std::vector<float>> timestamps;
  std::vector<float> durations;
};

// One item that is not a number rejects the whole list. Skipping it would shift the later values
// against the tokens, which are matched by index.
std::optional<std::vector<float>> float_list(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<float> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_number()) return std::nullopt;
    out.push_back(item.get<float>());
  }
  return out;
}

std::optional<ParsedResult> parse_result(const std::string& json_text) {
  // With exceptions turned off, malformed text gives a discarded value, tested on the next line.
  // Missing keys are accepted and leave their defaults; a key of the wrong type rejects the whole
  // result.
  auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  ParsedResult out;
  if (auto it = json.find("text"); it != json.end()) {
    if (!it->is_string()) return std::nullopt;
    out.text = it->get<std::string>();
  }
  if (auto it = json.find("tokens"); it != json.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& token : *it) {
      if (!token.is_string()) return std::nullopt;
      out.tokens.push_back(token.get<std::string>());
    }
  }
  if (auto it = json.find("timestamps"); it != json.end()) {
    out.timestamps = float_list(*it);
    if (!out.timestamps) return std::nullopt;
  }
  if (auto it = json.find("durations"); it != json.end()) {
    auto durations = float_list(*it);
    if (!durations) return std::nullopt;
    out.durations = std::move(*durations);
  }
  return out;
}

// The speech runtime's worker threads spin after every parallel step of a
// decode by default, which costs a large share of a core through a dictation.
// The library takes runtime session settings only from a file named in the
// provider ("cpu:FILE", lines "SessionConfig.KEY=VALUE"), and ends the process
// when that file cannot be read: an in-memory file, made once and kept open.
// Without it the plain provider stays.
const char* recognizer_provider() {
  // A function-local static is initialised once even when threads race here, and it keeps the
  // returned pointer valid for later configurations.
  static const std::string provider = [] {
    constexpr std::string_view kSettings = "SessionConfig.session.intra_op.allow_spinning=0\n";
    int fd = ::memfd_create("quorvane-speech-session", MFD_CLOEXEC);
    if (fd < 0) return std::string("cpu");
    // A short write counts as failure too, so the library is never pointed at half a setting.
    if (::write(fd, kSettings.data(), kSettings.size()) != static_cast<ssize_t>(kSettings.size())) {
      ::close(fd);
      return std::string("cpu");
    }
    // The descriptor stays open on this path because the name resolves through it. Opening that
    // name starts reading at offset zero, wherever the write above left off.
    return fmt::format("cpu:/proc/self/fd/{}", fd);
  }();
  return provider.c_str();
}

// The configuration stores bare pointers into `files`, so the array must outlive the create call.
// Its order is fixed: encoder, decoder, joiner, tokens.
SherpaOnnxOfflineRecognizerConfig recognizer_config(const std::array<std::string, 4>& files, int threads) {
  SherpaOnnxOfflineRecognizerConfig config = {};
  config.feat_config.sample_rate = kSampleRate;
  config.feat_config.feature_dim = 80;
  config.model_config.transducer.encoder = files[0].c_str();
  config.model_config.transducer.decoder = files[1].c_str();
  config.model_config.transducer.joiner = files[2].c_str();
  config.model_config.tokens = files[3].c_str();
  config.model_config.num_threads = threads;
  config.model_config.debug = 0;
  config.model_config.provider = recognizer_provider();
  config.model_config.model_type = "nemo_transducer";
  config.lm_config.scale = 1.0f;
  config.decoding_method = "greedy_search";
  config.max_active_paths = 4;
  config.blank_penalty = 0.0f;
  return config;
}

// `model` must outlive the use of the returned configuration, which keeps only a pointer to its
// characters.
SherpaOnnxVadModelConfig vad_config(const std::string& model, const VadParams& params) {
  SherpaOnnxVadModelConfig config = {};
  config.silero_vad.model = model.c_str();
  config.silero_vad.threshold = params.threshold;
  // The cast comes before the division: 600 ms gives 0.6 s, where integer division would give 0.
  config.silero_vad.min_silence_duration = static_cast<float>(params.min_silence_ms) / 1000.0f;
  config.silero_vad.min_speech_duration = static_cast<float>(params.min_speech_ms) / 1000.0f;
  config.silero_vad.window_size = static_cast<int32_t>(kVadWindow);
  config.silero_vad.max_speech_duration = kVadMaxSpeechSecs;
  config.sample_rate = kSampleRate;
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;
  return config;
}

}  // namespace

void drop_recognizer(const SherpaOnnxOfflineRecognizer* handle) {
  if (handle) SherpaOnnxDestroyOfflineRecognizer(handle);
}

void drop_extractor(const SherpaOnnxSpeakerEmbeddingExtractor* handle) {
  if (handle) SherpaOnnxDestroySpeakerEmbeddingExtractor(handle);
}

Result<void, CoreError> check_library_version() {
  // The version is read once per process. A null answer is stored as empty text, which the message
  // reports as an unknown version.
  static const std::string found = [] {
    const char* version = SherpaOnnxGetVersionStr();
    return std::string(version ? version : "");
  }();
  // Only an exact match passes, because the configuration structs are filled in by our own
  // declarations and a different layout would be misread by the library.
  if (found == sherpa::kLibraryVersion) return {};
  auto error = CoreError::other(fmt::format("the speech library is sherpa-onnx {}, but Quorvane needs {}",
                                            found.empty() ? "of an unknown version" : found,
                                            sherpa::kLibraryVersion));
  log::error(kLogTarget, "asr: {}", error.message());
  return err(std::move(error));
}

std::string path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    UChar32 c = next_code_point(bytes, pos);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      // Well-formed sequences are copied as their original bytes, so a path that is already valid
      // UTF-8 comes out unchanged.
      out.append(bytes, start, pos - start);
    }
  }
  return out;
}

int recognizer_threads() {
  long available = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the CPUs this thread may run on, which can be fewer than the machine
  // has. The call can fail when the kernel's mask is larger than cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    available = CPU_COUNT(&set);
  } else {
    available = static_cast<long>(std::thread::hardware_concurrency());
  }
  // hardware_concurrency may return 0 when it cannot tell, and that case takes 2. Otherwise 1 CPU
  // gives 1 thread and 8 give 2.
  if (available <= 0) return 2;
  return static_cast<int>(std::min(available, 2L));
}

// The checks run from the catalogue to the disk to the library version, and each has its own
// error. The recogniser is created only after all of them pass.
CoreResult<RecognizerPtr> create_recognizer(const fs::path& models_dir, std::string_view id, int threads) {
  const models::ModelInfo* model = models::find_model(id);
  if (!model) return err(CoreError::unknown_model(std::string(id)));
  if (model->kind != models::ModelKind::Transducer) {
    return err(CoreError::other(fmt::format("`{}` is not a speech recognition model", id)));
  }
  if (!models::is_installed(models_dir, id)) return err(CoreError::not_installed(std::string(id)));
  if (auto version = check_library_version(); !version) return err(version.error());

  // Lives to the end of the function because the configuration points into these strings while the
  // library reads them.
  std::array<std::string, 4> files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i] = path_text(models_dir / model->id / std::string(model->files[i].value_or("")));
  }
  const auto config = recognizer_config(files, threads);
  const SherpaOnnxOfflineRecognizer* handle =
      guarded("creating the recogniser", [&] { return SherpaOnnxCreateOfflineRecognizer(&config); });
  if (!handle) return err(CoreError::load_failed(std::string(id)));
  // From here the shared record owns the handle, and drop_recognizer runs when the last copy goes.
  return share_handle(Recognizer{model, handle}, drop_recognizer);
}

CoreResult<LoadedModel> load_model(const fs::path& models_dir, std::string_view id, int threads) {
  // Checked before the recogniser is built, so a missing detector model is reported without the
  // long load.
  if (!models::is_installed(models_dir, models::kVadModelId)) {
    return err(CoreError::not_installed(std::string(models::kVadModelId)));
  }
  const auto started = std::chrono::steady_clock::now();
  auto recognizer = create_recognizer(models_dir, id, threads);
  // Taken straight after the call, so the load time covers create_recognizer alone, its checks
  // included.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!recognizer) return err(std::move(recognizer).error());

  const models::ModelInfo* vad = models::find_model(models::kVadModelId);
  return LoadedModel{
      .vad_model_path = models_dir / vad->id / std::string(*vad->files[0]),
      .load_time = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
      .recognizer = std::move(recognizer).value(),
  };
}

CoreResult<Vad> create_vad(const fs::path& model_path, const VadParams& params) {
  // Repeated here because a detector can be created without load_model having run.
  if (auto version = check_library_version(); !version) return err(version.error());
  const std::string model = path_text(model_path);
  const auto config = vad_config(model, params);
  const SherpaOnnxVoiceActivityDetector* handle = guarded(
      "creating the voice detector", [&] { return SherpaOnnxCreateVoiceActivityDetector(&config, kVadBufferSecs); });
  if (!handle) return err(CoreError::load_failed(std::string(models::kVadModelId)));
  // A null handle has already returned an error, so a Vad made here holds a live handle until it
  // is moved from.
  return Vad(handle);
}

Vad& Vad::operator=(Vad&& other) noexcept {
  // Without this test a self-move would destroy the detector and then keep the dead handle. The
  // exchange leaves the other object null, so its destructor does nothing.
  if (this != &other) {
    if (handle_) SherpaOnnxDestroyVoiceActivityDetector(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Vad::~Vad() {
  if (handle_) SherpaOnnxDestroyVoiceActivityDetector(handle_);
}

// 1200 samples go in as blocks of 512, 512 and 176. Each block is guarded by itself: if one fails,
// the failure is logged and the next is still fed.
void Vad::accept(std::span<const float> samples) {
  while (!samples.empty()) {
    const std::size_t n = std::min(samples.size(), kVadWindow);
    guarded("voice detection", [&] {
      SherpaOnnxVoiceActivityDetectorAcceptWaveform(handle_, samples.data(), static_cast<int32_t>(n));
    });
    samples = samples.subspan(n);
  }
}

bool Vad::detected() const { return SherpaOnnxVoiceActivityDetectorDetected(handle_) != 0; }

bool Vad::empty() const { return SherpaOnnxVoiceActivityDetectorEmpty(handle_) != 0; }

std::optional<SpeechSegment> Vad::front() const {
  // The library throws on an empty queue, which would end the process.
  if (empty()) return std::nullopt;
  const SherpaOnnxSpeechSegment* segment = SherpaOnnxVoiceActivityDetectorFront(handle_);
  if (!segment) return std::nullopt;
  SpeechSegment copy;
  copy.start = segment->start;
  // Null samples or a count of zero leave the copy's samples empty, while its start is still set.
  if (segment->samples && segment->n > 0) copy.samples.assign(segment->samples, segment->samples + segment->n);
  SherpaOnnxDestroySpeechSegment(segment);
  return copy;
}

void Vad::pop() {
  if (!empty()) SherpaOnnxVoiceActivityDetectorPop(handle_);
}

std::vector<SpeechSegment> Vad::take_segments() {
  std::vector<SpeechSegment> segments;
  // front gives nothing once the queue is empty, which ends the loop. Each pop removes the segment
  // just copied; without it the same one would be copied forever.
  while (auto segment = front()) {
    segments.push_back(std::move(*segment));
    pop();
  }
  return segments;
}

// The segment this ends goes into the detector's queue, so call take_segments afterwards to
// collect it.
void Vad::flush() {
  guarded("voice detection", [&] { SherpaOnnxVoiceActivityDetectorFlush(handle_); });
}

DecodeResult decode(const Recognizer& recognizer, std::span<const float> samples) {
  // The library must never see an empty buffer (it terminates the process).
  if (samples.empty() || !recognizer.handle) return {};
  // The library takes the count as a 32-bit integer, and a larger size would not survive the cast.
  // At 16 kHz the limit is about 37 hours.
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    log::warn(kLogTarget, "asr: {} samples are too many for one decode", samples.size());
    return {};
  }
  const std::string json = guarded("decoding", [&] { return decode_to_json(recognizer, samples); });
  // Empty covers a stream that could not be made, a null result and a caught exception alike.
  if (json.empty()) return {};
  auto parsed = parse_result(json);
  if (!parsed) {
    log::warn(kLogTarget, "asr: the recogniser gave no usable result");
    return {};
  }

  DecodeResult result;
  result.text = std::string(unicode::trim(parsed->text));
  if (parsed->timestamps) {
    if (auto words = tokens_to_words(result.text, parsed->tokens, *parsed->timestamps, parsed->durations)) {
      result.words = std::move(*words);
      result.timed = true;
      return result;
    }
  }
  // Reached when there are no timestamps or the tokens do not match the text: the text is kept and
  // only the times are lost.
  result.words = untimed_words(result.text);
  return result;
}

std::optional<std::vector<Word>> tokens_to_words(std::string_view text, std::span<const std::string> tokens,
                                                 std::span<const float> timestamps,
                                                 std::span<const float> durations) {
  if (tokens.empty() || tokens.size() != timestamps.size()) return std::nullopt;

  std::vector<Word> words;
  for (std::size_t j = 0; j < tokens.size(); ++j) {
    const std::string_view token = tokens[j];
    const float t = timestamps[j];
    // NaN fails the comparison and takes the default as well.
    const float d = (j < durations.size() && durations[j] > 0.0f) ? durations[j] : kDefaultTokenSecs;
    const bool begins = begins_word(token);
    const std::string_view piece = strip_word_marks(token);
    // A marked token opens a word even when nothing is left after stripping. With "▁" at 0.5, "he"
    // and "llo" at 0.7 lasting 0.1, the word starts empty at 0.5, gains "hello" and ends at 0.8.
    // An unmarked token opens a word only when there is none yet and it has text.
    if (begins || (words.empty() && !piece.empty())) {
      words.push_back({std::string(piece), t, t + d});
    } else if (!words.empty()) {
      words.back().text += piece;
      words.back().end = t + d;
    }
  }
  // Done after the loop, since a word that starts empty may still gain text from later tokens. It
  // must come before the count is compared, or a stray mark would make the match fail.
  std::erase_if(words, [](const Word& word) { return word.text.empty(); });

  const auto expected = unicode::split_white_space(text);
  if (expected.size() != words.size()) return std::nullopt;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The comparison is byte for byte, and one difference rejects the whole list rather than risk
    // giving times to the wrong words.
    if (words[i].text != expected[i]) return std::nullopt;
  }
  return words;
}

}  // namespace core::asr
