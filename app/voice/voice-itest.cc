// Voice-fingerprint recordings with the generated models, a hum played from a
// QUORVANE_TEST_AUDIO file in real time as the user's voice, and a loopback
// HTTPS server for the speaker model: cancel, too little speech, the save at
// the 20 s target, and the speaker model downloaded, failing or stalled while
// the user speaks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <regex>

#include "app/engine/test-support.h"
#include "app/voice/voice.h"
#include "core/models.h"
#include "core/speaker.h"
#include "tests/support/https-server.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-models.h"

namespace {

using namespace engine_testing;
using namespace std::chrono_literals;
using voice::VoiceState;

// The tone follows lead seconds of silence, so hum(8.0) makes 8.2 s of audio with 8 s of tone in
// it. Since the file plays in real time, secs also bounds how long a recording can last.
std::vector<float> hum(double secs, double lead = 0.2) {
  std::vector<float> out = testing_support::silence(lead);
  testing_support::append(out, testing_support::tone(testing_support::find_tone_word("hello")->frequency_hz, secs));
  return out;
}

// What a recording signalled.
class Signals {
 public:
  // The callback holds a plain pointer to this object, so a recording must have stopped signalling
  // before its Signals goes away. The lock is needed because the recording thread and the download
  // thread both signal.
  voice::VoiceSignal signal() {
    return [this](const voice::VoiceEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  std::size_t changes() { return count<voice::Changed>(); }
  std::size_t saves() { return count<voice::Saved>(); }
  // Levels keep their order of arrival, so the last element is the last one signalled.
  std::vector<float> levels() {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    for (const auto& e : events_) {
      if (const auto* l = std::get_if<voice::Level>(&e)) out.push_back(l->value);
    }
    return out;
  }
  // Returns a copy, which the caller can examine while other threads keep adding events.
  std::vector<voice::VoiceEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Takes the mutex itself, so it must not be called with the mutex held.
  template <class T>
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [](const auto& e) { return std::holds_alternative<T>(e); }));
  }
  std::mutex mutex_;
  std::vector<voice::VoiceEvent> events_;
};

// One recorder with its engine, models and test audio.
struct Recording {
  // The engine is created in the body, not the initialiser list, because the audio variable must
  // be set first. The variable lasts only until the constructor returns, so each engine has to
  // pick up its own file in create. That is what lets several recordings with different audio run
  // side by side.
  Recording(const fs::path& wav_dir, const std::vector<float>& audio, std::initializer_list<const char*> models,
            core::models::DownloadSources sources = core::models::default_sources())
      : dir(models), recorder(std::make_shared<voice::VoiceRecorder>(std::move(sources))) {
    // Shared by all recordings of the process, so the files are voice-0.wav, voice-1.wav and so
    // on, and none overwrites another's audio.
    static std::atomic<int> count{0};
    wav = wav_dir / fmt::format("voice-{}.wav", count++);
    testing_support::write_wav(wav, audio);
    testing_support::ScopedEnv env("QUORVANE_TEST_AUDIO", wav.c_str());
    engine = engine::create(dir.path());
  }
  core::Result<void, std::string> start() { return voice::start_enrolment(recorder, engine, "", signals.signal()); }
  voice::VoiceStatus status() { return voice::status(*recorder); }
  // Polls the recorder's atomic state directly instead of waiting for a signal.
  bool in(VoiceState state, std::chrono::milliseconds timeout = 30s) {
    return eventually([&] { return recorder->state == state; }, timeout);
  }
  // The audio plays in real time, so waiting for 8.5 s of speech takes at least about that long;
  // the 30 s limit leaves room for a slow machine.
  bool has_speech(float secs) {
    return eventually([&] { return status().speech_secs >= secs; }, 30s);
  }

  ModelsDir dir;
  fs::path wav;
  std::shared_ptr<voice::VoiceRecorder> recorder;
  engine::Engine engine;
  Signals signals;
};

class VoiceRecording : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fs::exists(fingerprint_)) fs::remove(fingerprint_);
  }
  testing_support::TempDir tmp_;
  // Points the data home into the temporary directory, so the tests never touch the user's own
  // fingerprint. tmp_ must be declared before this and fingerprint_, as both are built from it.
  testing_support::ScopedEnv data_{"XDG_DATA_HOME", (tmp_ / "data").c_str()};
  fs::path fingerprint_ = tmp_ / "data" / "quorvane" / "voice-fingerprint.json";
  LogLines log_{std::string(voice::kLogTarget)};
};

