#pragma once
// The MCP tests: a stand-in control server that replays replies (in this
// process, or in a child of another user), the built `quorvane mcp` with pipes
// to its standard streams, and, for the control socket's and the handler's
// tests, the application state over fakes with the generated models, and a
// raw socket client.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/lib/app-test-support.h"
#include "app/mcp/unix-socket.h"
#include "tests/support/test-support.h"

namespace mcp_testing {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

class AppFixture : public testing::Test, public lib::testing::AppOverFakes {
 protected:
  AppFixture() : AppOverFakes(options()) {}

  static lib::testing::AppOptions options() {
    lib::testing::AppOptions options;
    options.generated_models = true;
    return options;
  }
};

// A blocking client connection; -1 when it could not connect.
inline int connect_to(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = mcp::unix_address(socket).value();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

using mcp::send_all;

// One reply line with its line feed; none at the end of the stream.
inline std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') return line;
  }
  return std::nullopt;
}

// read_line that waits no later than `deadline`, which the reads of a test
// may share: a program that never closes fails the test once, not per read.
inline std::optional<std::string> read_line_by(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::max(std::chrono::microseconds(1), std::chrono::duration_cast<std::chrono::microseconds>(
                                                               deadline - std::chrono::steady_clock::now()));
  timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return read_line(fd);
}

// Answers each connection's first line with the next reply of its script
// (raw bytes, so broken replies can be played too) and keeps the lines.
class StandIn {
 public:
  explicit StandIn(const fs::path& socket) {
    fs::create_directories(socket.parent_path());
    fs::permissions(socket.parent_path(), fs::perms::owner_all);  // as the program makes it
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = mcp::unix_address(socket).value();
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void reply(std::string bytes) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(bytes));
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string line;
      char c;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
        if (!replies_.empty()) {
          answer = replies_.front();
          replies_.pop_front();
        }
      }
      mcp::send_all(fd, answer);
      ::close(fd);
    }
  }

  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::string> replies_;
  std::vector<std::string> requests_;
};

// The first of two subordinate uids and gids of the caller's, which
// newuidmap and newgidmap map into a user namespace for it.
struct SubordinateIds {
  uid_t uid;
  gid_t gid;
};

// Where the caller's first range of at least two ids starts in /etc/subuid or
// /etc/subgid (whose lines name the user, or give its uid).
inline std::optional<unsigned long> subordinate_start(const char* file) {
  const passwd* account = ::getpwuid(::getuid());
  std::ifstream ranges(file);
  for (std::string owner, start, count; std::getline(ranges, owner, ':') && std::getline(ranges, start, ':') &&
                                         std::getline(ranges, count);) {
    const bool ours = owner == std::to_string(::getuid()) || (account && owner == account->pw_name);
    if (ours && std::stoul(count) >= 2) return std::stoul(start);
  }
  return std::nullopt;
}

