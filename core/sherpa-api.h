/*
 * Declares C records and functions for three jobs: recognising a finished piece of audio, finding
 * speech in a stream, and computing a speaker embedding. Each job follows the same path: fill a
 * configuration, create an object from it, feed float samples, read the result, and give results
 * and objects back through their matching destroy functions. The objects are opaque pointers,
 * while the configurations are plain memory that both sides must lay out identically. The
 * assertions at the end pin those layouts at compile time.
 */
#pragma once
// Our own declarations of the part of the sherpa-onnx C API that the core calls.
// The library ships no header; these records must match version 1.13.8 field for
// field (model families get inserted mid-record between versions, which would
// shift every later field silently), so their sizes are asserted below and the
// library's version is checked at run time before anything is created.
//
// Zero every record before filling it: a zero or null field means "library
// default".
#include <cstddef>
#include <cstdint>

namespace core::sherpa {
// The only library version these records describe.
inline constexpr const char* kLibraryVersion = "1.13.8";
}  // namespace core::sherpa

extern "C" {

// Takes no record, so it can be called and compared with kLibraryVersion before any layout is
// relied on.
const char* SherpaOnnxGetVersionStr();

// ---- offline recogniser -----------------------------------------------------

typedef struct SherpaOnnxFeatureConfig {
  // Two 4-byte fields make 8 bytes, which is why model_config starts at offset 8 of the recogniser
  // configuration.
  int32_t sample_rate;
  int32_t feature_dim;
} SherpaOnnxFeatureConfig;

// Three file paths, 24 bytes, at the very start of the model configuration. The strings are plain
// pointers, so their owner must keep them alive through the create call.
typedef struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
} SherpaOnnxOfflineTransducerModelConfig;

typedef struct SherpaOnnxOfflineParaformerModelConfig {
  const char* model;
} SherpaOnnxOfflineParaformerModelConfig;

typedef struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char* model;
} SherpaOnnxOfflineNemoEncDecCtcModelConfig;

// Four pointers and three 4-byte fields use 44 bytes, padded to 48. A fourth int32_t would fit
// into the padding without changing the size, so the size assertions alone do not prove this
// record right.
typedef struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
} SherpaOnnxOfflineWhisperModelConfig;

typedef struct SherpaOnnxOfflineTdnnModelConfig {
  const char* model;
} SherpaOnnxOfflineTdnnModelConfig;

// 20 bytes of fields, padded to 24 so that the moonshine record after it starts on an 8-byte
// boundary.
typedef struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
} SherpaOnnxOfflineSenseVoiceModelConfig;

// Five pointers, 40 bytes without padding; dropping one would move the families that follow by 8
// bytes.
typedef struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
} SherpaOnnxOfflineMoonshineModelConfig;

typedef struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
} SherpaOnnxOfflineFireRedAsrModelConfig;

typedef struct SherpaOnnxOfflineDolphinModelConfig {
  const char* model;
} SherpaOnnxOfflineDolphinModelConfig;

typedef struct SherpaOnnxOfflineZipformerCtcModelConfig {
  const char* model;
} SherpaOnnxOfflineZipformerCtcModelConfig;

// Four pointers and one flag: 36 bytes, padded to 40.
typedef struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
} SherpaOnnxOfflineCanaryModelConfig;

typedef struct SherpaOnnxOfflineWenetCtcModelConfig {
  const char* model;
} SherpaOnnxOfflineWenetCtcModelConfig;

typedef struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
  const char* model;
} SherpaOnnxOfflineOmnilingualAsrCtcModelConfig;

typedef struct SherpaOnnxOfflineMedAsrCtcModelConfig {
  const char* model;
} SherpaOnnxOfflineMedAsrCtcModelConfig;

// The four 4-byte fields after the six pointers fill bytes 48 to 63, so `language` follows at 64
// with no gap. `itn` stands alone at 72 and leaves 4 bytes unused before `hotwords` at 80, for 88
// bytes in total.
typedef struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
} SherpaOnnxOfflineFunASRNanoModelConfig;

