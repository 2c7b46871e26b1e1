// Model downloads against a loopback HTTPS server that each test starts with
// a certificate made at test time (tests/support/https-test-server.py).
#include "core/download.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/archive-test-support.h"
#include "core/log.h"
#include "tests/support/https-server.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using core::models::DownloadProgress;
using core::models::DownloadSources;
using core::models::DownloadStage;
using core::models::ModelInfo;
using core::models::ModelKind;
using testing_support::HttpsServer;
using testing_support::noise;
using testing_support::read_file;
using testing_support::TarEntry;
using testing_support::TempDir;
using testing_support::write_file;

// These ids are reused as record ids, as directory names below the store and in expected messages,
// so the literal paths and texts in the tests must change along with them.
constexpr std::string_view kVad = "silero-vad";
constexpr std::string_view kSpeech = "parakeet-tdt-0.6b-v2-int8";

// A port that nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves sin_port at 0, which makes bind pick a free port; getsockname then
  // reads back the number that was chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads this as the buffer's size and overwrites it with the size it used, so it has
  // to be set before the call.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// What the progress callback saw.
class Progress {
 public:
  // The returned function captures this, so the Progress object has to outlive each download it is
  // passed to. The lock lets a download on another thread report while the test reads.
  core::models::ProgressCallback callback() {
    return [this](DownloadProgress p) {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::move(p));
    };
  }
  // Returns a copy, so callers can walk the list without holding the lock.
  std::vector<DownloadProgress> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }
  // The stages in order, repeats folded.
  std::vector<DownloadStage> stages() const {
    // Takes no lock of its own, because reports() locks the same non-recursive mutex. Two
    // Downloading reports followed by Verifying give just Downloading, Verifying; a stage that
    // comes back later is listed again.
    std::vector<DownloadStage> out;
    for (const DownloadProgress& p : reports()) {
      if (out.empty() || out.back() != p.stage) out.push_back(p.stage);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DownloadProgress> reports_;
};

// Collects the warnings of the models target.
class Warnings {
 public:
  // The log backend is process-wide, and this one points at the object, so two Warnings at a time
  // would replace each other. The first function lets through levels up to Warn, the second stores
  // the text.
  Warnings() {
    core::log::set_backend({
        [](core::log::Level level, std::string_view) { return level <= core::log::Level::Warn; },
        [this](core::log::Level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          // Warnings from other targets are dropped here, so the exact line counts in the tests
          // depend on the models target alone.
          if (target == core::models::kLogTarget) lines_.emplace_back(message);
        },
    });
  }
  ~Warnings() {
    // Puts in a backend that discards everything; the earlier one holds a pointer to this object
    // and must not be called after it is gone.
    core::log::set_backend({[](core::log::Level, std::string_view) { return false; },
                            [](core::log::Level, std::string_view, std::string_view) {}});
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs each download against a private store, a server and a catalogue made of records_. A test
// adds records, which also puts their files on the server, calls download(), and then compares the
// store, the server's request log, the progress reports and the warnings. The first path segment
// of an address, such as ok or status-404, selects how the server behaves.
class DownloadITest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(tmp_ / "server", certs_ / "cert.pem", certs_ / "key.pem");
    // The server's own certificate serves as the authority file, so the downloads accept its
    // connections.
    sources_.ca_file = (certs_ / "cert.pem").string();
    sources_.mirror_base = mirror("ok");
    // Hands out a pointer to the stored record, not a copy, so a url or checksum that a test
    // changes after add_record is what the next download uses. The pointer is good until records_
    // is cleared.
    sources_.lookup = [this](std::string_view id) -> const ModelInfo* {
      for (const ModelInfo& record : records_) {
        if (record.id == id) return &record;
      }
      return nullptr;
    };
  }

  // Record fields are given views, so their text needs an owner that lives as long as the fixture.
  // The returned view points into strings_, which only grows.
  std::string_view keep(std::string text) { return strings_.emplace_back(std::move(text)); }

  std::string mirror(std::string_view mode) const { return fmt::format("{}/{}/mirror", server_->base(), mode); }
  std::string published(std::string_view mode, std::string_view asset) const {
    return fmt::format("{}/{}/pub/{}", server_->base(), mode, asset);
  }
  // The checksum is a directory in the mirror's layout, so a record whose sha256 is changed needs
  // its file written again under the new one.
  std::string mirror_path(std::string_view mode, const ModelInfo& record) const {
    return fmt::format("/{}/mirror/{}/{}", mode, record.sha256, record.asset_name());
  }
  std::string published_path(std::string_view mode, const ModelInfo& record) const {
    return fmt::format("/{}/pub/{}", mode, record.asset_name());
  }

  // A record whose file the server holds at the published place and, under
  // its checksum, on the mirror.
  ModelInfo& add_record(std::string_view id, ModelKind kind, std::string_view asset, const std::string& content,
                        std::vector<std::string> files) {
    // The path on disk has no mode segment: one stored file is served under each mode the tests
    // ask for.
    write_file(server_->root() / "pub" / asset, content);
    std::string sha = sha256_of(content);
    write_file(server_->root() / "mirror" / sha / asset, content);
    ModelInfo record{};
    record.kind = kind;
    // Copies at most four names; slots without a name keep the empty value from the initialisation
    // above.
    for (std::size_t i = 0; i < files.size() && i < 4; ++i) record.files[i] = keep(files[i]);
    record.id = keep(std::string(id));
    record.name = record.id;
    // Published addresses start out in the ok mode; tests that need the published source to fail
    // overwrite url afterwards.
    record.url = keep(published("ok", asset));
    record.sha256 = keep(sha);
    record.size_bytes = content.size();
    // Only transducer models come as an archive to unpack; the other kinds are one file that is
    // stored as it is.
    record.single_file = kind != ModelKind::Transducer;
    // The reference stays good when more records are added, since a deque does not move its
    // elements on emplace_back. It ends with records_.clear() in start_case.
    return records_.emplace_back(record);
  }
  ModelInfo& add_vad(const std::string& content) {
    return add_record(kVad, ModelKind::Vad, "silero_vad.onnx", content, {"silero_vad.onnx"});
  }
  ModelInfo& add_speech(const std::vector<TarEntry>& entries) {
    fs::path archive = tmp_ / "speech.tar.bz2";
    testing_support::write_tar_bz2(archive, entries);
    return add_record(kSpeech, ModelKind::Transducer, "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2",
                      read_file(archive), {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"});
  }

  std::string sha256_of(const std::string& content) {
    // One scratch file is overwritten on each call. It lies beside the store, not in it, so the
    // directory checks never see it.
    fs::path scratch = tmp_ / "scratch";
    write_file(scratch, content);
    return *core::models::sha256_file(scratch);
  }

  // A new case of a table: an empty store and a fresh voice-activity record.
  ModelInfo& start_case(const std::string& content, std::string mirror_base) {
    // Removes partial files along with installs, so a case that plants a partial file has to do it
    // after this call. The server's request log is not reset, which is why the tables compare
    // against a count taken beforehand.
    fs::remove_all(models_);
    records_.clear();
    progress_.clear();
    warnings_.clear();
    cancel_ = false;
    sources_.mirror_base = std::move(mirror_base);
    return add_vad(content);
  }

  core::CoreResult<fs::path> download(std::string_view id) {
    return core::models::download_model(sources_, models_, id, progress_.callback(), cancel_);
  }

  fs::path partial(std::string_view id) const { return core::models::partial_path(models_, id); }
  // A file that does not exist counts as 0 bytes, so a loop may poll this before the download has
  // created it.
  std::uint64_t partial_size(std::string_view id) const {
    std::error_code ec;
    auto size = fs::file_size(partial(id), ec);
    return ec ? 0 : size;
  }

  // Members are built in this order and destroyed in reverse: models_ needs tmp_ to exist, and the
  // server is stopped before the directory it serves from is removed.
  const fs::path certs_ = testing_support::shared_test_certificate();
  TempDir tmp_;
  fs::path models_ = tmp_ / "models";
  std::optional<HttpsServer> server_;
  // A deque and not a vector: growing a vector would move the strings, and views into short ones,
  // held inside the string object itself, would then dangle.
  std::deque<std::string> strings_;
  std::deque<ModelInfo> records_;
  DownloadSources sources_;
  Progress progress_;
  std::atomic<bool> cancel_{false};
  Warnings warnings_;
};

// Holds the four model files and a test recording, plus README.md and encoder.onnx, which the
// install must leave out. Entry 1 is the encoder, and a test refers to it by that index.
const std::vector<TarEntry> kSpeechArchive = {
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/", "", TarEntry::Type::Directory},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/encoder.int8.onnx", noise(400000, 11)},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/decoder.int8.onnx", "decoder"},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/joiner.int8.onnx", "joiner"},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/tokens.txt", "<blk> 0\n"},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/test_wavs/0.wav", "RIFF"},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/README.md", "readme"},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/encoder.onnx", "full precision"},
};

