#pragma once
// A day's use of the real program, for the memory soak test and its
// benchmark: dictations back to back on a private desktop with 100,000
// kept dictations, the settings window opened and closed again every 20.
// Each dictation is a short clip that ends by itself and is waited for in
// the history; the pill is the field, so no input method is needed.
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "app/lib/window-pictures-test-support.h"
#include "app/settings/history.h"
#include "tests/support/desktop-session.h"
#include "tests/support/process-memory.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-support.h"
#include "tests/support/window-close.h"

namespace lib::testing {

inline constexpr std::size_t kSoakHistoryEntries = 100'000;
inline constexpr int kSettingsEvery = 20;

// The settings window's id, "" while none is shown: the pill has the same
// title but is far narrower than the settings window can be.
inline std::string settings_window() {
  std::istringstream ids(xdotool_output({"search", "--onlyvisible", "--name", "^Quorvane$"}).out);
  for (std::string xid; std::getline(ids, xid);) {
    if (window_geometry(xid).width >= 520) return xid;
  }
  return {};
}

class DictationSoak {
 public:
  // Writes the settings (no limit on the history), the history and the clip.
  explicit DictationSoak(const testing_support::TempDir& dir) : dir_(dir), program_(dir) {
    testing_support::write_settings(dir_, R"({"onboarding_done": true, "history_keep": null})");
    const std::filesystem::path history = dir_ / "data/quorvane/history.jsonl";
    std::filesystem::create_directories(history.parent_path());
    std::ofstream out(history, std::ios::binary);
    for (std::size_t i = 0; i < kSoakHistoryEntries; ++i) {
      settings::history::HistoryEntry e;
      e.started_at_ms = 1'700'000'000'000 + i * 60'000;
      e.id = std::to_string(e.started_at_ms);
      e.duration_ms = 4000;
      e.text = "Dictation number " + std::to_string(i) + ", a sentence or two about the day's work.";
      e.words = 12;
      e.target_client = "gtk3-im:gedit";
      out << settings::history::entry_to_json(e) << '\n';
    }
    out.close();
    history_size_ = std::filesystem::file_size(history);
    // Two short words and a little silence: the clip's end ends the dictation.
    clip_ = testing_support::write_words(dir_, {"hello", "world"}, 0.3);
  }

  // What went wrong, or nothing.
  std::string start() {
    testing_support::shared_desktop();
    pid_ = program_.start({}, {"QUORVANE_TEST_AUDIO=" + clip_.string(), "QUORVANE_LOG=info"});
    if (!program_.wait_for_log(" INFO  quorvane_lib: ready", std::chrono::seconds(120)) ||
        !program_.wait_for_log("loaded in", std::chrono::seconds(120))) {
      return "the program did not start:\n" + program_.log();
    }
    return {};
  }

  // The next dictation, recorded in the history; before every 20th the
  // settings window is opened (and the one opened before closed first).
  std::string dictate() {
    if (done_ % kSettingsEvery == 0) {
      if (std::string fault = reopen_settings(); !fault.empty()) return fault;
    }
    if (program_.run({"toggle"}) != 0) return "the toggle failed";
    if (!testing_support::eventually([&] { return recorded(); }, std::chrono::seconds(60))) {
      return "dictation " + std::to_string(done_ + 1) + " was not recorded:\n" + program_.log();
    }
    ++done_;
    return {};
  }

  int done() const { return done_; }
  std::optional<testing_support::ProcessMemory> memory() const { return testing_support::process_memory(pid_); }

  std::string quit() {
    if (program_.run({"quit"}) != 0) return "the quit failed";
    if (program_.wait(pid_, std::chrono::seconds(30)) != 0) return "the program did not end well:\n" + program_.log();
    return {};
  }

 private:
  std::string reopen_settings() {
    if (std::string open = settings_window(); !open.empty()) {
      if (!testing_support::ask_window_to_close(open)) return "the settings window could not be asked to close";
      if (!testing_support::eventually([] { return settings_window().empty(); }, std::chrono::seconds(60))) {
        return "the settings window stayed open";
      }
    }
    if (program_.run({"settings"}) != 0) return "opening the settings failed";
    if (!testing_support::eventually([] { return !settings_window().empty(); }, std::chrono::seconds(60))) {
      return "the settings window was not shown";
    }
    return {};
  }

  // The newest line of the history is a new dictation of the clip.
  bool recorded() {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(dir_ / "data/quorvane/history.jsonl", error);
    if (error || size <= history_size_) return false;
    std::ifstream in(dir_ / "data/quorvane/history.jsonl", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(history_size_));
    std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (added.empty() || added.back() != '\n') return false;
    history_size_ = size;
    return added.find("\"text\":\"Hello world\"") != std::string::npos;
  }

  const testing_support::TempDir& dir_;
  testing_support::QuorvaneProgram program_;
  std::filesystem::path clip_;
  std::uintmax_t history_size_ = 0;
  pid_t pid_ = -1;
  int done_ = 0;
};

}  // namespace lib::testing
