#pragma once
// The MCP tests: a stand-in control server that replays replies, and, for the
// control socket's and the handler's tests, the application state over fakes
// with the generated models, and a raw socket client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

// Answers each connection's first line with the next reply of its script
// (raw bytes, so broken replies can be played too) and keeps the lines.
class StandIn {
 public:
  explicit StandIn(const fs::path& socket) {
    fs::create_directories(socket.parent_path());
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

}  // namespace mcp_testing
