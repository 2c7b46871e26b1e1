// The control socket on a real Unix socket: opening and closing, the private
// directory, the line protocol and its limits, the cap on connections and the
// threads they hold, and the peer check.
#include "app/mcp/control-socket.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "app/mcp/unix-socket.h"
#include "app/mcp/test-support.h"

namespace {

using namespace mcp_testing;
using namespace std::chrono_literals;
using controller::fakes::eventually;
using Reach = mcp::ToolsReach;

class ControlSocket : public AppFixture {
 protected:
  ControlSocket() {
    mcp::set_tray_item_hook([this](const lib::App&, Reach reach) {
      std::lock_guard lock(mutex_);
      tray_.push_back(reach);
    });
  }
  ~ControlSocket() override {
    mcp::set_enabled(app, false);
    mcp::set_tray_item_hook(nullptr);
    drain_main();
  }

  // Runs what was posted to the main thread; this thread stands in for it.
  static void drain_main() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  std::vector<Reach> tray() {
    drain_main();
    std::lock_guard lock(mutex_);
    return tray_;
  }
  bool logged(const std::string& message) {
    return eventually([&] { return log_.count(message) > 0; });
  }

  engine_testing::LogLines log_{"quorvane_lib::mcp"};
  std::mutex mutex_;
  std::vector<Reach> tray_;
};

// A line of exactly `size` bytes, line feed included, that reads as ping.
std::string ping_of_size(std::size_t size) {
  std::string head = "{\"op\":\"ping\",\"pad\":\"";
  std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST_F(ControlSocket, OpensOnceAnswersInOrderAndClosesOnOff) {
  fs::path socket = mcp::socket_path();
  EXPECT_EQ(socket, path("run/quorvane/mcp.sock"));
  mcp::set_enabled(app, true);
  mcp::set_enabled(app, true);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"mcp: AI tools can use Quorvane (" + socket.string() + ")"});
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  // Two requests in one write, then an empty line and a bad one: all answered, in order.
  send_all(fd, "{\"op\":\"ping\"}\n{\"op\":\"set_log_level\",\"level\":\"loud\"}\n\n{}\n");
  EXPECT_EQ(read_line(fd), "{\"ok\":\"pong\"}\n");
  EXPECT_EQ(read_line(fd), "{\"err\":\"unknown level \\\"loud\\\"\"}\n");
  EXPECT_EQ(read_line(fd), "{\"err\":\"bad request: EOF while parsing a value at line 2 column 0\"}\n");
  EXPECT_EQ(read_line(fd), "{\"err\":\"bad request: missing field `op` at line 1 column 2\"}\n");
  EXPECT_TRUE(logged("mcp: set_log_level"));

  // Off while the client waits for its next line: the connection ends, the file goes.
  mcp::set_enabled(app, false);
  EXPECT_EQ(read_line(fd), std::nullopt);
  ::close(fd);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_EQ(connect_to(socket), -1);
  EXPECT_TRUE(logged("mcp: off"));
  mcp::set_enabled(app, false);
  EXPECT_EQ(tray(), (std::vector<Reach>{Reach::Here, Reach::Here, Reach::None, Reach::None}));
}

const std::string kTooLong =
    "{\"err\":\"request too long: a request line may hold at most 65536 bytes, its line feed included\"}\n";

// A line over the cap is read to its end without being kept and answered
// with why; the connection goes on with the next line.
TEST_F(ControlSocket, CapsTheLineAt65536BytesWithItsLineFeed) {
  mcp::set_enabled(app, true);
  int fd = connect_to(mcp::socket_path());
  ASSERT_GE(fd, 0);
  send_all(fd, ping_of_size(65536) + ping_of_size(65536));
  EXPECT_EQ(read_line(fd), "{\"ok\":\"pong\"}\n");
  EXPECT_EQ(read_line(fd), "{\"ok\":\"pong\"}\n");
  send_all(fd, ping_of_size(65537) + "{\"op\":\"ping\"}\n");
  EXPECT_EQ(read_line(fd), kTooLong);
  EXPECT_EQ(read_line(fd), "{\"ok\":\"pong\"}\n");
  EXPECT_TRUE(logged("mcp: request too long"));
  // 64 MiB in one line, written in pieces while the program reads.
  std::thread writer([fd] {
    const std::string piece(1 << 20, 'x');
    send_all(fd, "{\"op\":\"ping\",\"pad\":\"");
    for (int i = 0; i < 64; ++i) send_all(fd, piece);
    send_all(fd, "\"}\n{\"op\":\"ping\"}\n");
  });
  EXPECT_EQ(read_line(fd), kTooLong);
  EXPECT_EQ(read_line(fd), "{\"ok\":\"pong\"}\n");
  writer.join();
  ::close(fd);

  // A last request cut off by the end of the stream gets no reply.
  fd = connect_to(mcp::socket_path());
  send_all(fd, "{\"op\":\"ping\"}");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_line(fd), std::nullopt);
  ::close(fd);
}

