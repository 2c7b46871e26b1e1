// The built program killed (SIGKILL) while it writes its history anew: the
// history holds twice its limit of 1000 but one, so the dictation that ends
// each run starts the rewrite, and its entries are large enough that the
// kill, sent as the rewrite's temporary file is made, lands inside it (the
// temporary file is still there after the kill). Every run's dictation is on
// disk, and the next start removes the temporary file.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/settings/history.h"
#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"

namespace {

namespace fs = std::filesystem;
namespace history = settings::history;
using namespace std::chrono_literals;

constexpr int kRuns = 10;
constexpr std::uint64_t kKeep = 1000;

// 2 * kKeep - 1 entries of 40 KB each: a rewrite of 40 MB.
std::string full_history() {
  std::string text;
  for (std::uint64_t i = 1; i < 2 * kKeep; ++i) {
    history::HistoryEntry e;
    e.id = std::to_string(i);
    e.started_at_ms = i;
    e.text = std::string(40 << 10, 'x');
    text += history::entry_to_json(e) + '\n';
  }
  return text;
}

// Watches a folder for a file of one name to be made or written to (a
// temporary file that an earlier run left is written again).
class Written {
 public:
  Written(const fs::path& dir, std::string name) : fd_(::inotify_init1(IN_CLOEXEC)), name_(std::move(name)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MODIFY);
  }
  ~Written() { ::close(fd_); }
  bool wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  std::string name_;
};

TEST(HistoryKill, AKillDuringTheRewriteLosesNoDictationAndTheNextStartRemovesItsTemporaryFile) {
  ime::testing::Desktop desktop;
  ime::testing::TestApp window({"a:0"});
  ASSERT_TRUE(window.ready());
  testing_support::TempDir dir;
  testing_support::QuorvaneProgram program(dir);
  testing_support::write_settings(dir, R"({"onboarding_done": true, "history_keep": 1000})");
  // The silence after the words keeps the dictation going until the stop.
  const fs::path words = testing_support::write_words(dir, {"hello", "world"}, 60.0);
  const fs::path file = dir / "data/quorvane/history.jsonl";
  const fs::path tmp = file.string() + ".tmp";
  fs::create_directories(file.parent_path());
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  const std::string full = full_history();

  int landed = 0;  // kills that came while the temporary file was there
  int kept = 0;    // runs whose dictation was on disk after the kill
  for (int run = 0; run <= kRuns; ++run) {
    SCOPED_TRACE(run);
    // The last start finds the file as the last kill left it.
    if (run < kRuns) testing_support::write_file(file, full);
    const std::size_t from = program.log().size();
    const pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=info"});
    ASSERT_TRUE(program.ready_to_type(from)) << program.log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << "the start left the cut rewrite's file";
    if (run == kRuns) {
      auto entries = history::parse_history_lines(testing_support::read_file(file)).entries;
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().text, "Hello world");
      EXPECT_EQ(program.run({"quit"}), 0);
      EXPECT_EQ(program.wait(pid, 20s), 0);
      break;
    }

    ASSERT_TRUE(window.focus_window("a"));
    window.send("clear a");
    ASSERT_TRUE(window.wait_for_text("a", ""));
    ASSERT_EQ(program.run({"toggle"}), 0);
    ASSERT_TRUE(ime::testing::eventually(
        [&] { return (window.text("a") + window.preedit("a")).find("world") != std::string::npos; }, 60s))
        << program.log();
    Written rewrite(file.parent_path(), tmp.filename().string());
    // The stop's launch is not waited for: the kill is sent as soon as the rewrite begins.
    const pid_t stop = program.start({"stop"});
    ASSERT_TRUE(rewrite.wait(60s)) << program.log();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(program.wait(pid, 20s), 128 + SIGKILL);
    program.wait(stop, 20s);
    if (fs::exists(tmp)) ++landed;
    auto entries = history::parse_history_lines(testing_support::read_file(file)).entries;
    if (entries.size() == 2 * kKeep && entries.back().text == "Hello world") ++kept;
  }
  RecordProperty("kills_inside_the_rewrite", landed);
  RecordProperty("dictations_kept", kept);
  EXPECT_EQ(landed, kRuns);
  EXPECT_EQ(kept, kRuns);
}

}  // namespace
