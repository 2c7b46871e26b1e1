// The reference MCP client (tests/mcp-sdk/program.test.mjs) against the real
// program on the private desktop: a dictation first, so the history has an
// entry to find, then status, history search and a file transcription
// through `quorvane mcp`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

TEST(McpSdkProgramTest, TheReferenceClientReadsTheRunningProgram) {
  testing_support::require_program(testing_support::node_program().string());
  fs::path script = testing_support::source_dir() / "tests/mcp-sdk/program.test.mjs";
  // The SDK is looked for before the desktop and the program are started, so a machine without it
  // does not pay for them.
  if (!fs::exists(testing_support::source_dir() / "tests/mcp-sdk/node_modules/@modelcontextprotocol/sdk")) {
    testing_support::skip("the MCP SDK is not installed (scripts/install-test-npm.sh)");
  }
  testing_support::shared_desktop();
  TempDir dir;
  fs::path wav = testing_support::prepare_dictation(dir, {"hello", "world"});
  // Written before the start, so the program finds the settings in place when it comes up.
  testing_support::write_file(dir / "config/quorvane/settings.json", R"({"onboarding_done": true, "mcp_enabled": true})");

  QuorvaneProgram program(dir);
  // The same recording feeds the dictation here and the file transcription later.
  pid_t first = program.start({}, {"QUORVANE_TEST_AUDIO=" + wav.string()});
  ASSERT_TRUE(program.wait_for_log("speech model parakeet-tdt-0.6b-v2-int8 loaded")) << program.log();
  ASSERT_EQ(program.run({"toggle"}), 0);
  // Stopping before the last word is heard could cut the dictation short.
  ASSERT_TRUE(program.wait_until_heard("world")) << program.log();
  ASSERT_EQ(program.run({"stop"}), 0);
  // The history entry may appear some time after the stop command returns, and the client's search
  // needs it.
  ASSERT_TRUE(testing_support::eventually([&] { return !program.history().empty(); }, 30s)) << program.log();

  std::vector<std::string> env = testing_support::current_environment();
  // The script learns the program's path and the recording from these two variables.
  env.push_back("QUORVANE_PROGRAM=" + (testing_support::binary_dir() / "quorvane").string());
  env.push_back("QUORVANE_TEST_WAV=" + wav.string());
  auto node = testing_support::run_captured({testing_support::node_program().string(), "--test-reporter=tap", script.string()}, env);
  // A non-fatal check, so the program is still told to quit when the client fails.
  EXPECT_EQ(node.status, 0) << node.out << node.err << "\n" << program.log();

  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 15s), 0) << program.log();
}

}  // namespace
