// The real program answering its pages for long: the Diagnostics page and
// the pill ask again and again, and WebKit's allocator would report a bad
// free only hundreds of answers later. Clicks between the Diagnostics page
// and the General page start a new report each time the Diagnostics page
// appears, while the earlier ones are still on their way.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>

#include "app/lib/window-pictures-test-support.h"
#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;
using namespace lib::testing;

constexpr int kGeneral = 0;
constexpr int kDiagnostics = 3;
constexpr std::size_t kReplies = 600;
// Of them, the Diagnostics page's reports, each the size of the log's tail.
constexpr std::size_t kReports = 40;
// The shell's trace line for each answer sent to a page.
const std::string kReply = "quorvane_lib::shell: reply to ";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++found;
  return found;
}

class SettingsWindow {
 public:
  SettingsWindow(QuorvaneProgram& program, const TempDir& dir) {
    EXPECT_EQ(program.run({"open"}), 0);
    xid_ = find_window("Quorvane");
    if (xid_.empty()) return;
    // A new window's page starts its own process first, which takes seconds
    // on a loaded machine.
    shell::Image picture = grab_window(xid_, dir / "first.png", 60s);
    drawn_ = testing_support::not_blank(picture.rgba, picture.width, picture.height);
  }
  bool shown() const { return !xid_.empty() && drawn_; }

  // The sidebar's buttons are 36 pixels high, 2 apart, below 8 of padding.
  bool click_page(int page) const {
    Geometry window = window_geometry(xid_);
    return xdotool({"mousemove", "--sync", std::to_string(window.x + 100), std::to_string(window.y + 26 + 38 * page),
                    "click", "1"});
  }

 private:
  std::string xid_;
  bool drawn_ = false;
};

// Switches between the pages, calling `also` on each round, until the program
// has answered kReplies commands of its pages and kReports of them were
// reports; fails when it ends first, or answers nothing more for a minute (a
// quiet machine reaches the counts in about 40 s, a loaded one takes longer).
void answer_many(QuorvaneProgram& program, pid_t pid, const SettingsWindow& window,
                 const std::function<void(int round)>& also) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t replies = 0;
  for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
    if (int status = program.wait(pid, 0ms); status != -1) {
      FAIL() << "the program ended with " << status << " after " << replies << " replies\n" << program.log();
    }
    std::string log = program.log();
    if (const std::size_t now = count(log, kReply); now > replies) {
      replies = now;
      deadline = std::chrono::steady_clock::now() + 60s;
    }
    if (replies >= kReplies && count(log, kReply + "get_diagnostics") >= kReports) break;
    if (replies >= 3 * kReplies) break;  // the reports are not coming
    ASSERT_TRUE(window.click_page(round % 2 ? kGeneral : kDiagnostics)) << "the settings window is gone";
    also(round);
  }
  std::string log = program.log();
  EXPECT_GE(count(log, kReply), kReplies) << "no reply for a minute";
  EXPECT_GE(count(log, kReply + "get_diagnostics"), kReports) << "too few reports";
  // Still alive and answering: a second launch is handed over.
  EXPECT_EQ(program.run({"open"}), 0);
  EXPECT_EQ(program.wait(pid, 0ms), -1) << program.log();
}

TEST(ProgramDiagnosticsDesktopTest, DiagnosticsPageAnsweredHundredsOfTimes) {
  testing_support::shared_desktop();
  testing_support::require_program("xdotool");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  testing_support::write_settings(dir, R"({"onboarding_done": true})");
  QuorvaneProgram program(dir);
  pid_t first = program.start({});
  ASSERT_TRUE(program.wait_for_log(" INFO  quorvane_lib: ready")) << program.log();
  SettingsWindow window(program, dir);
  ASSERT_TRUE(window.shown()) << "no settings window\n" << program.log();

  answer_many(program, first, window, [](int) {});
  // Left on the Diagnostics page, its own poll keeps asking.
  ASSERT_TRUE(window.click_page(kDiagnostics));
  std::size_t before = count(program.log(), kReply + "get_diagnostics");
  EXPECT_TRUE(testing_support::eventually(
      [&] { return count(program.log(), kReply + "get_diagnostics") >= before + 2; }, 20s));
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 15s), 0) << program.log();
}

TEST(ProgramDiagnosticsDesktopTest, PagesAndThePillComeAndGoWithRepliesInFlight) {
  testing_support::shared_desktop();
  testing_support::require_program("xdotool");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  std::filesystem::path audio = testing_support::prepare_dictation(dir, {"hello"});
  QuorvaneProgram program(dir);
  pid_t first = program.start({}, {"QUORVANE_TEST_AUDIO=" + audio.string()});
  ASSERT_TRUE(program.wait_for_log(" INFO  quorvane_lib: ready")) << program.log();
  SettingsWindow window(program, dir);
  ASSERT_TRUE(window.shown()) << "no settings window\n" << program.log();

  // Every few rounds a dictation starts or stops: the pill's window shows
  // and its page asks its own commands, or it hides with them in flight.
  answer_many(program, first, window, [&](int round) {
    if (round % 8 == 0) {
      EXPECT_EQ(program.run({"toggle"}), 0);
    }
  });
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 15s), 0) << program.log();
}

}  // namespace