const std::string kIdleClosed = "{\"err\":\"Quorvane closed this connection: no request came for 10 s.\"}\n";
const std::string kYielded =
    "{\"err\":\"Quorvane closed this connection, which was waiting for a request, to serve another one.\"}\n";

// Each connection served holds a thread, and there are 64 places. Peers that
// keep their connections open after their answer give their places up to the
// next ones: all are served, the threads stay bounded, and once all have gone
// the threads are given back.
TEST_F(ControlSocket, CapsTheConnectionsAndGivesTheirThreadsBack) {
  mcp::set_enabled(app, true);
  const fs::path socket = mcp::socket_path();
  {
    int fd = connect_to(socket);
    send_all(fd, "{\"op\":\"ping\"}\n");
    ASSERT_EQ(read_line(fd), "{\"ok\":\"pong\"}\n");
    ::close(fd);
  }
  const std::size_t before = testing_support::thread_count();

  std::vector<int> peers;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_to(socket);
    ASSERT_GE(fd, 0) << "connection " << i;
    send_all(fd, "{\"op\":\"ping\"}\n");
    peers.push_back(fd);
  }
  std::size_t busy = 0;
  int served = 0;
  int yielded = 0;
  int idle = 0;
  const auto deadline = std::chrono::steady_clock::now() + mcp::kIdleLimit + 60s;
  for (int fd : peers) {
    busy = std::max(busy, testing_support::thread_count());
    std::optional<std::string> reply = read_line_by(fd, deadline);
    if (reply == "{\"ok\":\"pong\"}\n") {
      ++served;
      reply = read_line_by(fd, deadline);
    }
    if (reply == kIdleClosed) {
      ++idle;  // one of the last, whose place nobody took
    } else {
      EXPECT_EQ(reply, kYielded);
      ++yielded;
    }
    EXPECT_EQ(read_line_by(fd, deadline), std::nullopt) << "a connection that yields ends after its answer";
  }
  // A peer whose request had not been read when its place was taken is only told why.
  EXPECT_GT(served, 64) << "only the first places were served";
  EXPECT_EQ(yielded, 236);
  EXPECT_EQ(idle, 64);
  EXPECT_LE(busy, before + 64 + 2);
  for (int fd : peers) ::close(fd);

  std::size_t now = 0;
  EXPECT_TRUE(eventually([&] { return (now = testing_support::thread_count()) <= before + 2; }, 30s))
      << before << " threads before, " << busy << " with the connections open, " << now << " after";
  int fd = connect_to(socket);
  send_all(fd, "{\"op\":\"ping\"}\n");
  EXPECT_EQ(read_line(fd), "{\"ok\":\"pong\"}\n");
  ::close(fd);
}

