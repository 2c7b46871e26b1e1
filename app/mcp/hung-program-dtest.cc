// `quorvane mcp` in front of the real program while the program hangs
// (stopped by a signal) for longer than a call may wait, then carries on: the
// calls end at their time limit with a bounded number of threads, and once
// the program runs again a dictation is typed and recorded and AI tools are
// answered again.
#include <signal.h>

#include <fmt/format.h>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "app/mcp/bridge.h"
#include "app/mcp/call-threads.h"
#include "app/mcp/program-dictation.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using mcp_testing::McpProcess;
using mcp_testing::SampledPeak;

std::string line(const json& message) { return message.dump() + "\n"; }

std::string get_state(int id) {
  return line({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "get_state"}}}});
}

// The state letter of the process: 'T' once a stop signal has taken hold.
char process_state(pid_t pid) {
  const auto state = testing_support::proc_field("State", std::to_string(pid));
  return state && !state->empty() ? state->front() : '?';
}

class HungProgram : public mcp_testing::ProgramWithDictation {
 protected:
  void SetUp() override { start_program(); }
  void TearDown() override {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    ProgramWithDictation::TearDown();
  }
};

TEST_F(HungProgram, CallsEndAtTheirLimitAndAllIsServedOnceItRunsAgain) {
  McpProcess mcp(testing_support::current_environment());
  ASSERT_TRUE(mcp.write(line({{"jsonrpc", "2.0"},
                              {"id", 0},
                              {"method", "initialize"},
                              {"params",
                               {{"protocolVersion", "2025-06-18"},
                                {"capabilities", json::object()},
                                {"clientInfo", {{"name", "hung"}, {"version", "1"}}}}}})));
  ASSERT_TRUE(mcp.read_line());
  const long idle_threads = mcp.status_kb("Threads");
  SampledPeak threads([&] { return mcp.status_kb("Threads"); });
  auto descriptors = mcp_testing::descriptor_peak(pid_);
  ASSERT_TRUE(mcp.write(get_state(1)));
  auto answer = mcp.read_line();
  ASSERT_TRUE(answer);
  ASSERT_EQ(json::parse(*answer)["result"]["isError"], false) << *answer;

  ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
  ASSERT_TRUE(ime::testing::eventually([&] { return process_state(pid_) == 'T'; }, 10s));
  std::string calls;
  for (int id = 2; id <= 501; ++id) calls += get_state(id);
  ASSERT_TRUE(mcp.write(calls));
  const std::string no_answer = fmt::format("{} within {} s", mcp::kNoAnswer, mcp::reply_limit(mcp::State{}).count());
  std::map<int, int> answers;
  while (answers.size() < 500) {
    auto got = mcp.read_line(120s);
    ASSERT_TRUE(got) << answers.size() << " answered: " << mcp.errors();
    json reply = json::parse(*got);
    ASSERT_EQ(reply["result"]["content"][0]["text"], no_answer) << *got;
    ASSERT_EQ(++answers[reply["id"].get<int>()], 1) << *got;
  }
  EXPECT_EQ(answers.begin()->first, 2);
  EXPECT_EQ(answers.rbegin()->first, 501);
  ASSERT_EQ(process_state(pid_), 'T') << "the program ran before the calls ended";

  ASSERT_EQ(::kill(pid_, SIGCONT), 0);
  dictate("a");
  ASSERT_TRUE(mcp.write(get_state(1000)));
  answer = mcp.read_line();
  ASSERT_TRUE(answer) << mcp.errors();
  EXPECT_EQ(json::parse(*answer)["result"]["isError"], false) << *answer;
  const long most = threads.stop();
  RecordProperty("mcp_threads_peak", std::to_string(most));
  RecordProperty("peak_descriptors", std::to_string(descriptors.stop()));
  EXPECT_LE(most, idle_threads + static_cast<long>(mcp::CallThreads::kMaxThreads));
  mcp.close_input();
  EXPECT_EQ(mcp.wait(), 0);
  EXPECT_EQ(mcp.errors(), "");
}

}  // namespace