// Both failures happen before the recording thread is spawned, so everything is settled when start
// returns and the checks need no waiting.
TEST_F(VoiceRecording, StartFailures) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> models;
    bool wav_present;
    std::string message;
  };
  const Case cases[] = {
      {"voice-activity model missing", {kSpeaker}, true,
       core::CoreError::not_installed(kVad).message() + ". Download a speech model first."},
      {"microphone missing", {kVad, kSpeaker}, false, "Could not open the microphone. Check that one is connected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r(tmp_.path(), hum(1.0), c.models);
    // Removed after the engine was created: the engine still names the file, but the source can no
    // longer open it.
    if (!c.wav_present) fs::remove(r.wav);
    auto started = r.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.message);
    EXPECT_EQ(r.status().state, VoiceState::Error);
    EXPECT_EQ(r.status().error, c.message);
    // The single signal comes from set_error; a start that fails this early never announces
    // "recording".
    EXPECT_EQ(r.signals.changes(), 1u);
    // With an error showing, either kind of stop just clears it and returns to idle.
    voice::stop_recording(*r.recorder, false);
    EXPECT_EQ(r.status().state, VoiceState::Idle);
    EXPECT_EQ(r.status().error, std::nullopt);
  }
  // Just one of the two cases gets as far as the microphone. The missing voice-activity model is
  // noticed before the source is opened, so that case logs no microphone line.
  EXPECT_EQ(log_.count_prefix("voice fingerprint: microphone: "), 1u);
}

TEST_F(VoiceRecording, CancelWhileRecording) {
  Recording r(tmp_.path(), hum(8.0), {kVad, kSpeaker});
  ASSERT_TRUE(r.start().ok());
  EXPECT_EQ(r.status().state, VoiceState::Recording);
  // Lets some speech and levels build up first, so that the cancel has progress to throw away.
  ASSERT_TRUE(r.has_speech(1.0f));
  // One recording at a time: a second start succeeds and changes nothing.
  const float before = r.status().speech_secs;
  ASSERT_TRUE(r.start().ok());
  EXPECT_EQ(r.status().state, VoiceState::Recording);
  // A start that really began anew would have put the progress back to 0.
  EXPECT_GE(r.status().speech_secs, before);

  voice::stop_recording(*r.recorder, true);
  // The recording loop waits at most 100 ms for audio before it looks at the stop request again,
  // so 1 s is ample.
  ASSERT_TRUE(r.in(VoiceState::Idle, 1s));
  EXPECT_EQ(r.status().speech_secs, 0.0f);
  EXPECT_EQ(r.status().error, std::nullopt);
  EXPECT_FALSE(fs::exists(fingerprint_));
  const auto levels = r.signals.levels();
  // A level covers at least 800 samples, which is 50 ms at 16000 samples per second. A second of
  // speech thus gives up to 20 levels, and asking for 10 leaves slack.
  ASSERT_GE(levels.size(), 10u);
  EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.5f);
  // The recording sends a final zero once its loop ends, which lets a level meter fall back.
  EXPECT_EQ(levels.back(), 0.0f);
  ASSERT_TRUE(engine_idle(r.engine));
}

// Speech under the 8 s minimum ends in the same error whether the source closes by itself or the
// user finishes early.
TEST_F(VoiceRecording, TooLittleSpeech) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    bool finish;  // else the file ends, which ends the recording
  };
  std::vector<float> short_hum = hum(3.0);
  testing_support::append(short_hum, testing_support::silence(0.5));
  const Case cases[] = {
      {"the source ends", short_hum, false},
      {"finished early", hum(10.0), true},
  };
  // The fraction is optional because a whole number of seconds is formatted without one, as "3"
  // and not "3.0".
  const std::regex message(R"(Only (\d+(\.\d+)?) s of speech came through\. Read the sentences aloud and try again\.)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r(tmp_.path(), c.audio, {kVad, kSpeaker});
    ASSERT_TRUE(r.start().ok());
    if (c.finish) {
      // Stops well below the minimum of 8 s but above the 2 s that the message is checked against
      // below.
      ASSERT_TRUE(r.has_speech(2.5f));
      voice::stop_recording(*r.recorder, false);
    }
    ASSERT_TRUE(r.in(VoiceState::Error, 10s));
    // One copy of the status, so that the error and the progress checked below belong together.
    const voice::VoiceStatus failed = r.status();
    ASSERT_TRUE(failed.error.has_value());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*failed.error, m, message)) << *failed.error;
    const float secs = std::stof(m[1]);
    // The first case holds 3 s of tone, and the second is finished soon after 2.5 s, so both lie
    // between these bounds with room for voice-activity edges.
    EXPECT_GT(secs, 2.0f);
    EXPECT_LT(secs, 4.0f);
    // The progress stays for the user to see.
    EXPECT_NEAR(failed.speech_secs, secs, 0.5f);
    // set_error logs the same text it stores, once.
    EXPECT_EQ(log_.count("voice fingerprint: " + *failed.error), 1u);

    voice::stop_recording(*r.recorder, false);
    EXPECT_EQ(r.status().state, VoiceState::Idle);
    EXPECT_EQ(r.status().error, std::nullopt);
    EXPECT_FALSE(fs::exists(fingerprint_));
    ASSERT_TRUE(engine_idle(r.engine));
  }
}

