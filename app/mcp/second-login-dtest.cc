// Two logins of one user: two private desktops (display, session bus,
// ibus-daemon), each with the built program, both programs with the same
// home, runtime folder and data folders, so one control socket path and one
// history. AI tools reach the program that opened the socket first, also
// once the second has quit, and with history_keep 2 and the dictations
// taking turns the history's newest two are always the last two dictated.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "app/mcp/program-dictation.h"
#include "app/settings/history.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fs::path;
using testing_support::TempDir;

// One login: its desktop, a window with the field "a", its program and
// what its test audio says.
struct Login {
  std::unique_ptr<ime::testing::Desktop> desktop;
  std::unique_ptr<ime::testing::TestApp> window;
  TempDir audio;
  std::vector<std::string> env;  // what reaches this login's desktop
  pid_t pid = -1;
  std::string said;
};

class SecondLogin : public testing::Test {
 protected:
  void TearDown() override {
    for (Login* login : {&second_, &first_}) {
      if (login->pid <= 0) continue;
      EXPECT_EQ(run(*login, {"quit"}), 0);
      EXPECT_EQ(program_.wait(login->pid, 20s), 0);
    }
  }

  // Brings the login's desktop up (its variables stay this process's until
  // the next one's), then its program, and waits until it can type.
  void log_in(Login& login, std::initializer_list<std::string_view> words, std::string said) {
    login.desktop = std::make_unique<ime::testing::Desktop>();
    login.window = std::make_unique<ime::testing::TestApp>(std::vector<std::string>{"a:0"});
    ASSERT_TRUE(login.window->ready());
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "IBUS_ADDRESS_FILE"}) {
      login.env.push_back(std::string(name) + "=" + std::getenv(name));
    }
    login.env.push_back("HOME=" + (dir_ / "home").string());
    login.env.push_back("XDG_RUNTIME_DIR=" + runtime().string());
    login.said = std::move(said);
    // The silence after the words keeps the dictation going until the stop.
    const path audio = testing_support::write_words(login.audio, words, 60.0);
    const std::size_t from = program_.log().size();
    std::vector<std::string> env = login.env;
    env.insert(env.end(), {"QUORVANE_TEST_AUDIO=" + audio.string(), "QUORVANE_LOG=info"});
    login.pid = program_.start({}, env);
    ASSERT_TRUE(program_.ready_to_type(from)) << program_.log();
    ASSERT_TRUE(login.window->focus_window("a"));
    log_from_ = from;
  }

  int run(const Login& login, const std::vector<std::string>& words) {
    return program_.wait(program_.start(words, login.env), 20s);
  }

  path runtime() const { return dir_ / "runtime"; }
  path socket() const { return runtime() / "quorvane" / "mcp.sock"; }
  ino_t socket_inode() const {
    struct stat st {};
    return ::lstat(socket().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // `quorvane mcp --check` as an AI tool of this user runs it.
  testing_support::Captured check() const {
    return testing_support::run_captured({mcp_testing::mcp_program(), "mcp", "--check"},
                                         {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string(),
                                          "XDG_RUNTIME_DIR=" + runtime().string()});
  }

  std::deque<settings::history::HistoryEntry> newest_two() const {
    auto entries = settings::history::parse_history_lines(program_.history()).entries;
    settings::history::trim_to_keep(entries, 2);
    return entries;
  }

  // A dictation of the login into its emptied field: typed, and the file's
  // newest entry. What went wrong, or nothing.
  std::string dictation_fault(Login& login) {
    ime::testing::TestApp& window = *login.window;
    window.send("clear a");
    if (!window.wait_for_text("a", "") || !window.focus("a")) return "the field a was not emptied and focused";
    if (run(login, {"toggle"}) != 0) return "the toggle failed";
    const std::string last_word = login.said.substr(login.said.rfind(' ') + 1);
    if (!ime::testing::eventually(
            [&] { return (window.text("a") + window.preedit("a")).find(last_word) != std::string::npos; }, 60s)) {
      return "nothing heard; typed: " + window.text("a");
    }
    if (run(login, {"stop"}) != 0) return "the stop failed";
    if (!window.wait_for_text("a", login.said, 30s)) return "typed: " + window.text("a");
    if (!ime::testing::eventually([&] {
          auto entries = newest_two();
          return !entries.empty() && entries.back().text == login.said;
        }, 30s)) {
      return "not recorded: " + program_.history();
    }
    return {};
  }

  TempDir dir_;
  testing_support::QuorvaneProgram program_{dir_};
  Login first_;
  Login second_;
  std::size_t log_from_ = 0;  // where the last start's log lines begin
};

TEST_F(SecondLogin, OneSocketAnswersAndTheHistoryKeepsBothLoginsDictations) {
  fs::create_directories(dir_ / "home");
  fs::create_directories(runtime());
  fs::permissions(runtime(), fs::perms::owner_all);
  testing_support::write_settings(dir_, R"({"onboarding_done": true, "mcp_enabled": true, "history_keep": 2})");

  log_in(first_, {"hello", "world"}, "Hello world");
  ASSERT_FALSE(HasFatalFailure());
  const ino_t first_socket = socket_inode();
  ASSERT_NE(first_socket, 0u);
  const std::string answered = "Quorvane is running and AI tools can use it (" + socket().string() + ").\n";
  EXPECT_EQ(check().out, answered);

  log_in(second_, {"hello", "cloud"}, "Hello cloud");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(program_.log().find("mcp: another Quorvane of this user answers on " + socket().string() +
                                    "; AI tools use that one",
                                log_from_),
            std::string::npos)
      << program_.log().substr(log_from_);
  EXPECT_EQ(socket_inode(), first_socket);
  EXPECT_EQ(check().out, answered);

  std::vector<std::string> newest;  // the last two dictated, oldest first
  for (int turn = 0; turn < 8; ++turn) {
    SCOPED_TRACE(turn);
    Login& login = turn % 2 ? second_ : first_;
    ASSERT_EQ(dictation_fault(login), "");
    newest.push_back(login.said);
    if (newest.size() > 2) newest.erase(newest.begin());
    std::vector<std::string> kept;
    for (const auto& entry : newest_two()) kept.push_back(entry.text);
    EXPECT_EQ(kept, newest) << program_.history();
  }

  // The second quits: the first's socket stays, and AI tools still reach it.
  EXPECT_EQ(run(second_, {"quit"}), 0);
  EXPECT_EQ(program_.wait(second_.pid, 20s), 0);
  second_.pid = -1;
  EXPECT_EQ(socket_inode(), first_socket);
  auto checked = check();
  EXPECT_EQ(checked.out, answered) << checked.err;
}

}  // namespace
