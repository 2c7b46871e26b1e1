// Model downloads against a loopback HTTPS server: progress events and their
// throttle, cancel, one download for two requests, the voice-activity model
// fetched first without events, errors, and the chosen model loaded once it is
// installed.
#include <gtest/gtest.h>

#include <deque>

#include "app/engine/test-support.h"
#include "app/models/model-store.h"
#include "app/models/test-support.h"
#include "core/archive-test-support.h"
#include "core/models.h"
#include "tests/support/https-server.h"

namespace {

using namespace engine_testing;
using namespace std::chrono_literals;
using core::models::ModelInfo;
using models::ModelProgress;
using models::ProgressState;
using testing_support::TarEntry;

class ModelDownloadITest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(tmp_ / "server", certs_ / "cert.pem", certs_ / "key.pem");
    const fs::path generated = testing_support::test_models_dir();
    // The generated speech model with a megabyte of padding, so that a slow
    // server makes the download last.
    const std::string top = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/";
    std::vector<TarEntry> entries = {{top, "", TarEntry::Type::Directory}};
    for (const char* file : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
      entries.push_back({top + file, testing_support::read_file(generated / kV2 / file)});
    }
    entries.push_back({top + "test_wavs/0.wav", testing_support::noise(1 << 20, 5)});
    const fs::path archive = tmp_ / "speech.tar.bz2";
    testing_support::write_tar_bz2(archive, entries);
    publish(kV2, testing_support::read_file(archive));
    publish(kVad, testing_support::read_file(generated / kVad / "silero_vad.onnx"));
    serve(kV2, "ok");
    serve(kVad, "ok");
  }

  // The server holds the file under the record's asset name.
  void publish(std::string_view id, const std::string& content) {
    ModelInfo record = *core::models::find_model(id);
    testing_support::write_file(server_->root() / "pub" / std::string(record.asset_name()), content);
    const fs::path scratch = tmp_ / "scratch";
    testing_support::write_file(scratch, content);
    record.sha256 = keep(*core::models::sha256_file(scratch));
    record.size_bytes = content.size();
    records_.push_back(record);
  }
  // How the server answers for the model (a mode of https-test-server.py).
  void serve(std::string_view id, std::string_view mode) {
    for (ModelInfo& record : records_) {
      if (record.id == id) record.url = keep(fmt::format("{}/{}/pub/{}", server_->base(), mode, record.asset_name()));
    }
  }
  std::string_view keep(std::string text) { return strings_.emplace_back(std::move(text)); }

  std::shared_ptr<models::ModelStore> store(const fs::path& dir) {
    core::models::DownloadSources sources;
    sources.ca_file = (certs_ / "cert.pem").string();
    sources.lookup = [this](std::string_view id) -> const ModelInfo* {
      for (const ModelInfo& record : records_) {
        if (record.id == id) return &record;
      }
      return nullptr;
    };
    return std::make_shared<models::ModelStore>(dir, std::move(sources));
  }

  std::size_t requests_for(std::string_view id) {
    const std::string asset(core::models::find_model(id)->asset_name());
    std::size_t n = 0;
    for (const std::string& path : server_->paths()) n += path.ends_with("/" + asset) ? 1 : 0;
    return n;
  }

  static bool idle(models::ModelStore& store) {
    std::lock_guard lock(store.mutex);
    return store.running.empty();
  }

  const std::filesystem::path certs_ = testing_support::shared_test_certificate();
  testing_support::TempDir tmp_;
  std::optional<testing_support::HttpsServer> server_;
  std::deque<std::string> strings_;
  std::deque<ModelInfo> records_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  LogLines log_{std::string(models::kLogTarget)};
};


// Every event carries the catalogue size of the model.
std::uint64_t v2_size() { return core::models::find_model(kV2)->size_bytes; }