// 20 s of speech end the recording without a finish; the fingerprint is saved.
TEST_F(VoiceRecording, SavedAtTheTarget) {
  // The tone is 2 s longer than the 20 s target, so the recording ends at the target and not
  // because the file ran out.
  Recording r(tmp_.path(), hum(22.0), {kVad, kSpeaker});
  ASSERT_TRUE(r.start().ok());
  float most = 0;
  ASSERT_TRUE(eventually(
      [&] {
        // The highest progress has to be sampled during the wait, because the recorder sets it
        // back to 0 after saving.
        most = std::max(most, r.status().speech_secs);
        return r.signals.saves() == 1;
      },
      40s));
  ASSERT_TRUE(r.in(VoiceState::Idle));
  // The reported progress is capped at the target, so even a last block that overshoots must not
  // show more than 20.
  EXPECT_LE(most, 20.0f);
  EXPECT_GE(most, 19.5f);
  // Saved first, then the change of state.
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<voice::Changed>(r.signals.events().back()); }));
  EXPECT_EQ(r.status().speech_secs, 0.0f);
  EXPECT_EQ(r.status().error, std::nullopt);
  EXPECT_TRUE(r.status().exists);

  auto profile = core::speaker::load_profile(fingerprint_);
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(profile->model_id, kSpeaker);
  // This length is not the capped progress, so it may lie a little to either side of 20.
  EXPECT_NEAR(profile->enrolled_secs, 20.0f, 0.7f);
  EXPECT_EQ(profile->embeddings.size(), 4u);
  struct stat info {};
  ASSERT_EQ(::stat(fingerprint_.c_str(), &info), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(log_.count_prefix("voice fingerprint saved ("), 1u);
  ASSERT_TRUE(engine_idle(r.engine));
}

