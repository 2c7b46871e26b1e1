// The built `quorvane mcp` under an AI tool's load: a long session's memory,
// calls written all at once, messages nested deep, overlong lines, and calls
// to a program that never answers. No program runs, so every call answers at once
// with the not-running text, unless a stand-in holds it.
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/mcp/bridge.h"
#include "app/mcp/call-threads.h"
#include "app/mcp/test-support.h"

namespace {

using nlohmann::json;
using namespace mcp_testing;
using namespace std::chrono_literals;

std::string line(const json& message) { return message.dump() + "\n"; }

std::string initialize() {
  return line({{"jsonrpc", "2.0"},
               {"id", 0},
               {"method", "initialize"},
               {"params",
                {{"protocolVersion", "2025-06-18"},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "load"}, {"version", "1"}}}}}});
}

std::string get_state(int id) {
  return line({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "get_state"}}}});
}

class McpLoad : public testing::Test {
 protected:
  std::vector<std::string> environment() const {
    return {"XDG_RUNTIME_DIR=" + dir_.path().string(), "PATH=/usr/bin:/bin"};
  }
  // The next answer as JSON; null when none came.
  static json next(McpProcess& mcp) {
    auto got = mcp.read_line();
    return got ? json::parse(*got) : json();
  }

  TempDir dir_;
};

TEST_F(McpLoad, TenThousandCallsKeepTheMemoryOfTheFirstThousand) {
  McpProcess mcp(environment());
  ASSERT_TRUE(mcp.write(initialize()));
  ASSERT_EQ(next(mcp)["id"], 0);
  // Waves of 100 calls written at once, each wave read back before the next.
  int id = 0;
  auto wave = [&] {
    std::string calls;
    for (int i = 0; i < 100; ++i) calls += get_state(++id);
    if (!mcp.write(calls)) return false;
    for (int i = 0; i < 100; ++i) {
      json answer = next(mcp);
      if (answer.is_null() || answer["result"]["content"][0]["text"] != mcp::kNotRunning) return false;
    }
    return true;
  };
  // A call's thread ends a little after its answer, and holds its stack until
  // then: the memory is read once only an idle session's threads are left.
  const long idle_threads = mcp.status_kb("Threads");
  const auto settled = [&] {
    return testing_support::eventually([&] { return mcp.status_kb("Threads") <= idle_threads; }, 60s);
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(wave()) << "after " << id << " calls: " << mcp.errors();
  ASSERT_TRUE(settled()) << mcp.status_kb("Threads") << " threads, " << idle_threads << " before the calls";
  const long size = mcp.status_kb("VmSize");
  const long maps = mcp.mappings();
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(wave()) << "after " << id << " calls: " << mcp.errors();
  ASSERT_TRUE(settled()) << mcp.status_kb("Threads") << " threads, " << idle_threads << " before the calls";
  const long grown_kb = mcp.status_kb("VmSize") - size;
  const long new_maps = mcp.mappings() - maps;
  RecordProperty("vmsize_growth_kb", std::to_string(grown_kb));
  RecordProperty("mapping_growth", std::to_string(new_maps));
  EXPECT_LT(grown_kb, 64 * 1024) << "VmSize after 1000 calls " << size << " kB";
  EXPECT_LT(new_maps, 64) << "mappings after 1000 calls " << maps;
  mcp.close_input();
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(mcp.errors(), "");
}

TEST_F(McpLoad, CallsWrittenAtOnceAreEachAnsweredOnceAndWhole) {
  // 200 calls with main-thread answers among them (20 pings, lines that are
  // no JSON), then the end of input; 20 rounds.
  for (int round = 0; round < 20; ++round) {
    std::string input = initialize();
    int broken = 0;
    for (int id = 1; id <= 200; ++id) {
      if (id % 10 == 0) {
        input += line({{"jsonrpc", "2.0"}, {"id", 1000 + id}, {"method", "ping"}});
      } else if (id % 25 == 0) {
        input += "not json\n";
        ++broken;
      }
      input += get_state(id);
    }
    McpProcess mcp(environment());
    std::thread writer([&] {
      mcp.write(input);
      mcp.close_input();
    });
    std::map<int, int> answers;
    int parse_errors = 0;
    while (auto got = mcp.read_line()) {
      json answer = json::parse(*got, nullptr, false);
      ASSERT_FALSE(answer.is_discarded()) << "round " << round << ": a cut answer: " << *got;
      if (answer["id"].is_null()) {
        ++parse_errors;
      } else {
        ++answers[answer["id"].get<int>()];
      }
    }
    writer.join();
    EXPECT_EQ(mcp.wait(), 0) << "round " << round;
    EXPECT_EQ(mcp.errors(), "") << "round " << round;
    EXPECT_EQ(parse_errors, broken) << "round " << round;
    ASSERT_EQ(answers.size(), 221u) << "round " << round;  // with initialize and 20 pings
    for (const auto& [id, count] : answers) ASSERT_EQ(count, 1) << "round " << round << ", id " << id;
  }
}

TEST_F(McpLoad, DeepNestingIsAnsweredWithAnErrorAndServingGoesOn) {
  auto nested = [](std::size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  McpProcess mcp(environment());
  std::string input = initialize();
  input += R"({"jsonrpc":"2.0","method":"ping","id":)" + nested(200000, "1") + "}\n";
  input += R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_logs","arguments":{"filter":)" +
           nested(30000, "") + "}}}\n";
  input += R"({"jsonrpc":)" + nested(100000, "") + R"(,"id":3,"method":"ping"})" "\n";
  input += nested(100000, "") + "\n";
  input += line({{"jsonrpc", "2.0"}, {"id", 4}, {"method", "ping"}});
  ASSERT_TRUE(mcp.write(input));
  mcp.close_input();
  std::vector<json> answers;
  while (auto got = mcp.read_line()) answers.push_back(json::parse(*got));
  EXPECT_EQ(mcp.wait(), 0) << mcp.errors();
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[1], (json{{"jsonrpc", "2.0"}, {"id", nullptr},
                              {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}));
  EXPECT_EQ(answers[2], (json{{"jsonrpc", "2.0"}, {"id", 2},
                              {"error", {{"code", -32602},
                                         {"message", "failed to deserialize parameters: recursion limit exceeded"}}}}));
  EXPECT_EQ(answers[3]["id"], 3);
  EXPECT_EQ(answers[3]["error"]["code"], -32600);
  EXPECT_EQ(answers[4]["id"], nullptr);
  EXPECT_EQ(answers[4]["error"]["code"], -32600);
  EXPECT_EQ(answers[5], (json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", json::object()}}));
}

TEST_F(McpLoad, AnOverlongLineIsRefusedWithoutBeingKept) {
  McpProcess mcp(environment());
  ASSERT_TRUE(mcp.write(initialize()));
  ASSERT_EQ(next(mcp)["id"], 0);
  const long peak = mcp.status_kb("VmHWM");
  // 64 MiB in one line, written in pieces.
  const std::string piece(1 << 20, 'x');
  ASSERT_TRUE(mcp.write(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")"));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(mcp.write(piece));
  ASSERT_TRUE(mcp.write("\"}}\n" + line({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}})));
  json refused = next(mcp);
  EXPECT_EQ(refused["id"], nullptr);
  EXPECT_EQ(refused["error"]["code"], -32600);
  EXPECT_EQ(refused["error"]["message"], "Invalid Request: a line longer than 1048576 bytes");
  EXPECT_EQ(next(mcp)["id"], 2);
  const long grown_kb = mcp.status_kb("VmHWM") - peak;
  RecordProperty("peak_rss_growth_kb", std::to_string(grown_kb));
  EXPECT_LT(grown_kb, 16 * 1024);
  mcp.close_input();
  EXPECT_EQ(mcp.wait(), 0);
}

// Holds every connection's request until released, then answers it.
class HoldingStandIn {
 public:
  explicit HoldingStandIn(const fs::path& socket) {
    fs::create_directories(socket.parent_path());
    fs::permissions(socket.parent_path(), fs::perms::owner_all);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = mcp::unix_address(socket).value();
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, SOMAXCONN), 0);
    accepter_ = std::thread([this] {
      for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(mutex_);
        held_.push_back(client);
      }
    });
  }
  ~HoldingStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
    release();
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  void release() {
    std::lock_guard lock(mutex_);
    for (int client : held_) {
      mcp::send_all(client, "{\"ok\":\"released\"}\n");
      ::close(client);
    }
    held_.clear();
  }

 private:
  int fd_;
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<int> held_;
};