TEST_F(DownloadITest, SingleFileModelsLandUnderTheirStoredName) {
  struct Case {
    std::string_view id;
    ModelKind kind;
    std::string_view asset;
    std::string_view stored;
  } cases[] = {
      {kVad, ModelKind::Vad, "silero_vad.onnx", "silero_vad.onnx"},
      {core::models::kSpeakerModelId, ModelKind::Speaker, "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx",
       "campplus_sv_zh_en_16k-common_advanced.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    std::string content = noise(1300000, static_cast<unsigned>(c.asset.size()));
    ModelInfo& record = add_record(c.id, c.kind, c.asset, content, {std::string(c.stored)});
    progress_.clear();
    // The server's log runs on through both cases, so the checks below count from here.
    std::size_t seen = server_->requests().size();

    auto result = download(c.id);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, models_ / c.id);
    EXPECT_EQ(read_file(models_ / c.id / c.stored), content);
    // The marker holds the record's checksum and a newline.
    EXPECT_EQ(read_file(models_ / c.id / ".quorvane-installed"), std::string(record.sha256) + "\n");
    // Counts the directory's entries: the model file and the marker, with nothing left over from
    // the download.
    EXPECT_EQ(std::distance(fs::directory_iterator(models_ / c.id), fs::directory_iterator()), 2);
    EXPECT_FALSE(fs::exists(partial(c.id)));
    EXPECT_FALSE(fs::exists(models_ / (".tmp-" + std::string(c.id))));
    EXPECT_TRUE(core::models::install_state(models_, record).kind == core::models::InstallState::Kind::Installed);

    auto requests = server_->requests();
    // Exactly one new request: the mirror was enough and the published address was not asked.
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_EQ(requests.back().path, mirror_path("ok", record));
    EXPECT_EQ(requests.back().range, std::nullopt);
    EXPECT_EQ(requests.back().agent, "quorvane/0.1.9");

    auto reports = progress_.reports();
    EXPECT_EQ(progress_.stages(), (std::vector<DownloadStage>{DownloadStage::Downloading, DownloadStage::Verifying,
                                                                DownloadStage::Extracting, DownloadStage::Done}));
    // The least possible is a Downloading report at 0, one at the full size, then Verifying,
    // Extracting and Done. The assertion also keeps the index two lines down from wrapping below
    // zero.
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports.front(), (DownloadProgress{std::string(c.id), 0, content.size(), DownloadStage::Downloading}));
    // The last three reports are Verifying, Extracting and Done, so the fourth from the end is the
    // final Downloading one and must show the whole size.
    EXPECT_EQ(reports[reports.size() - 4].downloaded, content.size());
    for (const DownloadProgress& p : reports) EXPECT_EQ(p.total, content.size());

    // Installed: returns at once, reports and fetches nothing.
    progress_.clear();
    // The count of requests is still seen + 1 afterwards, so the first call's request is the only
    // one.
    ASSERT_TRUE(download(c.id).ok());
    EXPECT_TRUE(progress_.reports().empty());
    EXPECT_EQ(server_->requests().size(), seen + 1);
  }
  EXPECT_TRUE(warnings_.lines().empty());
}

