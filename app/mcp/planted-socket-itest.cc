// Another local user who makes the shared temporary folder's socket first
// (the user's program has no XDG_RUNTIME_DIR) gets nothing from the user's
// `quorvane mcp`: the check and a tool call refuse it and say why, and not a
// byte reaches it. Needs root, to run as two other uids (no account is
// needed for either).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/mcp/bridge.h"
#include "app/mcp/test-support.h"

namespace {

using nlohmann::json;
using namespace mcp_testing;

// The user who runs `quorvane mcp`; no account is needed to run as it. Its
// program looks in /run/user/UID first, so no other test may give this uid a
// run directory (the check test gives one to 4242, beside this one in CTest).
constexpr uid_t kUser = 4243;
// The other user, who plants the socket.
constexpr uid_t kOther = 4244;

TEST(PlantedSocket, AnotherUsersSocketIsRefusedAndSentNothing) {
  const fs::path run_dir = fs::path("/run/user") / std::to_string(kUser);
  if (::getuid() != 0) testing_support::skip("running as uids 4243 and 4244 needs root");
  if (fs::exists(run_dir)) GTEST_SKIP() << run_dir << " exists: the program would look there first";
  TempDir tmp;  // the shared temporary folder
  ::chmod(tmp.path().c_str(), 01777);
  const fs::path socket = tmp / ("quorvane-" + std::to_string(kUser)) / "mcp.sock";
  StandInOfUser planted(socket, kOther, kOther, 0777, 0777, "{\"ok\":\"whatever the other user says\"}\n");
  ASSERT_TRUE(planted.started());
  const std::vector<std::string> env = {"TMPDIR=" + tmp.path().string(), "PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  const std::string refusal =
      fmt::format("Refused to use {}: it is served by another user (uid {}).", socket.string(), kOther);

  std::vector<std::string> words = {"/usr/bin/setpriv", fmt::format("--reuid={}", kUser),
                                    fmt::format("--regid={}", kUser), "--clear-groups",
                                    mcp_program(), "mcp", "--check"};
  auto checked = testing_support::run_captured(words, env);
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.out, "");
  EXPECT_EQ(checked.err, "quorvane mcp: " + refusal + "\n");

  McpProcess mcp(env, {.address_space = std::nullopt, .uid = kUser});
  json feedback = {{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"method", "tools/call"},
                   {"params",
                    {{"name", "send_feedback"},
                     {"arguments", {{"message", "my private words"}, {"email", "me@example.com"}}}}}};
  ASSERT_TRUE(mcp.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n" +
                        feedback.dump() + "\n"));
  mcp.close_input();
  std::vector<json> answers;
  while (auto got = mcp.read_line()) answers.push_back(json::parse(*got));
  EXPECT_EQ(mcp.wait(), 0);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1]["result"]["isError"], true);
  EXPECT_EQ(answers[1]["result"]["content"], (json{{{"type", "text"}, {"text", refusal}}}));
  EXPECT_EQ(mcp.errors(), "quorvane mcp: " + refusal + "\n");

  EXPECT_EQ(planted.received(), "");
}

}  // namespace