typedef struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
  const char* model;
} SherpaOnnxOfflineFireRedAsrCtcModelConfig;

// Five 4-byte fields start at 32 and end at 52, so 4 bytes of padding precede `hotwords` at 56.
// The record takes 64 bytes.
typedef struct SherpaOnnxOfflineQwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
} SherpaOnnxOfflineQwen3AsrModelConfig;

// Three pointers and two flags, exactly 32 bytes. As the last family it runs from 472 to 504, the
// end of the model configuration.
typedef struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
} SherpaOnnxOfflineCohereTranscribeModelConfig;

// The family records are embedded by value, so each takes up its space even when unused, and the
// offset of a field depends on the sizes of all those before it. To use one family, fill its
// record and leave the others zero.
typedef struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  // The settings shared by the families sit in the middle of the record: `tokens` is at 96, after
  // tdnn, and sense_voice resumes at 152.
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3AsrModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
} SherpaOnnxOfflineModelConfig;

// 12 bytes of fields, padded to 16, so in the recogniser configuration it covers 512 to 528 and
// decoding_method comes next.
typedef struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
} SherpaOnnxOfflineLMConfig;

typedef struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
} SherpaOnnxHomophoneReplacerConfig;

// This is the record passed to the create call. Its parts start at 0 for features, 8 for the
// model, 512 for the language model and 584 for `hr`, giving 608 bytes.
typedef struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  // A single 4-byte field before a pointer leaves a 4-byte gap. The same happens after
  // hotwords_score and blank_penalty, and these gaps are part of the offset asserted for `hr`.
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
} SherpaOnnxOfflineRecognizerConfig;

// Incomplete types: callers can hold and pass pointers but cannot copy or delete the objects, so
// release has to go through the destroy functions.
typedef struct SherpaOnnxOfflineRecognizer SherpaOnnxOfflineRecognizer;
typedef struct SherpaOnnxOfflineStream SherpaOnnxOfflineStream;

// Null when the model files are missing or cannot be loaded. Some invalid models
// make the library exit the process instead.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);

// As a stream accepts audio once, each piece of audio to decode needs a stream of its own.
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(
    const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
// Once per stream. n must be positive: an empty input terminates the process.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                     const float* samples, int32_t n);
// Call it after the waveform was accepted and before the result is read. It returns no status; the
// outcome is stored in the stream.
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);
// Released with SherpaOnnxDestroyOfflineStreamResultJson.
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
// The string was allocated by the library, so it goes back here and not to free or delete. Copy
// what is needed first.
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);

// ---- voice activity detector ------------------------------------------------

typedef struct SherpaOnnxSileroVadModelConfig {
  const char* model;
  // Compared with the model's speech probability, so useful values lie between 0 and 1; a higher
  // one demands clearer speech.
  float threshold;
  float min_silence_duration;  // seconds
  float min_speech_duration;   // seconds
  int32_t window_size;         // samples
  float max_speech_duration;   // seconds
} SherpaOnnxSileroVadModelConfig;

// Repeats the field order, units and 32-byte size of the Silero record, but is a separate type
// because the two detectors are configured side by side.
typedef struct SherpaOnnxTenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
} SherpaOnnxTenVadModelConfig;

// Silero fills bytes 0 to 31, and `provider` lands at 40 after the two integers. `debug` at 48 is
// followed by 4 bytes of padding, so ten_vad starts at 56.
typedef struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
} SherpaOnnxVadModelConfig;

typedef struct SherpaOnnxSpeechSegment {
  // A 32-bit count: at 16 kHz an index of 32000 means 2 seconds, and the range is used up after
  // about 37 hours of audio.
  int32_t start;  // sample index of the segment's first sample
  // `n` floats that belong to the segment; they must be copied before the segment is destroyed.
  float* samples;
  int32_t n;
} SherpaOnnxSpeechSegment;