TEST_F(DownloadITest, SpeechModelArchiveInstallsTheModelFilesAndTestRecordings) {
  add_speech(kSpeechArchive);
  auto result = download(kSpeech);
  ASSERT_TRUE(result.ok()) << result.error().message();
  std::vector<std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(models_ / kSpeech)) {
    files.push_back(fs::relative(item.path(), models_ / kSpeech).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  // The archive's top directory is stripped, while test_wavs keeps its own level.
  EXPECT_EQ(files, (std::vector<std::string>{".quorvane-installed", "decoder.int8.onnx", "encoder.int8.onnx",
                                             "joiner.int8.onnx", "test_wavs", "test_wavs/0.wav", "tokens.txt"}));
  EXPECT_EQ(read_file(models_ / kSpeech / "encoder.int8.onnx"), kSpeechArchive[1].content);
  EXPECT_TRUE(core::models::is_installed(models_, kSpeech));
}

TEST_F(DownloadITest, ArchiveWithoutTokensIsNotInstalled) {
  std::vector<TarEntry> entries = kSpeechArchive;
  // Works on a copy, as the shared archive must stay whole for the other tests.
  std::erase_if(entries, [](const TarEntry& e) { return e.path.ends_with("/tokens.txt"); });
  ModelInfo& record = add_speech(entries);
  // An older install is only replaced by a complete one.
  write_file(models_ / kSpeech / "tokens.txt", "old");

  auto result = download(kSpeech);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::Other);
  EXPECT_EQ(result.error().message(), "archive for parakeet-tdt-0.6b-v2-int8 is missing tokens.txt");
  // The check for missing files comes after unpacking, so the unpacked files remain in the
  // temporary directory and the verified archive remains as the partial file. The old directory is
  // untouched, yet without a matching marker it does not count as installed.
  EXPECT_TRUE(fs::exists(models_ / ".tmp-parakeet-tdt-0.6b-v2-int8/encoder.int8.onnx"));
  EXPECT_EQ(partial_size(kSpeech), record.size_bytes);
  EXPECT_EQ(read_file(models_ / kSpeech / "tokens.txt"), "old");
  EXPECT_FALSE(core::models::is_installed(models_, kSpeech));
}

