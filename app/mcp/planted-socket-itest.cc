// Another local user who makes the shared temporary folder's socket first
// (the user's program has no XDG_RUNTIME_DIR) gets nothing from the user's
// `quorvane mcp`: the check and a tool call refuse it and say why, and not a
// byte reaches it. Both users are uids without accounts: as root, two of its
// choosing; as any other user, two of its subordinate uids.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/mcp/bridge.h"
#include "app/mcp/test-support.h"

namespace {

using nlohmann::json;
using namespace mcp_testing;

// The user who runs `quorvane mcp`, and the other user who plants the socket.
struct Users {
  OtherUser user;
  OtherUser planter;
};

// As root, 4243 for the user: its program looks in /run/user/UID first, so no
// other test may give it a run directory (the check test gives one to 4242,
// beside this one in CTest). Else the caller's first two subordinate ids, each
// child in a user namespace; not the caller itself, whose session's run
// directory may hold its own running Quorvane.
std::optional<Users> pick_users() {
  if (::getuid() == 0) return Users{{4243, 4243}, {4244, 4244}};
  auto ids = subordinate_ids();
  if (!ids) return std::nullopt;
  return Users{{ids->uid, ids->gid, ids}, {ids->uid + 1, ids->gid + 1, ids}};
}

// Whether a child can become `user`: the kernel may refuse user namespaces.
bool can_become(const OtherUser& user) {
  BecomeUser become(user);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(become.in_child() ? 0 : 1);
  const bool mapped = become.mapped(child);
  int status = 0;
  ::waitpid(child, &status, 0);
  return mapped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PlantedSocket, AnotherUsersSocketIsRefusedAndSentNothing) {
  auto users = pick_users();
  if (!users || !can_become(users->planter)) {
    testing_support::skip(
        "needs root, or user namespaces and a subordinate uid range in /etc/subuid with newuidmap (package uidmap)");
  }
  const uid_t user = users->user.uid, other = users->planter.uid;
  const fs::path run_dir = fs::path("/run/user") / std::to_string(user);
  if (fs::exists(run_dir)) GTEST_SKIP() << run_dir << " exists: the program would look there first";
  TempDir tmp;  // the shared temporary folder
  ::chmod(tmp.path().c_str(), 01777);
  const fs::path socket = tmp / ("quorvane-" + std::to_string(user)) / "mcp.sock";
  StandInOfUser planted(socket, users->planter, 0777, 0777, "{\"ok\":\"whatever the other user says\"}\n");
  ASSERT_TRUE(planted.started());
  const std::vector<std::string> env = {"TMPDIR=" + tmp.path().string(), "PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  const std::string refusal =
      fmt::format("Refused to use {}: it is served by another user (uid {}).", socket.string(), other);

  {
    McpProcess check(env, {.address_space = std::nullopt, .user = users->user}, {"mcp", "--check"});
    check.close_input();
    EXPECT_EQ(check.read_line(), std::nullopt);
    EXPECT_EQ(check.wait(), 1);
    EXPECT_EQ(check.errors(), "quorvane mcp: " + refusal + "\n");
  }

  McpProcess mcp(env, {.address_space = std::nullopt, .user = users->user});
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