typedef struct SherpaOnnxVoiceActivityDetector SherpaOnnxVoiceActivityDetector;

// The buffer length is given in seconds, not samples: 30 at 16 kHz stands for 480000 samples.
const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(
    const SherpaOnnxVadModelConfig* config, float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* vad);
// One call may finish no segment or several, so callers loop afterwards: test Empty, read Front,
// then Pop, until the queue is empty.
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* vad,
                                                   const float* samples, int32_t n);
// 1 when no finished segment is queued.
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* vad);
// 1 while speech is in progress.
int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector* vad);
// Both throw (and so terminate the process) on an empty queue.
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* vad);
// A heap copy of the first queued segment; released with SherpaOnnxDestroySpeechSegment.
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(
    const SherpaOnnxVoiceActivityDetector* vad);
// Frees only the copy that Front returned. The queue entry stays until Pop, so a segment that was
// read needs both calls, in either order.
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* segment);
// Ends the open speech, if any, as a finished segment.
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector* vad);

// ---- speaker-embedding extractor ----------------------------------------------

typedef struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
  const char* model;
  // The two 4-byte fields share one 8-byte slot, so `provider` follows at 16 without padding and
  // the record takes 24 bytes.
  int32_t num_threads;
  int32_t debug;
  const char* provider;
} SherpaOnnxSpeakerEmbeddingExtractorConfig;

typedef struct SherpaOnnxSpeakerEmbeddingExtractor SherpaOnnxSpeakerEmbeddingExtractor;
// The extractor works on this stream type and the recogniser on the offline one. Keeping them
// distinct makes the compiler reject a stream passed to the wrong group.
typedef struct SherpaOnnxOnlineStream SherpaOnnxOnlineStream;

const SherpaOnnxSpeakerEmbeddingExtractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(
    const SherpaOnnxSpeakerEmbeddingExtractorConfig* config);
void SherpaOnnxDestroySpeakerEmbeddingExtractor(const SherpaOnnxSpeakerEmbeddingExtractor* extractor);
// The embedding array carries no length of its own, so read the count here from the same extractor
// that computes it.
int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const SherpaOnnxSpeakerEmbeddingExtractor* extractor);
// Released with SherpaOnnxDestroyOnlineStream.
const SherpaOnnxOnlineStream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(
    const SherpaOnnxSpeakerEmbeddingExtractor* extractor);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n);
// Marks the end of the input. Call it after the last samples and before asking whether the stream
// is ready.
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream);
// 1 when the stream holds enough frames for an embedding.
int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const SherpaOnnxSpeakerEmbeddingExtractor* extractor,
                                                   const SherpaOnnxOnlineStream* stream);
// Dim() floats; released with SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding.
const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(
    const SherpaOnnxSpeakerEmbeddingExtractor* extractor, const SherpaOnnxOnlineStream* stream);
// Copy the floats out before this call; the array is the library's allocation and ends here.
void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float* embedding);

}  // extern "C"

// The sizes and offsets of 1.13.8 on x86-64.
static_assert(sizeof(void*) == 8, "the record layouts below are those of a 64-bit build");
// If one of these assertions fails, a declaration above has drifted from the library's layout;
// correct the declaration, not the number.
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config) == 8);
// 0x200 is 512: 8 bytes of feature settings plus the 504 of the model configuration.
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, lm_config) == 0x200);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hr) == 584);
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608);
// One pointer and five 4-byte fields use 28 bytes, rounded up to 32 for pointer alignment.
static_assert(sizeof(SherpaOnnxSileroVadModelConfig) == 32);
static_assert(offsetof(SherpaOnnxVadModelConfig, ten_vad) == 56);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
// Both int32_t fields are padded to 8 bytes around the pointer, so 16 bytes of fields occupy 24.
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);
static_assert(sizeof(SherpaOnnxSpeakerEmbeddingExtractorConfig) == 24);