// A program that takes every connection and never answers: at most
// kMaxThreads calls run, the others wait in line, and every call is answered
// with the no-answer text once its time, counted from when it was asked, is
// up. Other requests are answered meanwhile.
TEST_F(McpLoad, CallsToAProgramThatNeverAnswersEndAtTheirTimeLimit) {
  HoldingStandIn app(dir_ / "quorvane/mcp.sock");
  McpProcess mcp(environment());
  ASSERT_TRUE(mcp.write(initialize()));
  ASSERT_EQ(next(mcp)["id"], 0);
  const long idle_threads = mcp.status_kb("Threads");
  std::string input;
  for (int id = 1; id <= 500; ++id) input += get_state(id);
  input += line({{"jsonrpc", "2.0"}, {"id", 1000}, {"method", "ping"}});
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(mcp.write(input));
  long threads = 0;
  std::map<int, json> answers;
  while (answers.size() < 501) {
    threads = std::max(threads, mcp.status_kb("Threads"));
    auto got = mcp.read_line(120s);
    ASSERT_TRUE(got) << answers.size() << " answered: " << mcp.errors();
    json answer = json::parse(*got);
    const int id = answer["id"].get<int>();
    ASSERT_FALSE(answers.contains(id)) << *got;
    if (id == 1000) {
      EXPECT_TRUE(answers.empty()) << "the ping waited for the calls";
    }
    answers[id] = answer;
  }
  const auto took = std::chrono::steady_clock::now() - asked;
  RecordProperty("threads_peak", std::to_string(threads));
  RecordProperty("all_answered_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const auto limit = mcp::reply_limit(mcp::State{});
  EXPECT_GE(took, limit);
  EXPECT_LT(took, 2 * limit) << "the calls in line waited for a thread beyond their time";
  EXPECT_LE(threads, idle_threads + static_cast<long>(mcp::CallThreads::kMaxThreads));
  // A call in line connects only with time left: the moment it was read after
  // the first ones, which a loaded machine stretches so that a dozen connect
  // (28 in all seen at load 28). Most of the calls in line, whose time was up,
  // never do.
  constexpr std::size_t kRunning = mcp::CallThreads::kMaxThreads, kInLine = 500 - kRunning;
  EXPECT_LE(app.held(), kRunning + kInLine / 2) << "the calls whose time was up in line connected all the same";
  for (int id = 1; id <= 500; ++id) {
    const json& result = answers[id]["result"];
    EXPECT_EQ(result["isError"], true) << answers[id];
    EXPECT_EQ(result["content"][0]["text"], fmt::format("Quorvane did not answer within {} s", limit.count()))
        << answers[id];
  }
  mcp.close_input();
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(mcp.errors(), "");
}

}  // namespace
