// `quorvane mcp --check` and `quorvane mcp` as the program runs them: the
// sentence and exit status when the program answers, is not running, or its
// socket refuses this user, and the minimal environment of MCP clients.
#include <sys/stat.h>

#include "app/mcp/bridge.h"
#include "app/mcp/test-support.h"

namespace {

using namespace mcp_testing;

using Outcome = testing_support::Captured;

// Runs the program with the words in exactly this environment (and stdin
// from /dev/null), optionally as another user through setpriv.
Outcome run(const std::vector<std::string>& words, const std::vector<std::string>& env,
            std::optional<int> uid = std::nullopt) {
  std::vector<std::string> args;
  if (uid) args = {"/usr/bin/setpriv", fmt::format("--reuid={}", *uid), fmt::format("--regid={}", *uid), "--clear-groups"};
  args.push_back((testing_support::binary_dir() / "quorvane").string());
  args.insert(args.end(), words.begin(), words.end());
  return testing_support::run_captured(args, env);
}

TEST(McpCheck, SaysWhetherTheProgramAnswers) {
  TempDir dir;
  const std::string runtime = "XDG_RUNTIME_DIR=" + dir.path().string();
  Outcome none = run({"mcp", "--check"}, {runtime});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "quorvane mcp: " + std::string(mcp::kNotRunning) + "\n");

  const fs::path socket = dir / "quorvane/mcp.sock";
  StandIn app(socket);
  app.reply("{\"ok\":\"pong\"}\n");
  Outcome running = run({"mcp", "--check"}, {runtime});
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.out, "Quorvane is running and AI tools can use it (" + socket.string() + ").\n");
  EXPECT_EQ(running.err, "");
  EXPECT_EQ(app.requests(), std::vector<std::string>{"{\"op\":\"ping\"}"});

  // The user's own server in a folder others may write to is not trusted either.
  ::chmod(socket.parent_path().c_str(), 0755);
  Outcome open_dir = run({"mcp", "--check"}, {runtime});
  EXPECT_EQ(open_dir.status, 1);
  EXPECT_EQ(open_dir.err, "quorvane mcp: Refused to use " + socket.string() + ": " + socket.parent_path().string() +
                              " is not private to this user.\n");
  // It was connected to, and sent not a byte (the stand-in hears the close on its own thread).
  const std::vector<std::string> heard{"{\"op\":\"ping\"}", ""};
  EXPECT_TRUE(testing_support::eventually([&] { return app.requests() == heard; })) << testing::PrintToString(app.requests());

  // The server: stdin closed before initialize, and after it.
  Outcome closed = run({"mcp"}, {runtime});
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "quorvane mcp: connection closed: initialize request\n");
}

class AsAnotherUser : public testing::Test {
 protected:
  static constexpr int kUid = 4242;
  void SetUp() override {
    if (::getuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    ::chmod(dir_.path().c_str(), 0755);
  }
  TempDir dir_;
};

TEST_F(AsAnotherUser, ASocketItMayNotOpenIsNamedWithTheError) {
  const fs::path socket = dir_ / "quorvane/mcp.sock";
  StandIn app(socket);  // root's, mode 0755 directory, socket as bind made it
  ::chmod(socket.parent_path().c_str(), 0755);
  ::chmod(socket.c_str(), 0600);
  ::chmod((dir_ / "").c_str(), 0777);
  Outcome refused = run({"mcp", "--check"}, {"XDG_RUNTIME_DIR=" + dir_.path().string()}, kUid);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "quorvane mcp: " + socket.string() + ": Permission denied\n");
}

TEST_F(AsAnotherUser, WithoutXdgRuntimeDirTheUsersRunDirectoryIsTried) {
  const fs::path run_dir = fs::path("/run/user") / std::to_string(kUid);
  if (fs::exists(run_dir)) GTEST_SKIP() << run_dir << " exists already";
  fs::create_directories(run_dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{run_dir};
  ASSERT_EQ(::chown(run_dir.c_str(), kUid, kUid), 0);
  const fs::path socket = run_dir / "quorvane/mcp.sock";
  // The user's own program, as the user.
  StandInOfUser app(socket, {kUid, kUid}, 0700, 0600, "{\"ok\":\"pong\"}\n");
  ASSERT_TRUE(app.started());
  ::chmod((dir_ / "").c_str(), 0777);
  // What the reference MCP client passes on: HOME, LOGNAME, PATH, SHELL, TERM, USER.
  const std::vector<std::string> minimal = {"HOME=/nonexistent", "LOGNAME=someone", "PATH=/usr/bin:/bin",
                                            "SHELL=/bin/sh", "TERM=dumb", "USER=someone"};
  Outcome found = run({"mcp", "--check"}, minimal, kUid);
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "Quorvane is running and AI tools can use it (" + socket.string() + ").\n");

  // A directory open to others is not trusted.
  ::chmod((run_dir / "quorvane").c_str(), 0755);
  Outcome open_dir = run({"mcp", "--check"}, minimal, kUid);
  EXPECT_EQ(open_dir.status, 1);
  EXPECT_EQ(open_dir.err, "quorvane mcp: " + std::string(mcp::kNotRunning) + "\n");
}

}  // namespace