TEST_F(DownloadITest, PartialFilesAreResumedOrReplaced) {
  const std::string content = noise(1000000, 3);
  // With 300000 of 1000000 bytes on disk the next request must ask for bytes=300000-, since ranges
  // count from zero and the first missing byte has that number.
  constexpr std::size_t kHave = 300000;
  struct Case {
    const char* name;
    std::string partial;
    const char* mode;
    std::optional<std::string> range;  // nullopt: no Range header
    std::uint64_t first_report;
    // The second case plants 300000 wrong bytes: the server ignores the range and sends
    // everything, so keeping them would spoil the checksum. The last case has 1000004 bytes for a
    // 1000000-byte model, which cannot be a prefix, so no range is asked for.
    bool fetched;
  } cases[] = {
      {"prefix resumed with 206", content.substr(0, kHave), "ok", "bytes=300000-", kHave, true},
      {"200 to a Range request truncates", std::string(kHave, 'x'), "norange", "bytes=300000-", 0, true},
      {"complete partial is not fetched", content, "ok", std::nullopt, content.size(), false},
      {"oversized partial starts over", content + "tail", "ok", std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelInfo& record = start_case(content, mirror(c.mode));
    write_file(partial(kVad), c.partial);
    std::size_t seen = server_->requests().size();

    auto result = download(kVad);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(read_file(models_ / kVad / "silero_vad.onnx"), content);
    auto requests = server_->requests();
    if (c.fetched) {
      ASSERT_EQ(requests.size(), seen + 1);
      EXPECT_EQ(requests.back().path, mirror_path(c.mode, record));
      EXPECT_EQ(requests.back().range, c.range);
    } else {
      EXPECT_EQ(requests.size(), seen);
      // Even without a request the whole sequence of stages is reported, and the bytes on disk are
      // still verified.
      EXPECT_EQ(progress_.stages(), (std::vector<DownloadStage>{DownloadStage::Downloading, DownloadStage::Verifying,
                                                                  DownloadStage::Extracting, DownloadStage::Done}));
    }
    ASSERT_FALSE(progress_.reports().empty());
    EXPECT_EQ(progress_.reports().front().stage, DownloadStage::Downloading);
    // The first report shows what was kept: 300000 for the resumed prefix, 1000000 for the
    // complete file, and 0 where the download starts over.
    EXPECT_EQ(progress_.reports().front().downloaded, c.first_report);
  }
}

TEST_F(DownloadITest, TheMirrorFallsBackToThePublishedSource) {
  const std::string content = noise(200000, 4);
  const std::string unreachable = fmt::format("https://127.0.0.1:{}/mirror", closed_port());
  struct Case {
    const char* name;
    std::string mirror_base;
    std::size_t requests;
    // The requests column counts what reaches the test server: a 404 and its fallback make 2, an
    // unreachable mirror leaves only the fallback, and a redirect makes 2 without leaving the
    // mirror.
    bool warned;
  } cases[] = {
      {"mirror answers 404", mirror("status-404"), 2, true},
      {"mirror unreachable", unreachable, 1, true},
      {"mirror redirects", mirror("redirect"), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelInfo& record = start_case(content, c.mirror_base);
    std::size_t seen = server_->requests().size();

    auto result = download(kVad);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(read_file(models_ / kVad / "silero_vad.onnx"), content);
    auto paths = server_->paths();
    ASSERT_EQ(paths.size(), seen + c.requests);
    // Built from the case's own base, because the warning has to name the address that failed, not
    // the one tried next.
    std::string mirror_address = core::models::mirror_address(c.mirror_base, record);
    if (c.warned) {
      EXPECT_EQ(paths.back(), published_path("ok", record));
      ASSERT_EQ(warnings_.lines().size(), 1u);
      EXPECT_TRUE(warnings_.lines()[0].starts_with(mirror_address + ": ")) << warnings_.lines()[0];
      EXPECT_TRUE(warnings_.lines()[0].ends_with(", trying the next source")) << warnings_.lines()[0];
    } else {
      // The redirect is followed to the mirror in its ok mode; that is no failure, so nothing is
      // logged.
      EXPECT_EQ(paths.back(), mirror_path("ok", record));
      EXPECT_TRUE(warnings_.lines().empty());
    }
  }
}

TEST_F(DownloadITest, FailuresOfTheLastSourceNameIt) {
  const std::string content = noise(200000, 6);
  struct Case {
    const char* name;
    std::string mirror_base;
    const char* published_mode;
    bool trusted;
    // Left empty where the reason's wording is not pinned down; then only the prefix with the
    // address is checked.
    std::string want_suffix;  // of the message, after "download failed: {published}: "
  } cases[] = {
      {"both answer 404", mirror("status-404"), "status-404", true, "server answered with status 404"},
      {"redirect to plain http", "", "redirecthttp", true, ""},
      {"certificate not trusted", "", "ok", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelInfo& record = start_case(content, c.mirror_base);
    // Changing the record after it was added works because lookup returns the stored record
    // itself.
    record.url = keep(published(c.published_mode, "silero_vad.onnx"));
    // Set in every case, as start_case does not reset it and the untrusted case would otherwise
    // affect whichever came after it.
    sources_.ca_file = c.trusted ? (certs_ / "cert.pem").string() : "";

    auto result = download(kVad);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), ErrorKind::Download);
    std::string prefix = "download failed: " + std::string(record.url) + ": ";
    EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
    if (!c.want_suffix.empty()) {
      EXPECT_EQ(result.error().message(), prefix + c.want_suffix);
    }
    // These failures come before any of the model's bytes are accepted, so neither a partial file
    // nor a model directory may appear.
    EXPECT_FALSE(fs::exists(partial(kVad)));
    EXPECT_FALSE(fs::exists(models_ / kVad));
  }
}

TEST_F(DownloadITest, ChecksumMismatchRetriesFromThePublishedSourceOnly) {
  const std::string content = noise(500000, 7);
  ModelInfo& record = add_vad(content);
  // The mirror's copy is damaged; the published one is good.
  std::string damaged = content;
  // Flips bits in one byte and keeps the length, so the size looks right and only the checksum can
  // tell.
  damaged[1000] ^= 0x55;
  write_file(server_->root() / "mirror" / record.sha256 / "silero_vad.onnx", damaged);

  auto result = download(kVad);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(read_file(models_ / kVad / "silero_vad.onnx"), content);
  // One request to each source in this order: after the mismatch the mirror is not asked again.
  EXPECT_EQ(server_->paths(), (std::vector<std::string>{mirror_path("ok", record), published_path("ok", record)}));
  ASSERT_EQ(warnings_.lines().size(), 1u);
  EXPECT_EQ(warnings_.lines()[0], fmt::format("checksum mismatch for silero-vad: expected {}, got {}", record.sha256,
                                              sha256_of(damaged)));
  // The second attempt starts again from zero.
  auto reports = progress_.reports();
  // Finds the end of the first attempt. The report right after it must be a Downloading one at 0,
  // which shows that the damaged bytes were dropped and not resumed.
  auto second = std::find_if(reports.begin(), reports.end(),
                             [](const DownloadProgress& p) { return p.stage == DownloadStage::Verifying; });
  ASSERT_NE(second, reports.end());
  ASSERT_NE(second + 1, reports.end());
  EXPECT_EQ(*(second + 1), (DownloadProgress{"silero-vad", 0, content.size(), DownloadStage::Downloading}));
}

TEST_F(DownloadITest, ChecksumMismatchTwiceIsDamaged) {
  // A record whose checksum no copy matches.
  ModelInfo& record = add_vad(noise(500000, 8));
  record.sha256 = keep(std::string(64, 'a'));
  // The mirror path contains the checksum, so the file has to be stored again under the made-up
  // one; otherwise the mirror would have no such file and no mismatch would arise there.
  write_file(server_->root() / "mirror" / record.sha256 / "silero_vad.onnx", noise(500000, 8));

  auto result = download(kVad);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "The download was damaged. Try again.");
  // Unlike an interrupted download, a damaged one leaves no partial file, so the next try cannot
  // build on bad bytes.
  EXPECT_FALSE(fs::exists(partial(kVad)));
  EXPECT_EQ(server_->paths(), (std::vector<std::string>{mirror_path("ok", record), published_path("ok", record)}));
  // One warning for each mismatch, the second included, although that one also ends the call.
  EXPECT_EQ(warnings_.lines().size(), 2u);
}