// With "silero-vad" missing too: it is fetched first, without events of its
// own; then the speech model reports each stage, "downloading" at most every
// 100 ms, and "done" last.
TEST_F(ModelDownloadITest, ProgressOfADownload) {
  ModelsDir dir({});
  serve(kVad, "slow-100");
  serve(kV2, "slow-40");
  auto s = store(dir.path());
  bool vad_first = true;
  app_->watch([&](const ModelProgress&) { vad_first &= core::models::is_installed(dir.path(), kVad); });

  ASSERT_TRUE(models::start_download(s, kV2, app_).ok());
  ASSERT_TRUE(eventually([&] { return app_->finished(); }, 20s));
  EXPECT_TRUE(vad_first) << "an event came before the voice-activity model was installed";
  EXPECT_EQ(app_->stages(), (std::vector<ProgressState>{ProgressState::Downloading, ProgressState::Verifying,
                                                        ProgressState::Extracting, ProgressState::Done}));
  const auto events = app_->progress();
  const auto times = app_->times();
  std::size_t downloading = 0;
  std::uint64_t last_bytes = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].id, kV2);
    EXPECT_EQ(events[i].total_bytes, v2_size());
    EXPECT_EQ(events[i].error, std::nullopt);
    if (events[i].state != ProgressState::Downloading) continue;
    ++downloading;
    EXPECT_GE(events[i].downloaded_bytes, last_bytes);
    last_bytes = events[i].downloaded_bytes;
    if (i > 0 && events[i - 1].state == ProgressState::Downloading) {
      EXPECT_GE(secs_between(times[i - 1], times[i]), 0.095) << "event " << i;
    }
  }
  // About 17 pieces 40 ms apart.
  EXPECT_GE(downloading, 3u);
  EXPECT_LE(downloading, 9u);
  EXPECT_EQ(events.back(), (ModelProgress{kV2, v2_size(), v2_size(), ProgressState::Done, std::nullopt}));
  EXPECT_TRUE(models::model_entry(dir.path(), kV2)->installed);
  EXPECT_EQ(log_.count(fmt::format("downloading model {}", kV2)), 1u);
  EXPECT_EQ(log_.count(fmt::format("model {} installed", kV2)), 1u);
  EXPECT_TRUE(idle(*s));
}

// A second request while the first runs changes nothing: one download, one
// stream of events.
TEST_F(ModelDownloadITest, TwoRequestsOneDownload) {
  ModelsDir dir({kVad});
  serve(kV2, "slow-20");
  auto s = store(dir.path());
  ASSERT_TRUE(models::start_download(s, kV2, app_).ok());
  ASSERT_TRUE(models::start_download(s, kV2, app_).ok());
  ASSERT_TRUE(eventually([&] { return app_->finished(); }, 20s));
  ASSERT_TRUE(eventually([&] { return idle(*s); }));
  EXPECT_EQ(requests_for(kV2), 1u);
  std::size_t done = 0;
  for (const auto& p : app_->progress()) done += p.state == ProgressState::Done ? 1 : 0;
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(log_.count(fmt::format("downloading model {}", kV2)), 1u);
}

