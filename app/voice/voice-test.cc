// The fingerprint file (path, atomic save, delete), the status record and the
// states that need no recording.
#include "app/voice/voice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "app/engine/test-support.h"
#include "core/speaker.h"

namespace {

using namespace engine_testing;
using voice::VoiceState;
using voice::VoiceStatus;

// The mask keeps the set-id and sticky bits too, so comparing with 0600 also shows that none of
// those is set. A failed stat fails the test but still returns, with mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class VoiceFile : public ::testing::Test {
 protected:
  testing_support::TempDir data_;
  // Built from data_, which must therefore be declared first. It keeps the tests away from the
  // user's own fingerprint.
  testing_support::ScopedEnv env_{"XDG_DATA_HOME", data_.path().c_str()};
  fs::path file_ = data_ / "quorvane" / "voice-fingerprint.json";
};

TEST_F(VoiceFile, Path) {
  EXPECT_EQ(voice::fingerprint_path(), file_);
  // A relative XDG_DATA_HOME is ignored, and the path falls back to .local/share under HOME. These
  // two hide the fixture's value until the test ends.
  testing_support::ScopedEnv relative("XDG_DATA_HOME", "relative/data");
  testing_support::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(voice::fingerprint_path(), fs::path("/home/someone/.local/share/quorvane/voice-fingerprint.json"));
}

TEST_F(VoiceFile, SaveDeleteAndStatus) {
  // This recorder never records: whether a fingerprint exists is read from the disk, not
  // remembered from a save.
  voice::VoiceRecorder recorder;
  EXPECT_FALSE(voice::status(recorder).exists);

  const core::speaker::SpeakerProfile profile{1, "speaker-campplus-zh-en", 12.0f, {{0.6f, -0.8f}, {1.0f, 0.0f}}};
  ASSERT_TRUE(voice::save_fingerprint(profile).ok());
  EXPECT_EQ(testing_support::read_file(file_), core::speaker::serialize_profile(profile));
  EXPECT_EQ(mode_of(file_), 0600u);
  // The fixture makes only the data directory, so the save has to create this one, closed to other
  // users.
  EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
  // The temporary file that is written first must have been renamed away.
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));

  const VoiceStatus saved = voice::status(recorder);
  EXPECT_TRUE(saved.exists);
  ASSERT_TRUE(saved.recorded_at_ms.has_value());
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The time is the file's modification time; 5 s of slack allow for a slow run.
  EXPECT_NEAR(static_cast<double>(*saved.recorded_at_ms), static_cast<double>(now_ms), 5000.0);

  // Created after the save, so that it holds only what the deletions log.
  LogLines log(std::string(voice::kLogTarget));
  ASSERT_TRUE(voice::delete_fingerprint().ok());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"voice fingerprint deleted"});
  // Nothing to delete is success, and nothing is logged.
  ASSERT_TRUE(voice::delete_fingerprint().ok());
  EXPECT_EQ(log.lines().size(), 1u);
  const VoiceStatus gone = voice::status(recorder);
  EXPECT_FALSE(gone.exists);
  EXPECT_EQ(gone.recorded_at_ms, std::nullopt);
}

TEST_F(VoiceFile, DirectoryInPlaceOfTheFile) {
  fs::create_directories(file_);
  voice::VoiceRecorder recorder;
  // The path can be examined here, but only a regular file counts as a fingerprint.
  const VoiceStatus s = voice::status(recorder);
  EXPECT_FALSE(s.exists);
  EXPECT_EQ(s.recorded_at_ms, std::nullopt);
  auto deleted = voice::delete_fingerprint();
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), fmt::format("delete {}: Is a directory", file_.string()));
  EXPECT_TRUE(fs::is_directory(file_));

  // The content is written beside the target first, so the failure comes at the rename, which
  // cannot replace a directory with a file.
  auto saved = voice::save_fingerprint({1, "speaker-campplus-zh-en", 8.0f, {{1.0f}}});
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with(fmt::format("rename to {}: ", file_.string()))) << saved.error();
}

TEST(VoiceStatusJson, WireForm) {
  // Compares the whole text, so the order of the keys, the explicit nulls and forms such as 20.0
  // are all fixed.
  EXPECT_EQ(voice::to_json(VoiceStatus{}).dump(),
            R"({"exists":false,"recorded_at_ms":null,"state":"idle","speech_secs":0.0,"target_secs":20.0,)"
            R"("min_secs":8.0,"model_download":null,"error":null})");
  // 6.24f has no exact binary form; widened directly to double it would print as 6.23999977..., so
  // this checks the shortest form.
  VoiceStatus busy{true, 1765843200123, VoiceState::Processing, 6.24f, 20.0f, 8.0f, 0.35f, "Microphone error: gone"};
  EXPECT_EQ(voice::to_json(busy).dump(),
            R"({"exists":true,"recorded_at_ms":1765843200123,"state":"processing","speech_secs":6.24,)"
            R"("target_secs":20.0,"min_secs":8.0,"model_download":0.35,"error":"Microphone error: gone"})");
  // JSON has no infinity, so such a value must become null.
  busy.model_download = std::numeric_limits<float>::infinity();
  busy.state = VoiceState::Error;
  EXPECT_EQ(voice::to_json(busy)["model_download"], nullptr);
  EXPECT_EQ(voice::to_json(busy)["state"], "error");
  busy.state = VoiceState::Recording;
  EXPECT_EQ(voice::to_json(busy)["state"], "recording");
}

TEST(VoiceStop, OutsideARecording) {
  voice::VoiceRecorder recorder;
  // With nothing to stop, the call does nothing.
  voice::stop_recording(recorder, false);
  EXPECT_EQ(recorder.state, VoiceState::Idle);

  int changes = 0;
  // Adds 1 for a Changed event and 0 for others.
  voice::set_error(recorder, [&](const voice::VoiceEvent& e) { changes += std::holds_alternative<voice::Changed>(e); },
                   "Microphone error: gone");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(voice::status(recorder).state, VoiceState::Error);
  EXPECT_EQ(voice::status(recorder).error, "Microphone error: gone");
  // Finish or cancel clears an error.
  voice::stop_recording(recorder, true);
  EXPECT_EQ(voice::status(recorder).state, VoiceState::Idle);
  EXPECT_EQ(voice::status(recorder).error, std::nullopt);
}

}  // namespace
