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
#include "app/mcp/test-support.h"
#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mcp_testing::connect_to;
using mcp_testing::read_line;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

constexpr rlim_t kUsualLimit = 1024;

// Open descriptors of a process.
std::size_t descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// The most descriptors a process held while this lived, read every few ms.
class DescriptorPeak {
 public:
  explicit DescriptorPeak(pid_t pid) : thread_([this, pid] {
    while (!done_) {
      peak_ = std::max(peak_.load(), descriptors(pid));
      std::this_thread::sleep_for(2ms);
    }
  }) {}
  ~DescriptorPeak() { stop(); }
  std::size_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_ = false;
  std::atomic<std::size_t> peak_ = 0;
  std::thread thread_;
};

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

class SocketFlood : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(field_.ready());
    ASSERT_TRUE(field_.focus_window("a"));
    // This process holds the flood's clients.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < 4 * kUsualLimit) GTEST_SKIP() << "this process may open only " << own.rlim_cur << " descriptors";

    testing_support::write_settings(dir_, R"({"onboarding_done": true, "mcp_enabled": true})");
    // The silence after the words keeps the dictation going until the stop.
    const fs::path words = testing_support::write_words(dir_, {"hello", "world"}, 60.0);
    pid_ = program_.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=info"}, [] {
      rlimit usual{kUsualLimit, kUsualLimit};
      ::setrlimit(RLIMIT_NOFILE, &usual);
    });
    ASSERT_TRUE(program_.ready_to_type()) << program_.log();
    ASSERT_TRUE(program_.wait_for_log("mcp: AI tools can use Quorvane (")) << program_.log();
    const std::string log = program_.log();
    const std::size_t at = log.find("mcp: AI tools can use Quorvane (") + 32;
    socket_ = log.substr(at, log.find(')', at) - at);
    ASSERT_TRUE(field_.focus_window("a"));
  }

  // Toggles a dictation on into `field`, waits until its words are heard, and
  // stops it: the words must be typed into the field and recorded. (The log
  // is no guide: a second launch empties it once it is past 1 MiB, as a
  // flood's requests make it.)
  void dictate(const std::string& field) {
    ASSERT_TRUE(field_.focus(field));
    const std::size_t recorded = records();
    EXPECT_EQ(program_.run({"toggle"}), 0);
    ASSERT_TRUE(ime::testing::eventually(
        [&] { return (field_.text(field) + field_.preedit(field)).find("world") != std::string::npos; }, 60s))
        << "typed: " << field_.text(field) << "\n" << program_.errors(pid_);
    EXPECT_EQ(program_.run({"stop"}), 0);
    EXPECT_TRUE(field_.wait_for_text(field, "Hello world", 30s)) << "typed: " << field_.text(field);
    EXPECT_TRUE(ime::testing::eventually([&] { return records() == recorded + 1; }, 30s)) << program_.history();
  }
  std::size_t records() const {
    const std::string history = program_.history();
    std::size_t n = 0;
    for (std::size_t at = history.find("\"text\":\"Hello world\""); at != std::string::npos;
         at = history.find("\"text\":\"Hello world\"", at + 1)) {
      ++n;
    }
    return n;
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

  void TearDown() override {
    if (pid_ <= 0) return;
    const long peak_kb = testing_support::proc_number("VmHWM", std::to_string(pid_)).value_or(-1);
    RecordProperty("peak_memory_kb", std::to_string(peak_kb));
    // Standard error has every line of the log, which a second launch may have emptied.
    EXPECT_EQ(program_.errors(pid_).find("Too many open files"), std::string::npos);
    EXPECT_EQ(program_.run({"quit"}), 0);
    EXPECT_EQ(program_.wait(pid_, 20s), 0) << program_.log();
  }

  ime::testing::Desktop desktop_;
  ime::testing::TestApp field_{{"a:0", "b:0"}};
  TempDir dir_;
  QuorvaneProgram program_{dir_};
  pid_t pid_ = -1;
  fs::path socket_;
};

TEST_F(SocketFlood, WavesOfClientsLeaveDescriptorsForADictation) {
  DescriptorPeak peak(pid_);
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
  const std::size_t most = peak.stop();
  RecordProperty("peak_descriptors", std::to_string(most));
  RecordProperty("first_ping_ms", std::to_string(ping().count()));
  EXPECT_LE(most, kUsualLimit * 3 / 4) << "the program's descriptors in reserve were taken";
}

TEST_F(SocketFlood, IdlePeersLeaveAPlaceForAnAiTool) {
  DescriptorPeak peak(pid_);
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
