/*
 * Pins down the model catalogue, the choice of the models folder, the rules for install states and
 * the wording of core errors. The install tests build small fake model folders in a temporary
 * directory, since only the presence of files and the size of a partial download matter to the
 * expected states. Most tests walk a table of cases, so a new rule usually means a new row.
 */
#include "core/models.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using core::models::InstallState;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Has four required files, so a case can leave out tokens.txt and keep the others.
constexpr const char* kSpeech = "parakeet-tdt-0.6b-v2-int8";

// Creates the required files of a model with dummy content but writes no marker, which the caller
// adds when a case needs it.
void put_files(const fs::path& dir, std::string_view id, bool with_tokens = true) {
  const auto* model = core::models::find_model(id);
  // In a helper this ends only the helper; the calling test goes on with an empty folder.
  ASSERT_NE(model, nullptr);
  for (const std::string& file : core::models::required_files(*model)) {
    if (!with_tokens && file == "tokens.txt") continue;
    write_file(dir / std::string(id) / file, "x");
  }
}

// The order is part of what is tested, as the records are checked by index.
TEST(ModelsTest, CatalogueHoldsTheFourRecordsInOrder) {
  auto all = core::models::catalogue();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].id, "parakeet-tdt-0.6b-v2-int8");
  EXPECT_EQ(all[1].id, "parakeet-tdt-0.6b-v3-int8");
  EXPECT_EQ(all[2].id, "silero-vad");
  EXPECT_EQ(all[3].id, "speaker-campplus-zh-en");
  EXPECT_EQ(all[1].languages.size(), 25u);
  EXPECT_EQ(all[1].languages.front(), "bg");
  EXPECT_EQ(all[1].languages.back(), "uk");
  EXPECT_EQ(all[0].asset_name(), "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2");
  EXPECT_EQ(all[3].asset_name(), "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx");
  EXPECT_EQ(all[3].description,
            "Speaker embeddings for \"Only my voice\" (3D-Speaker CAM++, Chinese + English training data).");
  // Ids are matched with regard to case.
  EXPECT_EQ(core::models::find_model("Silero-vad"), nullptr);
}

TEST(ModelsTest, RequiredFiles) {
  using V = std::vector<std::string>;
  EXPECT_EQ(core::models::required_files(*core::models::find_model("silero-vad")), V{"silero_vad.onnx"});
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(core::models::required_files(*core::models::find_model(kSpeech)),
            (V{"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}));
}

// An empty QUORVANE_MODELS_DIR or XDG_DATA_HOME counts as not given and the next choice is tried.
// HOME differs: an empty one is used as it is and gives a relative path, while a null one leads to
// "./quorvane/models".
TEST(ModelsTest, ModelsDirFollowsTheEnvironment) {
  struct Case {
    const char* models;
    const char* data;
    const char* home;
    fs::path want;
  } cases[] = {
      {"/data/m", "/x", "/home/u", "/data/m"},
      {"", "/x", "/home/u", "/x/quorvane/models"},
      {nullptr, "", "/home/u", "/home/u/.local/share/quorvane/models"},
      {nullptr, nullptr, "", ".local/share/quorvane/models"},
      {nullptr, nullptr, nullptr, "./quorvane/models"},
  };
  for (const Case& c : cases) {
    // All three variables are set for each case, so the settings of the machine running the test
    // cannot decide the result.
    ScopedEnv models("QUORVANE_MODELS_DIR", c.models);
    ScopedEnv data("XDG_DATA_HOME", c.data);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(core::models::models_dir(), c.want) << c.want;
  }
}

// Installed takes a marker, current or former, and all required files, and it wins over a leftover
// partial file. Otherwise a partial file decides, with its size in bytes: "12345" gives
// partial(5). An empty partial file is partial(0), which is not the same as absent.
TEST(ModelsTest, InstallStates) {
  struct Case {
    const char* what;
    const char* marker;  // nullptr: none
    bool with_tokens;
    const char* partial;  // nullptr: no partial file
    InstallState want;
  } cases[] = {
      {"all files, no marker", nullptr, true, nullptr, InstallState::absent()},
      {"all files, no marker, partial", nullptr, true, "12345", InstallState::partial(5)},
      {"marker without tokens", ".quorvane-installed", false, nullptr, InstallState::absent()},
      {"marker without tokens, partial", ".quorvane-installed", false, "ab", InstallState::partial(2)},
      {"former marker", ".ostrimo-installed", true, nullptr, InstallState::installed()},
      {"current marker", ".quorvane-installed", true, "abc", InstallState::installed()},
      {"empty partial", nullptr, false, "", InstallState::partial(0)},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no marker or partial file carries over.
    TempDir dir;
    put_files(dir.path(), kSpeech, c.with_tokens);
    if (c.marker) write_file(dir / kSpeech / c.marker, "sum\n");
    if (c.partial) write_file(core::models::partial_path(dir.path(), kSpeech), c.partial);
    EXPECT_EQ(core::models::install_state(dir.path(), kSpeech), c.want) << c.what;
    EXPECT_EQ(core::models::is_installed(dir.path(), kSpeech), c.want == InstallState::installed()) << c.what;
  }
  TempDir dir;
  // An id outside the catalogue stays absent even with three bytes of partial download in place.
  write_file(core::models::partial_path(dir.path(), "nope"), "abc");
  EXPECT_EQ(core::models::install_state(dir.path(), "nope"), InstallState::absent());
  EXPECT_FALSE(core::models::is_installed(dir.path(), "nope"));
  EXPECT_EQ(core::models::partial_path("/m", "silero-vad"), fs::path("/m/.downloads/silero-vad.part"));
}

// The rows stand in the order of the error kinds, because the loop also checks each kind's number.
TEST(CoreErrorTest, Messages) {
  using core::CoreError;
  struct Case {
    CoreError error;
    const char* want;
  } cases[] = {
      {CoreError::unknown_model("x"), "unknown model id `x`"},
      {CoreError::not_installed("silero-vad"),
       "model `silero-vad` is not installed (run `quorvane-cli models download silero-vad`)"},
      {CoreError::download("timeout"), "download failed: timeout"},
      {CoreError::damaged(), "The download was damaged. Try again."},
      {CoreError::cancelled(), "cancelled"},
      {CoreError::load_failed("m"), "failed to load model `m` (sherpa-onnx returned null; check the files)"},
      {CoreError::audio("no device"), "audio: no device"},
      {CoreError::io_errno(ENOENT), "io: No such file or directory"},
      {CoreError::other("plain words"), "plain words"},
  };
  // Kinds count up from 0 with the rows, so a kind added in the middle of the enum needs its row
  // at the same place.
  int kind = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.want);
    EXPECT_EQ(static_cast<int>(c.error.kind()), kind++);
  }
}

}  // namespace
