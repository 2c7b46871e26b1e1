// The real program's control socket under the usual limit of 1024
// descriptors: waves of thousands of clients, and peers that connect and
// never send. A dictation made meanwhile is typed and recorded, and an AI
// tool is still served.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/mcp/control-socket.h"
#include "app/mcp/program-dictation.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mcp_testing::connect_to;
using mcp_testing::descriptor_peak;
using mcp_testing::read_line;

constexpr rlim_t kUsualLimit = 1024;

// Waves of `clients` connections, each of which writes a ping and is held
// for `hold`, one wave after another until the flood is dropped. A client
// that finds the program's backlog full is left out.
class Flood {
 public:
  Flood(const fs::path& socket, int clients, std::chrono::milliseconds hold)
      : thread_([this, address = mcp::unix_address(socket).value(), clients, hold] {
          while (!done_) {
            std::vector<int> wave;
            for (int i = 0; i < clients && !done_; ++i) {
              int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
              if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                continue;
              }
              (void)::send(fd, "{\"op\":\"ping\"}\n", 14, MSG_DONTWAIT | MSG_NOSIGNAL);
              wave.push_back(fd);
            }
            std::this_thread::sleep_for(hold);
            for (int fd : wave) ::close(fd);
            ++waves_;
          }
        }) {}
  ~Flood() {
    done_ = true;
    thread_.join();
  }
  int waves() const { return waves_; }

 private:
  std::atomic<bool> done_ = false;
  std::atomic<int> waves_ = 0;
  std::thread thread_;
};

class SocketFlood : public mcp_testing::ProgramWithDictation {
 protected:
  void SetUp() override {
    // This process holds the flood's clients.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < 4 * kUsualLimit) GTEST_SKIP() << "this process may open only " << own.rlim_cur << " descriptors";
    start_program([] {
      rlimit usual{kUsualLimit, kUsualLimit};
      ::setrlimit(RLIMIT_NOFILE, &usual);
    });
  }

  // How long a ping on a fresh connection takes to be answered.
  std::chrono::milliseconds ping() {
    const auto asked = std::chrono::steady_clock::now();
    int fd = connect_to(socket_);
    EXPECT_GE(fd, 0);
    mcp_testing::send_all(fd, "{\"op\":\"ping\"}\n");
    EXPECT_EQ(read_line(fd), "{\"ok\":\"pong\"}\n");
    ::close(fd);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  }
};

TEST_F(SocketFlood, WavesOfClientsLeaveDescriptorsForADictation) {
  auto peak = descriptor_peak(pid_);
  {
    // Held longer than a refused connection once stayed open.
    Flood flood(socket_, 3000, 3s);
    ASSERT_TRUE(ime::testing::eventually([&] { return flood.waves() >= 3; }, 120s));
    dictate("a");
    const int waves = flood.waves();
    ASSERT_TRUE(ime::testing::eventually([&] { return flood.waves() >= waves + 2; }, 120s));
    RecordProperty("waves", std::to_string(flood.waves()));
  }
  dictate("b");
  const auto most = static_cast<rlim_t>(peak.stop());
  RecordProperty("peak_descriptors", std::to_string(most));
  RecordProperty("first_ping_ms", std::to_string(ping().count()));
  EXPECT_LE(most, kUsualLimit * 3 / 4) << "the program's descriptors in reserve were taken";
}

TEST_F(SocketFlood, IdlePeersLeaveAPlaceForAnAiTool) {
  auto peak = descriptor_peak(pid_);
  const auto opened = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(connect_to(socket_));
  const auto asked = std::chrono::steady_clock::now();
  auto check = testing_support::run_captured({(testing_support::binary_dir() / "quorvane").string(), "mcp", "--check"},
                                             testing_support::current_environment());
  const auto served_after = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(check.status, 0) << check.err;
  RecordProperty("first_ping_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(served_after).count()));
  EXPECT_LT(served_after, mcp::kIdleLimit) << "served only once an idle peer timed out";
  dictate("a");
  // The idle peers are closed by the program.
  const auto deadline = opened + mcp::kIdleLimit + 60s;
  for (int fd : idle) {
    while (mcp_testing::read_line_by(fd, deadline)) {
    }
    ::close(fd);
  }
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "idle peers stay open";
  EXPECT_GE(std::chrono::steady_clock::now() - opened, mcp::kIdleLimit);
  RecordProperty("peak_descriptors", std::to_string(peak.stop()));
}

}  // namespace
