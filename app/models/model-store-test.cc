// The model list and the download requests that start no download.
#include "app/models/model-store.h"

#include <gtest/gtest.h>

#include "app/engine/test-support.h"
#include "app/models/test-support.h"
#include "core/models.h"

namespace {

using namespace engine_testing;
using models::ModelEntry;

// Checks the model list, its JSON form and the download requests that end without a transfer. The
// list tests fill a models directory and compare what list_models and model_entry report for it;
// the wire tests compare the serialised text whole, so key order counts too. The download tests
// hand a FakeApp to start_download, then look at the events it recorded and at store->running,
// where no id may stay behind. record dereferences the lookup without a check, so it may be given
// only ids from the catalogue.
const core::models::ModelInfo& record(std::string_view id) { return *core::models::find_model(id); }

TEST(ModelList, InstallStates) {
  struct Expect {
    bool installed;
    std::uint64_t partial_bytes;
  };
  struct Case {
    const char* name;
    std::initializer_list<const char*> installed;
    std::uint64_t v2_partial;  // bytes of a partial v2 download, 0 for none
    Expect v2, v3;
  };
  // Each row names the complete models and the size of a partial v2 file. In the third row 1000
  // bytes of v2 are on disk, so its entry must say installed false and partial_bytes 1000, while
  // v3 stays at 0.
  const Case cases[] = {
      {"empty directory", {}, 0, {false, 0}, {false, 0}},
      // A complete model does not count without the voice-activity model.
      {"v3 without silero-vad", {kV3}, 0, {false, 0}, {false, 0}},
      {"partial v2", {kVad}, 1000, {false, 1000}, {false, 0}},
      {"v2 installed", {kV2, kVad}, 0, {true, 0}, {false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelsDir dir(c.installed);
    if (c.v2_partial > 0) {
      // The core supplies the path, so the test does not depend on its layout. The parent
      // directory may not exist yet, and the file could not be created without it.
      const fs::path partial = core::models::partial_path(dir.path(), kV2);
      fs::create_directories(partial.parent_path());
      testing_support::write_file(partial, std::string(c.v2_partial, 'x'));
    }
    const std::vector<ModelEntry> entries = models::list_models(dir.path());
    // An assertion that stops the test, because the lines below index both entries and would read
    // past the end of a shorter list.
    ASSERT_EQ(entries.size(), 2u);  // the voice-activity and speaker models are not listed
    EXPECT_EQ(entries[0].id, kV2);
    EXPECT_EQ(entries[1].id, kV3);
    EXPECT_EQ(entries[0].installed, c.v2.installed);
    EXPECT_EQ(entries[0].partial_bytes, c.v2.partial_bytes);
    EXPECT_EQ(entries[1].installed, c.v3.installed);
    EXPECT_EQ(entries[1].partial_bytes, c.v3.partial_bytes);
    // ModelEntry's comparison is defaulted, so the single lookup must agree with the list in every
    // field.
    EXPECT_EQ(models::model_entry(dir.path(), kV3), entries[1]);
  }
  ModelsDir empty({});
  EXPECT_EQ(models::model_entry(empty.path(), kVad), std::nullopt);
  // Ids are compared exactly: the capital P alone makes this one unknown.
  EXPECT_EQ(models::model_entry(empty.path(), "Parakeet-tdt-0.6b-v2-int8"), std::nullopt);
}

TEST(ModelList, WireForm) {
  ModelsDir dir({kV2, kVad});
  const auto json = models::to_json(models::list_models(dir.path()));
  const auto& v2 = record(kV2);
  const auto& v3 = record(kV3);
  // Dumping the description as a JSON string gives it quotes and escapes, so any quote or
  // backslash in it still matches. The names are inserted raw and must therefore need no escaping.
  const nlohmann::ordered_json notes_v2 = std::string(v2.description);
  const nlohmann::ordered_json notes_v3 = std::string(v3.description);
  EXPECT_EQ(json.dump(),
            fmt::format("[{{\"id\":\"parakeet-tdt-0.6b-v2-int8\",\"name\":\"{}\",\"languages\":\"English\","
                        "\"size_bytes\":{},\"speed_label\":\"Fast on CPU\",\"recommended\":true,\"installed\":true,"
                        "\"partial_bytes\":0,\"notes\":{}}},"
                        "{{\"id\":\"parakeet-tdt-0.6b-v3-int8\",\"name\":\"{}\",\"languages\":\"25 European languages\","
                        "\"size_bytes\":{},\"speed_label\":\"Fast on CPU\",\"recommended\":false,\"installed\":false,"
                        "\"partial_bytes\":0,\"notes\":{}}}]",
                        v2.name, v2.size_bytes, notes_v2.dump(), v3.name, v3.size_bytes, notes_v3.dump()));
}

TEST(ModelProgress, WireForm) {
  using models::ProgressState;
  // A missing error is written as null, not left out, so the key is there in both forms.
  EXPECT_EQ(models::to_json(models::ModelProgress{"m", 5, 10, ProgressState::Downloading, std::nullopt}).dump(),
            R"({"id":"m","downloaded_bytes":5,"total_bytes":10,"state":"downloading","error":null})");
  EXPECT_EQ(models::to_json(models::ModelProgress{"m", 0, 10, ProgressState::Error, "download failed: 404"}).dump(),
            R"({"id":"m","downloaded_bytes":0,"total_bytes":10,"state":"error","error":"download failed: 404"})");
  const std::pair<ProgressState, const char*> names[] = {
      {ProgressState::Downloading, "downloading"}, {ProgressState::Verifying, "verifying"},
      {ProgressState::Extracting, "extracting"},   {ProgressState::Done, "done"},
      {ProgressState::Cancelled, "cancelled"},     {ProgressState::Error, "error"},
  };
  for (const auto& [state, name] : names) EXPECT_EQ(models::to_string(state), name);
}

TEST(ModelDownload, RequestsThatStartNoDownload) {
  ModelsDir dir({kV2, kVad});
  auto store = std::make_shared<models::ModelStore>(dir.path());
  auto app = std::make_shared<FakeApp>();

  // Both ids fail in the lookup, before the store is touched, so each gives an error to the caller
  // and no event.
  EXPECT_EQ(models::start_download(store, kVad, app).error(), "unknown model silero-vad");
  EXPECT_EQ(models::start_download(store, "whisper", app).error(), "unknown model whisper");
  models::cancel_download(*store, kV3);  // not downloading: nothing happens
  EXPECT_TRUE(app->progress().empty());

  // Installed already: the single event "done".
  ASSERT_TRUE(models::start_download(store, kV2, app).ok());
  const auto size = record(kV2).size_bytes;
  // The event is emitted on the calling thread before start_download returns, so the test can read
  // it without waiting. Both byte counts are the full size.
  EXPECT_EQ(app->progress(),
            (std::vector<models::ModelProgress>{{kV2, size, size, models::ProgressState::Done, std::nullopt}}));
  EXPECT_TRUE(store->running.empty());
}

// A download thread that cannot start leaves nothing behind: the next request
// tries again instead of finding the id "running" for ever.
TEST(ModelDownloadDeathTest, RefusedThreadIsNotLeftRunning) {
  ModelsDir dir({kVad});
  auto store = std::make_shared<models::ModelStore>(dir.path());
  auto app = std::make_shared<FakeApp>();
  // The body runs in a child process, which keeps the refusal of threads away from the other
  // tests. Exit code 0 needs an error result, an empty running map and no event at all; the text
  // on stderr shows which of the first two failed.
  EXPECT_EXIT(with_threads_refused([&] {
                auto result = models::start_download(store, kV2, app);
                const bool forgotten = store->running.empty();
                std::fprintf(stderr, "refused: %s; forgotten: %d\n", result.ok() ? "no" : result.error().c_str(),
                             forgotten);
                std::exit(!result.ok() && forgotten && app->progress().empty() ? 0 : 1);
              }),
              ::testing::ExitedWithCode(0), "refused: Resource temporarily unavailable; forgotten: 1");
}

}  // namespace
