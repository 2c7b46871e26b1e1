// The real program with its settings window open while an AI tool changes
// the settings over the control socket, thousands of times: each change
// sends the whole settings record, 200 word fixes with it, to both pages
// that listen, and the program's heap does not keep what it sent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/mcp/test-support.h"
#include "tests/support/desktop-session.h"
#include "tests/support/process-memory.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

constexpr int kWordFixes = 200;
constexpr int kChanges = 3000;
constexpr long kHeapBoundKb = 8 * 1024;
// Logged for each event the settings window and the pill were both sent.
constexpr std::string_view kToBothPages = "event quorvane://settings to 2 windows";

std::string settings_with_word_fixes() {
  std::string fixes;
  for (int i = 0; i < kWordFixes; ++i) {
    fixes += "spoken phrase " + std::to_string(i) + " => Written Phrase Number " + std::to_string(i) + "\\n";
  }
  return R"({"onboarding_done": true, "mcp_enabled": true, "word_fixes": ")" + fixes + "\"}";
}

std::size_t count(const std::string& text, std::string_view what, std::size_t from) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The control socket the program announced in its log.
fs::path control_socket(const QuorvaneProgram& program) {
  constexpr std::string_view kAnnounced = "mcp: AI tools can use Quorvane (";
  const std::string log = program.log();
  const std::size_t at = log.find(kAnnounced) + kAnnounced.size();
  return log.substr(at, log.find(')', at) - at);
}

// One change of the settings, answered; history_keep alternates so that
// each one is a change.
bool change_settings(int fd, int n) {
  const std::string request =
      "{\"op\":\"change_settings\",\"history_keep\":" + std::to_string(20 + n % 2) + "}\n";
  if (!mcp_testing::send_all(fd, request)) return false;
  auto reply = mcp_testing::read_line(fd);
  return reply && reply->starts_with("{\"ok\"");
}

long heap_kb(pid_t pid) { return testing_support::process_memory(pid).value_or(testing_support::ProcessMemory{}).heap_kb; }

TEST(PageEventsMemory, SettingsChangesToAnOpenSettingsWindowLeaveTheHeapAsItWas) {
  testing_support::shared_desktop();
  TempDir dir;
  testing_support::write_settings(dir, settings_with_word_fixes());
  QuorvaneProgram program(dir);
  const pid_t pid = program.start({});
  ASSERT_TRUE(program.wait_for_log(" INFO  quorvane_lib: ready")) << program.log();
  ASSERT_TRUE(program.wait_for_log("mcp: AI tools can use Quorvane (")) << program.log();
  const int fd = mcp_testing::connect_to(control_socket(program));
  ASSERT_GE(fd, 0);

  ASSERT_EQ(program.run({"settings"}), 0);
  // The settings page listens once it has loaded: changes until one reaches it.
  int sent = 0;
  ASSERT_TRUE(testing_support::eventually(
      [&] { return change_settings(fd, sent++) && program.log().find(kToBothPages) != std::string::npos; }, 60s))
      << program.log();
  // The first few hundred settle what any change allocates once.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(change_settings(fd, sent++));
  ASSERT_TRUE(testing_support::eventually([&] { return count(program.log(), kToBothPages, 0) >= 300; }, 60s));
  const long before_kb = heap_kb(pid);
  const std::size_t mark = program.log().size();

  for (int i = 0; i < kChanges; ++i) ASSERT_TRUE(change_settings(fd, sent++)) << "change " << i;
  ASSERT_TRUE(testing_support::eventually(
      [&] { return count(program.log(), kToBothPages, mark) >= static_cast<std::size_t>(kChanges); }, 120s))
      << count(program.log(), kToBothPages, mark) << " of " << kChanges << " changes reached both pages";
  const long after_kb = heap_kb(pid);
  RecordProperty("heap_before_kb", std::to_string(before_kb));
  RecordProperty("heap_after_kb", std::to_string(after_kb));
  EXPECT_LT(after_kb - before_kb, kHeapBoundKb)
      << "heap " << before_kb << " kB before " << kChanges << " changes, " << after_kb << " kB after";

  ::close(fd);
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(pid, 20s), 0) << program.log();
}

}  // namespace