TEST_F(DownloadITest, ChecksumsMatchIgnoringCase) {
  ModelInfo& record = add_vad(noise(100000, 9));
  std::string upper(record.sha256);
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  record.sha256 = keep(upper);
  // The server's paths are case-sensitive, and the request uses the record's spelling, so the
  // mirror needs a directory in upper case.
  write_file(server_->root() / "mirror" / upper / "silero_vad.onnx", noise(100000, 9));
  auto result = download(kVad);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // A second request would mean that the first copy had been taken for damaged.
  EXPECT_EQ(server_->paths().size(), 1u);
}

TEST_F(DownloadITest, AnInterruptedBodyKeepsThePartialFileAndTheNextCallResumes) {
  const std::string content = noise(1200000, 10);
  constexpr std::uint64_t kSent = 400000;
  struct Case {
    const char* name;
    std::string mode;
    bool cancel;
    ErrorKind want;
  } cases[] = {
      {"server hangs up", fmt::format("hangup-{}", kSent), false, ErrorKind::Download},
      {"cancel while the server is silent", fmt::format("stall-{}", kSent), true, ErrorKind::Cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelInfo& record = start_case(content, mirror(c.mode));

    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        // Waits until the first 400000 bytes are on disk, so the cancel falls in the server's
        // silence. The loop ends after about 10 s at most, and the flag is then raised anyway so
        // that the download cannot hang the test.
        for (int i = 0; i < 1000 && partial_size(kVad) < kSent; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        cancel_ = true;
      });
    }
    auto started = std::chrono::steady_clock::now();
    auto result = download(kVad);
    // Joined before the first assertion, since a failing ASSERT returns from the test and
    // destroying a joinable thread ends the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), c.want) << result.error().message();
    // Far above the time either case needs, but it catches a download that sits waiting on the
    // silent server after the cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    if (c.want == ErrorKind::Download) {
      std::string message = result.error().message();
      // The message names the mirror: once the body has begun, a break ends the call and keeps the
      // bytes for a retry.
      EXPECT_TRUE(message.starts_with("download failed: " + core::models::mirror_address(sources_.mirror_base, record)))
          << message;
      EXPECT_TRUE(message.ends_with(" (partial download kept, retry resumes)")) << message;
    }
    EXPECT_EQ(partial_size(kVad), kSent);
    EXPECT_FALSE(core::models::is_installed(models_, kVad));

    // Only the flag, the mirror's mode and the reports are reset here. start_case would delete the
    // partial file that this second call has to resume.
    cancel_ = false;
    sources_.mirror_base = mirror("ok");
    progress_.clear();
    auto resumed = download(kVad);
    ASSERT_TRUE(resumed.ok()) << resumed.error().message();
    EXPECT_EQ(read_file(models_ / kVad / "silero_vad.onnx"), content);
    auto requests = server_->requests();
    // The partial file belongs to the model id and not to an address, so it is resumed although
    // the mirror address has changed.
    EXPECT_EQ(requests.back().range, fmt::format("bytes={}-", kSent));
    EXPECT_EQ(progress_.reports().front().downloaded, kSent);
  }
}

