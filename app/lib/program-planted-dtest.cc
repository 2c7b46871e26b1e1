// The real program on a private desktop, run as root, with its settings and
// data folders in shared sticky folders where another user made "quorvane"
// first (open to all), with their settings (a word fix "hello => PLANTED"),
// their history, and links in place of the temporary files to files of
// root's own. The dictation is typed with the program's own defaults, lands
// in no file of theirs, nothing behind the links changes, and the log says
// what was refused. Needs root, to plant another user's files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr uid_t kOther = 4256;

struct Found {
  uid_t owner;
  unsigned mode;
  std::string bytes;  // of a file; a folder's entries, one a line
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << "uid " << f.owner << ", mode " << std::oct << f.mode << std::dec << ", \"" << f.bytes << "\"";
}

Found found(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0, ""};
  std::string bytes;
  if (S_ISDIR(st.st_mode)) {
    for (const auto& entry : fs::directory_iterator(path)) bytes += entry.path().filename().string() + "\n";
  } else if (S_ISREG(st.st_mode)) {
    bytes = read_file(path);
  } else {
    bytes = fs::read_symlink(path).string();
  }
  return {st.st_uid, static_cast<unsigned>(st.st_mode & 07777), bytes};
}

void plant(const fs::path& path, std::string_view bytes) {
  write_file(path, bytes);
  ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
}

TEST(PlantedDesktop, AnotherUsersFoldersAreRefusedAndTheDictationIsTheUsers) {
  if (::getuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  ime::testing::Desktop desktop;
  desktop.set_global_engine("xkb:us::eng");
  ime::testing::TestApp field({"a:0"});
  ASSERT_TRUE(field.ready());
  ASSERT_TRUE(field.focus_window("a"));

  TempDir dir;
  const fs::path words = testing_support::write_words(dir, {"hello", "world"});
  // Root's own files elsewhere, which the links point at.
  const fs::path kept_settings = dir / "kept/settings.json", kept_history = dir / "kept/history.jsonl";
  write_file(kept_settings, "root's settings\n");
  write_file(kept_history, "root's history\n");
  std::vector<fs::path> watched{kept_settings, kept_history};
  for (const char* shared : {"config", "data"}) {
    const fs::path folder = dir / shared / "quorvane";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod((dir / shared).c_str(), 01777), 0);
    ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    watched.push_back(folder);
  }
  const fs::path config = dir / "config/quorvane", data = dir / "data/quorvane";
  plant(config / "settings.json", R"({"onboarding_done": true, "word_fixes": "hello => PLANTED"})");
  plant(data / "history.jsonl",
        R"({"id":"1","started_at_ms":1,"duration_ms":1,"text":"planted entry","words":2,"target_client":null,"undelivered":false})"
        "\n");
  fs::create_symlink(kept_settings, config / "settings.json.tmp");
  fs::create_symlink(kept_history, data / "history.jsonl.tmp");
  for (const fs::path& link : {config / "settings.json.tmp", data / "history.jsonl.tmp"}) {
    ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
  }
  for (const char* name : {"settings.json", "settings.json.tmp"}) watched.push_back(config / name);
  for (const char* name : {"history.jsonl", "history.jsonl.tmp"}) watched.push_back(data / name);
  std::vector<Found> before;
  for (const fs::path& path : watched) before.push_back(found(path));

  QuorvaneProgram program(dir);
  pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=debug"});
  ASSERT_TRUE(program.ready_to_type()) << program.log();
  ASSERT_TRUE(field.focus_window("a"));
  EXPECT_EQ(program.run({"toggle"}), 0);
  ASSERT_TRUE(program.wait_until_heard("world")) << program.log();
  EXPECT_EQ(program.run({"stop"}), 0);
  EXPECT_TRUE(field.wait_for_text("a", "Hello world", 30s)) << "typed: " << field.text("a") << "\n" << program.log();
  ASSERT_TRUE(program.wait_for_log("dictation finished:", 30s)) << program.log();
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(pid, 20s), 0) << program.log();

  for (std::size_t i = 0; i < watched.size(); ++i) EXPECT_EQ(found(watched[i]), before[i]) << watched[i];
  const std::string log = program.log();
  const std::string theirs = fmt::format("it belongs to another user (uid {})", kOther);
  for (const std::string& said : {fmt::format("settings: refused {}: {}; using defaults", config.string(), theirs),
                                  fmt::format("history: refused {}: {}; its entries are not used", data.string(), theirs),
                                  fmt::format("data folder: refused {}: {}; the pages keep nothing on disk", data.string(), theirs)}) {
    EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
  }
}

}  // namespace