// Connections that send nothing, or a line that never ends, take up every
// place: the next peer is served all the same, and they are closed after
// their limits.
TEST_F(ControlSocket, IdleAndSlowPeersNeitherLockOthersOutNorStay) {
  mcp::set_enabled(app, true);
  const fs::path socket = mcp::socket_path();
  const auto opened = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 63; ++i) idle.push_back(connect_to(socket));
  const auto slow_started = std::chrono::steady_clock::now();
  const int slow = connect_to(socket);
  send_all(slow, "{\"op\":");

  const auto asked = std::chrono::steady_clock::now();
  int fd = connect_to(socket);
  send_all(fd, "{\"op\":\"ping\"}\n");
  EXPECT_EQ(read_line(fd), "{\"ok\":\"pong\"}\n");
  const auto served_after = std::chrono::steady_clock::now() - asked;
  RecordProperty("first_ping_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(served_after).count()));
  EXPECT_LT(served_after, mcp::kIdleLimit) << "served only once an idle peer timed out";
  ::close(fd);

  // The oldest peer yielded its place and is told why; the others, and the
  // slow one, when their time is up.
  int yielded = 0;
  const auto deadline = opened + mcp::kIdleLimit + 60s;
  for (int peer : idle) {
    std::optional<std::string> reply = read_line_by(peer, deadline);
    if (reply == kYielded) {
      ++yielded;
    } else {
      EXPECT_EQ(reply, kIdleClosed);
      EXPECT_GE(std::chrono::steady_clock::now() - opened, mcp::kIdleLimit);
    }
    EXPECT_EQ(read_line_by(peer, deadline), std::nullopt);
    ::close(peer);
  }
  EXPECT_EQ(yielded, 1);
  EXPECT_EQ(read_line_by(slow, deadline),
            "{\"err\":\"Quorvane closed this connection: a request line did not end within 10 s.\"}\n");
  EXPECT_EQ(read_line_by(slow, deadline), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - slow_started, mcp::kLineLimit);
  ::close(slow);
}

// `quorvane mcp` passes the program's words on: a call whose request is over
// the line's cap is told why, not that the connection broke.
TEST_F(ControlSocket, AToolCallOverTheLineCapIsToldWhy) {
  mcp::set_enabled(app, true);
  McpProcess mcp({"XDG_RUNTIME_DIR=" + path("run").string(), "PATH=/usr/bin:/bin"});
  const nlohmann::json init = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                               {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()},
                                           {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
  const nlohmann::json call = {
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
      {"params", {{"name", "add_word_fix"}, {"arguments", {{"heard", std::string(300000, 'a')}, {"meant", "b"}}}}}};
  ASSERT_TRUE(mcp.write(init.dump() + "\n" + call.dump() + "\n"));
  ASSERT_TRUE(mcp.read_line());
  auto answer = mcp.read_line();
  ASSERT_TRUE(answer);
  const nlohmann::json result = nlohmann::json::parse(*answer)["result"];
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"],
            "request too long: a request line may hold at most 65536 bytes, its line feed included");
  mcp.close_input();
  EXPECT_EQ(mcp.wait(), 0);
}

TEST_F(ControlSocket, ReplacesAStaleSocketAndRefusesADirectoryThatIsNotPrivate) {
  fs::path socket = mcp::socket_path();
  fs::create_directories(socket.parent_path());
  fs::permissions(socket.parent_path(), fs::perms(0755));
  testing_support::write_file(socket, "left by a crash");
  mcp::set_enabled(app, true);
  int fd = connect_to(socket);
  ASSERT_GE(fd, 0);  // the group and other bits were taken away, the stale file replaced
  ::close(fd);
  mcp::set_enabled(app, false);

  if (::getuid() != 0) GTEST_SKIP() << "a directory of another user needs root to make";
  ASSERT_EQ(::chown(socket.parent_path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0777), 0);
  mcp::set_enabled(app, true);
  EXPECT_TRUE(logged("mcp: cannot open " + socket.string() + ": " + socket.parent_path().string() +
                     " is not private to this user"));
  EXPECT_EQ(tray(), (std::vector<Reach>{Reach::Here, Reach::None, Reach::None}));
  struct stat st {};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u) << "another user's folder keeps its mode, root or not";
}