TEST_F(DownloadITest, ABodyLongerThanTheModelIsCutOff) {
  const std::string content = noise(300000, 12);
  ModelInfo& record = add_vad(content);
  sources_.mirror_base = mirror("endless");
  auto result = download(kVad);
  ASSERT_FALSE(result.ok());
  std::string prefix =
      fmt::format("download failed: {}: got ", core::models::mirror_address(sources_.mirror_base, record));
  EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
  EXPECT_TRUE(result.error().message().ends_with(
      fmt::format(" bytes, expected {} (partial download kept, retry resumes)", content.size())));
  // The excess must not reach the disk: a partial file larger than the model could not be resumed.
  EXPECT_LE(partial_size(kVad), content.size());
}

TEST_F(DownloadITest, EnsureDownloadedFetchesTheVoiceActivityModelFirst) {
  add_vad(noise(300000, 13));
  add_speech(kSpeechArchive);
  auto result = core::models::ensure_downloaded(sources_, models_, kSpeech, progress_.callback(), cancel_);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, models_ / kSpeech);
  EXPECT_TRUE(core::models::is_installed(models_, kVad));
  EXPECT_TRUE(core::models::is_installed(models_, kSpeech));
  std::vector<std::string> ids;
  for (const DownloadProgress& p : progress_.reports()) {
    // Folds runs of the same id, so reports of the two models mixed together would show up as
    // extra entries and fail the comparison.
    if (ids.empty() || ids.back() != p.id) ids.push_back(p.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"silero-vad", "parakeet-tdt-0.6b-v2-int8"}));

  // Asked for the voice-activity model itself, once installed: nothing happens.
  progress_.clear();
  ASSERT_TRUE(core::models::ensure_downloaded(sources_, models_, kVad, progress_.callback(), cancel_).ok());
  EXPECT_TRUE(progress_.reports().empty());
}

