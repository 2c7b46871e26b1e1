// The real program's start with a history it cannot read yet, as from a
// slow disk or another login busy at it (its folder's lock held by the test): it gets ready all the same, and what
// needs the history (an AI tool's search, copy-last) waits for it and then
// answers with the file's entries.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/mcp/bridge.h"
#include "app/settings/held-file-test-support.h"
#include "app/settings/history.h"
#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

// One line of the history file. The start time in milliseconds doubles as the id, so entries need
// different start times; the word count is fixed at 2, which fits both texts used below.
std::string line(std::uint64_t started, const std::string& text) {
  settings::history::HistoryEntry e;
  e.id = std::to_string(started);
  e.started_at_ms = started;
  e.duration_ms = 2000;
  e.text = text;
  e.words = 2;
  return settings::history::entry_to_json(e) + "\n";
}

// Asks a separate xclip process, so the text comes from whoever owns the X selection. Its exit
// status is dropped, and callers judge by the output alone.
std::string clipboard() {
  return testing_support::run_captured({"xclip", "-selection", "clipboard", "-o"},
                                       testing_support::current_environment())
      .out;
}

TEST(ProgramHistoryLoadDesktopTest, StartIsReadyBeforeTheHistoryAndWhatNeedsItWaits) {
  testing_support::shared_desktop();
  testing_support::require_program("xclip");
  TempDir dir;
  testing_support::write_settings(dir, R"({"onboarding_done": true, "mcp_enabled": true, "history_keep": null})");
  fs::create_directories(dir / "data/quorvane");
  // Held before the program starts, so no read can slip in first. The older entry is written
  // first, 60'000 ms before the newer one.
  settings::testing::HeldFile history(dir / "data/quorvane/history.jsonl",
                                      line(1'700'000'000'000, "Older words") + line(1'700'000'060'000, "Newest words"));
  ASSERT_TRUE(history.ok());
  QuorvaneProgram program(dir);
  const pid_t pid = program.start({});
  // The file stays held until release() further down, so a start that waited for the history would
  // run into this timeout.
  ASSERT_TRUE(program.wait_for_log(" INFO  quorvane_lib: ready", 60s)) << "not ready while the history is held\n"
                                                                         << program.log();
  ASSERT_TRUE(program.wait_for_log("mcp: AI tools can use Quorvane", 30s)) << program.log();

  // Both requests block until the release, so each gets its own thread and this one stays free to
  // let the file go.
  auto searched = std::async(std::launch::async, [] {
    return mcp::call_app(mcp::Request{mcp::HistoryParams{std::nullopt, std::nullopt, std::nullopt}});
  });
  auto copied = std::async(std::launch::async, [&] { return program.run({"copy-last"}, 60s); });
  // EXPECT rather than ASSERT: returning here would destroy the futures, whose destructors wait
  // for their threads, with the file still held.
  EXPECT_EQ(searched.wait_for(200ms), std::future_status::timeout) << "the search answered before the history";
  history.release();

  auto found = searched.get();
  ASSERT_TRUE(found.ok()) << found.error();
  const nlohmann::json& dictations = found.value()["dictations"];
  ASSERT_EQ(dictations.size(), 2u) << dictations.dump();
  // Newest first, the reverse of the order in the file.
  EXPECT_EQ(dictations[0]["text"], "Newest words");
  EXPECT_EQ(dictations[1]["text"], "Older words");
  EXPECT_EQ(copied.get(), 0);
  EXPECT_TRUE(testing_support::eventually([] { return clipboard() == "Newest words"; }, 10s))
      << clipboard();
  EXPECT_TRUE(program.wait_for_log("history: 2 dictation(s) read in ", 10s)) << program.log();

  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(pid, 20s), 0) << program.log();
}

}  // namespace