// The speaker model is missing at the start: it downloads while the user
// speaks. Three recordings at once: the download succeeds, fails, or stalls
// (and a cancel still ends the wait in "processing").
TEST_F(VoiceRecording, SpeakerModelDownloadedMeanwhile) {
  testing_support::TempDir certs;
  testing_support::make_test_certificate(certs.path());
  testing_support::HttpsServer server(tmp_ / "server", certs / "cert.pem", certs / "key.pem");
  const core::models::ModelInfo& speaker = *core::models::find_model(kSpeaker);
  const std::string model = testing_support::read_file(testing_support::test_models_dir() / kSpeaker /
                                                       std::string(*speaker.files[0]));
  // The server hands out the same bytes as the generated test model, so a finished download gives
  // a model that really works.
  testing_support::write_file(server.root() / "pub" / std::string(speaker.asset_name()), model);
  testing_support::write_file(tmp_ / "speaker.onnx", model);
  // The hash and size in the record are taken from the generated file, which is not the one the
  // built-in model list describes.
  const std::string sha = *core::models::sha256_file(tmp_ / "speaker.onnx");

  // Deques, not vectors: each lookup keeps the address of its record, and a later emplace_back
  // must not move earlier elements. They are declared before the recordings so that they outlive
  // them.
  std::deque<std::string> urls;
  std::deque<core::models::ModelInfo> records;
  // The mode becomes a part of the URL's path, by which the test server chooses how to answer:
  // normally, with status 404, or by stalling.
  auto sources = [&](const char* mode) {
    core::models::ModelInfo& record = records.emplace_back(speaker);
    record.url = urls.emplace_back(fmt::format("{}/{}/pub/{}", server.base(), mode, speaker.asset_name()));
    record.sha256 = sha;
    record.size_bytes = model.size();
    core::models::DownloadSources out;
    out.ca_file = (certs / "cert.pem").string();
    // Only the speaker model is known to this lookup; other ids give null.
    out.lookup = [&record](std::string_view id) { return id == record.id ? &record : nullptr; };
    return out;
  };
  // Only the voice-activity model is installed, which is enough to start, so each start also
  // begins a download.
  Recording fine(tmp_.path(), hum(12.0), {kVad}, sources("ok"));
  Recording missing(tmp_.path(), hum(12.0), {kVad}, sources("status-404"));
  Recording stalled(tmp_.path(), hum(12.0), {kVad}, sources("stall-100"));

  // All three are started before any is waited for, so their real-time audio overlaps and the test
  // takes about as long as one recording.
  for (Recording* r : {&fine, &missing, &stalled}) {
    ASSERT_TRUE(r->start().ok());
  }
  // Before the download has even begun, the status shows it.
  EXPECT_EQ(stalled.status().model_download, 0.0f);
  ASSERT_TRUE(eventually([&] { return fine.status().model_download == std::nullopt; }, 10s));
  EXPECT_TRUE(core::models::is_installed(fine.dir.path(), kSpeaker));
  // The end of the download does not touch the recording state; the user is still speaking.
  EXPECT_EQ(fine.status().state, VoiceState::Recording);
  for (Recording* r : {&fine, &missing, &stalled}) {
    // Just over the 8 s minimum, so the finish leads on to "processing" instead of the error for
    // too little speech. The 12 s of tone keep the files from ending first.
    ASSERT_TRUE(r->has_speech(8.5f));
    voice::stop_recording(*r->recorder, false);
  }

  ASSERT_TRUE(eventually([&] { return fine.signals.saves() == 1; }, 10s));
  // The download failed long before, but the recording thread looks at that error only once the
  // speech is complete, so it surfaces after the finish.
  ASSERT_TRUE(missing.in(VoiceState::Error, 10s));
  ASSERT_TRUE(missing.status().error.has_value());
  EXPECT_TRUE(missing.status().error->starts_with("Could not download the voice model: download failed: "))
      << *missing.status().error;
  EXPECT_EQ(missing.status().model_download, std::nullopt);

  ASSERT_TRUE(stalled.in(VoiceState::Processing, 10s));
  // The wait for the model looks at its flags every 100 ms, so 500 ms covers several rounds in
  // which nothing may change.
  EXPECT_TRUE(stays([&] { return stalled.status().state == VoiceState::Processing; }, 500ms));
  EXPECT_NE(stalled.status().model_download, std::nullopt);
  // A finish changes nothing now; a cancel ends the wait.
  voice::stop_recording(*stalled.recorder, false);
  EXPECT_TRUE(stays([&] { return stalled.status().state == VoiceState::Processing; }, 300ms));
  voice::stop_recording(*stalled.recorder, true);
  // The same 100 ms rounds notice the cancel, so the stalled connection does not delay the return
  // to idle.
  ASSERT_TRUE(stalled.in(VoiceState::Idle, 1s));
  EXPECT_EQ(stalled.status().speech_secs, 0.0f);
  // The stalled download is given up with the recording.
  ASSERT_TRUE(eventually([&] { return stalled.status().model_download == std::nullopt; }, 10s));
  for (Recording* r : {&fine, &missing, &stalled}) ASSERT_TRUE(engine_idle(r->engine));
}

// The system refuses the recording thread: the start reports it and the
// recorder is not left "recording" (where every later start would be a no-op).
TEST(VoiceRecordingDeathTest, RefusedRecordingThread) {
  testing_support::TempDir tmp;
  Recording r(tmp.path(), hum(5.0), {kVad, kSpeaker});
  // The statement runs in a child process, so refusing threads does not affect the other tests.
  // Both models are installed and no download thread is wanted: the audio source takes the one
  // thread allowed, and the recording thread is the one refused.
  EXPECT_EXIT(with_threads_refused(
                  [&] {
                    auto started = r.start();
                    const voice::VoiceStatus s = r.status();
                    std::fprintf(stderr, "refused: %s; state %s\n", started.ok() ? "no" : started.error().c_str(),
                                 std::string(voice::to_string(s.state)).c_str());
                    // The child can report only through its exit code and stderr: 0 means that the
                    // start failed, the state is "error" and both texts agree.
                    std::exit(!started.ok() && s.state == VoiceState::Error && s.error == started.error() ? 0 : 1);
                  },
                  1),  // the audio source's own thread still starts
              ::testing::ExitedWithCode(0), "refused: Resource temporarily unavailable; state error");
}

}  // namespace