TEST_F(DownloadITest, EnsureDownloadedStopsWhenTheVoiceActivityModelFails) {
  ModelInfo& vad = add_vad(noise(300000, 14));
  vad.url = keep(published("status-500", "silero_vad.onnx"));
  // With no mirror base only the published address is tried, and that one answers with status 500.
  sources_.mirror_base.clear();
  add_speech(kSpeechArchive);
  auto result = core::models::ensure_downloaded(sources_, models_, kSpeech, progress_.callback(), cancel_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            fmt::format("download failed: {}: server answered with status 500", vad.url));
  // A single request in all: the speech model is not asked for once the model it depends on has
  // failed.
  EXPECT_EQ(server_->paths(), (std::vector<std::string>{"/status-500/pub/silero_vad.onnx"}));
}

TEST_F(DownloadITest, CallsForOneIdTakeTurns) {
  const std::string content = noise(1000000, 15);
  add_vad(content);
  sources_.mirror_base = mirror("slow-25");  // about 0.4 s for the body

  // Each caller gets its own progress and cancel flag, so the reports can be told apart and
  // cancelling one does not stop the other.
  Progress first_progress;
  std::atomic<bool> no_cancel{false};
  // A result needs some value to start with; the thread overwrites it, and the test reads it only
  // after the join.
  core::CoreResult<fs::path> first = core::err(core::CoreError::other("not run"));
  std::thread first_thread([&] {
    first = core::models::download_model(sources_, models_, kVad, first_progress.callback(), no_cancel);
  });
  // The partial file's existence shows that the first call is under way and has the turn. Waits
  // about 2.5 s at most.
  for (int i = 0; i < 500 && !fs::exists(partial(kVad)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(partial(kVad)));

  // A waiting caller can still give up.
  std::atomic<bool> cancelled{true};
  // The flag is raised before the call, so it has to return Cancelled instead of waiting for the
  // first download. It also passes no progress callback.
  auto gave_up = core::models::download_model(sources_, models_, kVad, nullptr, cancelled);
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error().kind(), ErrorKind::Cancelled);

  // A second caller waits, then finds the model installed.
  Progress second_progress;
  auto second = core::models::download_model(sources_, models_, kVad, second_progress.callback(), no_cancel);
  first_thread.join();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, *first);
  // No reports and a single request in total show that the second caller checked for the install
  // after its wait and did not download again.
  EXPECT_TRUE(second_progress.reports().empty());
  EXPECT_EQ(server_->paths().size(), 1u);
  EXPECT_EQ(read_file(models_ / kVad / "silero_vad.onnx"), content);
}

TEST(DownloadCatalogueTest, UnknownIdsAreRefusedBeforeAnythingHappens) {
  TempDir tmp;
  std::atomic<bool> cancel{false};
  // This overload takes no sources, so the id is looked up without the fixture's records. The
  // store directory must not even be created for an id that is refused.
  auto direct = core::models::download_model(tmp / "m", "silero-vad-x", nullptr, cancel);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "unknown model id `silero-vad-x`");
  EXPECT_FALSE(fs::exists(tmp / "m"));
}

}  // namespace