// None without both ranges or without newuidmap and newgidmap.
inline std::optional<SubordinateIds> subordinate_ids() {
  if (!fs::exists("/usr/bin/newuidmap") || !fs::exists("/usr/bin/newgidmap")) return std::nullopt;
  auto uid = subordinate_start("/etc/subuid");
  auto gid = subordinate_start("/etc/subgid");
  if (!uid || !gid) return std::nullopt;
  return SubordinateIds{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
}

// Who a forked child becomes: as root, any ids; as another user, one of its
// subordinate ids, in a user namespace of the child's own that maps the two
// subordinate ids to their own numbers (so a socket's owner and its peer read
// the same inside and out).
struct OtherUser {
  uid_t uid;
  gid_t gid;
  std::optional<SubordinateIds> mapped = std::nullopt;  // none as root
};

// Makes a forked child `user`: in_child() in the child, mapped() in the parent
// right after the fork. The child waits for its map through a pipe.
class BecomeUser {
 public:
  explicit BecomeUser(OtherUser user) : user_(user) {
    EXPECT_EQ(::pipe2(unshared_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(mapped_, O_CLOEXEC), 0);
  }
  ~BecomeUser() {
    for (int fd : {unshared_[0], unshared_[1], mapped_[0], mapped_[1]}) ::close(fd);
  }
  BecomeUser(const BecomeUser&) = delete;
  BecomeUser& operator=(const BecomeUser&) = delete;

  // System calls only; false when the child could not become the user.
  bool in_child() {
    ::close(unshared_[0]);
    ::close(mapped_[1]);
    if (user_.mapped) {
      char state = ::unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
      if (::write(unshared_[1], &state, 1) != 1 || state != 'y') return false;
      if (::read(mapped_[0], &state, 1) != 1 || state != 'y') return false;
    }
    return ::setgroups(0, nullptr) == 0 && ::setresgid(user_.gid, user_.gid, user_.gid) == 0 &&
           ::setresuid(user_.uid, user_.uid, user_.uid) == 0;
  }
  // false when the child's namespace could not be made or mapped.
  bool mapped(pid_t child) {
    ::close(std::exchange(unshared_[1], -1));
    ::close(std::exchange(mapped_[0], -1));
    if (!user_.mapped) return true;
    char state = 'n';
    const bool ok = ::read(unshared_[0], &state, 1) == 1 && state == 'y' &&
                    map(child, "/usr/bin/newuidmap", user_.mapped->uid) &&
                    map(child, "/usr/bin/newgidmap", user_.mapped->gid);
    state = ok ? 'y' : 'n';
    (void)!::write(mapped_[1], &state, 1);
    return ok;
  }

 private:
  static bool map(pid_t child, const char* program, unsigned long first) {
    const std::string id = std::to_string(first);
    auto run = testing_support::run_captured({program, std::to_string(child), id, id, "2"}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(run.status, 0) << program << ": " << run.err;
    return run.status == 0;
  }

  OtherUser user_;
  int unshared_[2] = {-1, -1};
  int mapped_[2] = {-1, -1};
};

// A stand-in control server in a child process of another user: it makes the
// socket's folder and the socket with the given modes, answers every
// connection with `reply` once the connection has sent a line feed or ended,
// and keeps every byte it is sent.
class StandInOfUser {
 public:
  StandInOfUser(const fs::path& socket, OtherUser user, mode_t dir_mode, mode_t socket_mode, std::string reply) {
    int ready[2], kept[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(kept, O_CLOEXEC), 0);
    // Everything that allocates is made before the fork.
    const std::string dir = socket.parent_path().string();
    sockaddr_un address = mcp::unix_address(socket).value();
    BecomeUser become(user);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(kept[0]);
      bool ok = become.in_child();
      ::mkdir(dir.c_str(), dir_mode);
      ok = ok && ::chmod(dir.c_str(), dir_mode) == 0;
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::chmod(address.sun_path, socket_mode) == 0 && ::listen(fd, 16) == 0;
      char state = ok ? 'y' : 'n';
      (void)!::write(ready[1], &state, 1);
      for (int client; ok && (client = ::accept(fd, nullptr, nullptr)) >= 0;) {
        char c;
        while (::recv(client, &c, 1, 0) == 1) {
          (void)!::write(kept[1], &c, 1);
          if (c == '\n') break;
        }
        mcp::send_all(client, reply);
        ::close(client);
      }
      ::_exit(0);
    }
    const bool mapped = become.mapped(pid_);
    ::close(ready[1]);
    ::close(kept[1]);
    kept_ = kept[0];
    char state = 'n';
    started_ = ::read(ready[0], &state, 1) == 1 && state == 'y' && mapped;
    ::close(ready[0]);
  }
  ~StandInOfUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(kept_);
  }
  bool started() const { return started_; }
  // Every byte the connections sent so far.
  std::string received() {
    std::string bytes;
    char buffer[4096];
    pollfd p{kept_, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      ssize_t n = ::read(kept_, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }

 private:
  pid_t pid_ = -1;
  int kept_ = -1;
  bool started_ = false;
};

// The built program, or $QUORVANE_PROGRAM: another build of it, such as
// ThreadSanitizer's.
inline std::string mcp_program() {
  const char* chosen = std::getenv("QUORVANE_PROGRAM");
  return chosen ? chosen : (testing_support::binary_dir() / "quorvane").string();
}

// mcp_program() with its lib/ in a fresh folder of mode 0755, for a run as
// another user that drops root before the exec: the checkout may sit in a
// private home (root's is 0700), out of that user's reach. (setpriv keeps
// root's capabilities up to the exec, so it reaches the checkout itself.)
// Hard links where the file system allows, else copies.
class ProgramForOtherUsers {
 public:
  ProgramForOtherUsers() {
    const fs::path program = mcp_program();
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    place(program, dir_ / program.filename().string());
    if (fs::is_directory(program.parent_path() / "lib")) place(program.parent_path() / "lib", dir_ / "lib");
    path_ = (dir_ / program.filename().string()).string();
  }
  const std::string& path() const { return path_; }

 private:
  static void place(const fs::path& from, const fs::path& to) {
    std::error_code linked;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links, linked);
    if (linked) {
      fs::remove_all(to);
      fs::copy(from, to, fs::copy_options::recursive);
    }
  }

  TempDir dir_;
  std::string path_;
};

// `quorvane mcp` (mcp_program() and `words`), with exactly `env` as its
// environment, optionally under a cap on its address space or as another user
// (who runs a ProgramForOtherUsers); pipes to its standard input and output,
// standard error kept. Killed at the end if still running.
class McpProcess {
 public:
  struct Options {
    std::optional<rlim_t> address_space;
    std::optional<OtherUser> user;
  };
  explicit McpProcess(const std::vector<std::string>& env, Options options = {},
                      std::vector<std::string> words = {"mcp"}) {
    ::signal(SIGPIPE, SIG_IGN);  // a program that died shows as a failed write
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    if (options.user) reachable_.emplace();
    std::string program = options.user ? reachable_->path() : mcp_program();
    std::vector<char*> argv{program.data()};
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::optional<BecomeUser> become;
    if (options.user) become.emplace(*options.user);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (options.address_space) {
        rlimit limit{*options.address_space, *options.address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      }
      if (become && !become->in_child()) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (become) {
      EXPECT_TRUE(become->mapped(pid_));
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    int err_fd = err[0];
    errors_ = std::thread([this, err_fd] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(err_fd, buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mutex_);
        err_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(err_fd);
    });
  }
  ~McpProcess() {
    close_input();
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
  }
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  pid_t pid() const { return pid_; }
  // false when the program no longer reads, or not for 30 s.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      pollfd p{in_, POLLOUT, 0};
      if (::poll(&p, 1, 30000) != 1) return false;
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next line of standard output without its line feed; none at its end
  // or when nothing came within the time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (std::size_t lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The exit status; 128 + the signal when killed.
  int wait() {
    if (status_ < 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      errors_.join();
    }
    return status_;
  }
  // Standard error; whole once wait() has returned.
  std::string errors() {
    std::lock_guard lock(mutex_);
    return err_;
  }
  // A number of kB (or a count) from its /proc/PID/status ("VmSize", "VmHWM",
  // "Threads"); -1 when absent.
  long status_kb(const std::string& field) const {
    return testing_support::proc_number(field, std::to_string(pid_)).value_or(-1);
  }
  // How many mappings the address space has.
  long mappings() const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    long count = 0;
    for (std::string line; std::getline(maps, line);) ++count;
    return count;
  }

 private:
  std::optional<ProgramForOtherUsers> reachable_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string buffer_;
  std::thread errors_;
  std::mutex mutex_;
  std::string err_;
};

}  // namespace mcp_testing