// A second login of the user (one runtime folder, two programs): the socket
// another program answers on stays its own, at open and at off, and this one
// says so; a socket whose program has ended is taken over.
TEST_F(ControlSocket, LeavesTheSocketToAnotherProgramThatAnswersOnIt) {
  const fs::path socket = mcp::socket_path();
  auto inode = [&] {
    struct stat st {};
    return ::lstat(socket.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto other_answers = [&](StandIn& other) {
    other.reply("{\"ok\":\"the other program\"}\n");
    int fd = connect_to(socket);
    send_all(fd, "{\"op\":\"ping\"}\n");
    auto answer = read_line(fd);
    ::close(fd);
    return answer.value_or("(none)");
  };
  {
    StandIn ended(socket);
  }
  mcp::set_enabled(app, true);
  EXPECT_TRUE(logged("mcp: AI tools can use Quorvane (" + socket.string() + ")")) << "the ended one's file replaced";
  mcp::set_enabled(app, false);
  EXPECT_EQ(inode(), 0u);

  {
    StandIn other(socket);
    const auto theirs = inode();
    mcp::set_enabled(app, true);
    EXPECT_TRUE(logged("mcp: another Quorvane of this user answers on " + socket.string() +
                       "; AI tools use that one"));
    mcp::set_enabled(app, false);
    EXPECT_EQ(inode(), theirs);
    // The program asked whether it answers, and sent nothing.
    ASSERT_TRUE(eventually([&] { return other.requests() == std::vector<std::string>{""}; }));
    EXPECT_EQ(other_answers(other), "{\"ok\":\"the other program\"}\n");
  }

  // The other came up while this one served (a build that replaces the file):
  // this one's off leaves the other's socket.
  mcp::set_enabled(app, true);
  fs::remove(socket);
  StandIn other(socket);
  const auto theirs = inode();
  mcp::set_enabled(app, false);
  EXPECT_EQ(inode(), theirs);
  EXPECT_EQ(other_answers(other), "{\"ok\":\"the other program\"}\n");
  EXPECT_EQ(tray(), (std::vector<Reach>{Reach::Here, Reach::None, Reach::OtherProgram, Reach::None, Reach::Here,
                                        Reach::None}));
}

TEST_F(ControlSocket, FallsBackToTmpAndRefusesALinkPlantedThere) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", "run/user/1000");
  ScopedEnv tmpdir("TMPDIR", path("tmp").c_str());
  fs::path socket = mcp::socket_path();
  EXPECT_EQ(socket, path("tmp") / ("quorvane-" + std::to_string(::getuid())) / "mcp.sock");
  {
    ScopedEnv no_tmpdir("TMPDIR", nullptr);
    ScopedEnv empty("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(mcp::socket_path(), fs::path("/tmp") / ("quorvane-" + std::to_string(::getuid())) / "mcp.sock");
  }
  fs::create_directories(path("elsewhere"));
  fs::create_directories(path("tmp"));
  fs::permissions(path("elsewhere"), fs::perms(0700));
  fs::create_directory_symlink(path("elsewhere"), socket.parent_path());
  mcp::set_enabled(app, true);
  EXPECT_TRUE(logged("mcp: cannot open " + socket.string() + ": " + socket.parent_path().string() +
                     " is not private to this user"));
  EXPECT_FALSE(fs::exists(path("elsewhere/mcp.sock")));

  fs::remove(socket.parent_path());
  mcp::set_enabled(app, true);
  int fd = connect_to(socket);
  ASSERT_GE(fd, 0);
  send_all(fd, "{\"op\":\"ping\"}\n");
  EXPECT_EQ(read_line(fd), "{\"ok\":\"pong\"}\n");
  ::close(fd);
}

TEST_F(ControlSocket, RefusesAConnectionFromAnotherUser) {
  if (::getuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  mcp::set_enabled(app, true);
  fs::path socket = mcp::socket_path();
  // Let the other user reach the socket at all, so that the peer check is what refuses it.
  for (fs::path up = socket.parent_path(); up != dir.path().parent_path(); up = up.parent_path()) {
    ::chmod(up.c_str(), 0755);
  }
  ::chmod(socket.c_str(), 0666);
  // The client prints what came back: nothing, as the connection is closed unread.
  testing_support::write_file(path("client.py"), fmt::format(R"(import socket
s = socket.socket(socket.AF_UNIX)
s.connect('{}')
s.settimeout(10)
try:
    s.sendall(b'{{"op":"ping"}}\n')
    print(repr(s.recv(100)))
except OSError:
    print(repr(b''))
)",
                                                              socket.string()));
  ::chmod(path("client.py").c_str(), 0644);
  std::string out = testing_support::run_captured({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                                  "--clear-groups", "/usr/bin/python3", path("client.py").string()},
                                                 testing_support::current_environment())
                        .out;
  EXPECT_EQ(out, "b''\n");
  EXPECT_TRUE(logged("mcp: refused a connection from another user"));
  // The program's own user is still served.
  int fd = connect_to(socket);
  send_all(fd, "{\"op\":\"ping\"}\n");
  EXPECT_EQ(read_line(fd), "{\"ok\":\"pong\"}\n");
  ::close(fd);
}

}  // namespace