TEST_F(ModelDownloadITest, Cancel) {
  struct Case {
    const char* name;
    const char* vad_mode;  // "": silero-vad is installed already
    const char* speech_mode;
  };
  const Case cases[] = {
      {"while the model downloads", "", "slow-100"},
      // Cancelling the speech model also ends the fetch of the voice-activity model.
      {"while silero-vad is fetched", "stall-100", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = std::make_shared<FakeApp>();
    ModelsDir dir(*c.vad_mode ? std::initializer_list<const char*>{} : std::initializer_list<const char*>{kVad});
    if (*c.vad_mode) serve(kVad, c.vad_mode);
    serve(kV2, c.speech_mode);
    auto s = store(dir.path());
    const std::string cancelled_line = fmt::format("download of {} cancelled (partial file kept)", kV2);
    const std::size_t logged = log_.count(cancelled_line);
    ASSERT_TRUE(models::start_download(s, kV2, app_).ok());
    if (*c.vad_mode) {
      ASSERT_TRUE(eventually([&] { return requests_for(kVad) > 0; }));
      std::this_thread::sleep_for(200ms);
    } else {
      // Cancel only once bytes have arrived, so there is a partial file to keep.
      ASSERT_TRUE(eventually([&] {
        auto progress = app_->progress();
        return !progress.empty() && progress.back().downloaded_bytes > 0;
      }));
    }
    models::cancel_download(*s, kV2);
    ASSERT_TRUE(eventually([&] { return app_->finished(); }, 10s));
    EXPECT_EQ(app_->progress().back(), (ModelProgress{kV2, 0, v2_size(), ProgressState::Cancelled, std::nullopt}));
    EXPECT_EQ(log_.count(cancelled_line), logged + 1);
    EXPECT_TRUE(idle(*s));
    const std::string cancelled = *c.vad_mode ? kVad : kV2;
    // The partial file stays for the next attempt.
    EXPECT_TRUE(fs::exists(core::models::partial_path(dir.path(), cancelled)));
    if (!*c.vad_mode) {
      EXPECT_GT(models::model_entry(dir.path(), kV2)->partial_bytes, 0u);
    }
    for (const auto& p : app_->progress()) EXPECT_EQ(p.id, kV2);
    serve(kVad, "ok");
  }
}

// A failure of the voice-activity model, which comes first, says which model
// failed: the user chose only the speech model.
TEST_F(ModelDownloadITest, FailureArrivesAsAnEvent) {
  struct Case {
    const char* name;
    bool vad_installed;
    std::string_view failing;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"speech model", true, kV2, "download failed: "},
      {"voice-activity model", false, kVad,
       "Could not download the voice-activity model that every speech model needs: download failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = std::make_shared<FakeApp>();
    ModelsDir dir({});
    if (c.vad_installed) dir.add(kVad);
    serve(c.failing, "status-404");
    auto s = store(dir.path());
    ASSERT_TRUE(models::start_download(s, kV2, app_).ok());
    ASSERT_TRUE(eventually([&] { return app_->finished(); }, 10s));
    const ModelProgress last = app_->progress().back();
    EXPECT_EQ(last.id, kV2);
    EXPECT_EQ(last.state, ProgressState::Error);
    EXPECT_EQ(last.downloaded_bytes, 0u);
    EXPECT_EQ(last.total_bytes, v2_size());
    ASSERT_TRUE(last.error.has_value());
    EXPECT_TRUE(last.error->starts_with(c.prefix)) << *last.error;
    EXPECT_EQ(log_.count(fmt::format("download of {}: {}", kV2, *last.error)), 1u);
    EXPECT_TRUE(idle(*s));
    // A failed download leaves no trace in the running set: the next request starts one.
    serve(c.failing, "ok");
    app_ = std::make_shared<FakeApp>();
    ASSERT_TRUE(models::start_download(s, kV2, app_).ok());
    ASSERT_TRUE(eventually([&] { return app_->finished(); }, 10s));
    EXPECT_EQ(app_->progress().back().state, ProgressState::Done);
  }
}

// Offline, nobody answers (here: nothing listens on the loopback's port 1):
// the event says so in words, and only the log names the address.
TEST_F(ModelDownloadITest, OfflineSaysSoInWordsAndLogsTheAddress) {
  for (ModelInfo& record : records_) record.url = keep(fmt::format("https://127.0.0.1:1/{}", record.asset_name()));
  LogLines core_log{std::string(core::models::kLogTarget)};
  ModelsDir dir({});
  auto s = store(dir.path());
  ASSERT_TRUE(models::start_download(s, kV2, app_).ok());
  ASSERT_TRUE(eventually([&] { return app_->finished(); }, 20s));
  const ModelProgress last = app_->progress().back();
  EXPECT_EQ(last.state, ProgressState::Error);
  EXPECT_EQ(last.error, "Could not download the voice-activity model that every speech model needs: No connection: "
                        "this computer is offline, or the model server cannot be reached");
  const std::string address = fmt::format("https://127.0.0.1:1/{}", core::models::find_model(kVad)->asset_name());
  EXPECT_EQ(core_log.count_prefix(address + ": "), 1u) << testing::PrintToString(core_log.lines());
}

// The speech model's files are there, only "silero-vad" is missing: it is
// fetched silently and the single event "done" follows.
TEST_F(ModelDownloadITest, OnlyTheVoiceActivityModelMissing) {
  ModelsDir dir({kV2});
  auto s = store(dir.path());
  EXPECT_FALSE(models::model_entry(dir.path(), kV2)->installed);
  ASSERT_TRUE(models::start_download(s, kV2, app_).ok());
  ASSERT_TRUE(eventually([&] { return app_->finished(); }, 10s));
  EXPECT_EQ(app_->progress(), (std::vector<ModelProgress>{{kV2, v2_size(), v2_size(), ProgressState::Done, std::nullopt}}));
  EXPECT_EQ(requests_for(kVad), 1u);
  EXPECT_EQ(requests_for(kV2), 0u);
  EXPECT_TRUE(models::model_entry(dir.path(), kV2)->installed);
}

// Installing the chosen model starts its loading; installing another does not.
TEST_F(ModelDownloadITest, ChosenModelLoadsOnceInstalled) {
  struct Case {
    const char* chosen;
    bool loads;
  };
  for (const Case& c : {Case{kV2, true}, Case{kV3, false}}) {
    SCOPED_TRACE(c.chosen);
    app_ = std::make_shared<FakeApp>();
    ModelsDir dir({kVad});
    engine::Engine e = engine::create(dir.path());
    app_->set_engine(e);
    app_->set_chosen(c.chosen);
    auto s = store(dir.path());
    ASSERT_TRUE(models::start_download(s, kV2, app_).ok());
    ASSERT_TRUE(eventually([&] { return app_->finished(); }, 10s));
    EXPECT_EQ(app_->progress().back().state, ProgressState::Done);
    if (c.loads) {
      EXPECT_TRUE(eventually([&] { return engine::describe_loading(e).starts_with(std::string(kV2) + " (loaded in "); }))
          << engine::describe_loading(e);
    } else {
      EXPECT_TRUE(stays([&] { return engine::describe_loading(e) == "not loaded"; }, 300ms));
    }
    app_->set_engine(std::nullopt);
    ASSERT_TRUE(engine_idle(e));
  }
}

}  // namespace
