// Page replies under load in the real WebKitGTK: WebKit's allocator reports a
// bad free only many replies later, so the pages here ask hundreds of
// commands, several at once, answered from other threads with a record the
// size of the diagnostics report.
#include "app/shell/shell.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "app/context/assets-test-support.h"
#include "tests/support/desktop-session.h"
#include "tests/support/main-loop.h"

namespace {

using nlohmann::json;
using testing_support::pump_until;

constexpr int kLogLines = 200;

// Keeps `parallel` commands in flight until `total` were answered, checks each
// answer belongs to its own question, then reports the counts.
constexpr const char* kScript = R"JS(
const ipc = (cmd, args) => window.webkit.messageHandlers.quorvane.postMessage({cmd, args});
const {total, parallel, lines} = window.__LOAD__;
let sent = 0, good = 0, bad = 0;
const worker = async () => {
  while (sent < total) {
    const n = sent++;
    try {
      const r = await ipc('report', {n});
      if (r.ok && r.ok.n === n && r.ok.log.length === lines) good++; else bad++;
    } catch (e) { bad++; }
  }
};
Promise.all(Array.from({length: parallel}, worker)).then(() => ipc('done', {good, bad}));
)JS";

nlohmann::ordered_json report(int n) {
  nlohmann::ordered_json out = {{"n", n}, {"version", "0.1.9"}, {"ime", {{"engine", "quorvane"}, {"ok", true}}}};
  nlohmann::ordered_json log = nlohmann::ordered_json::array();
  for (int i = 0; i < kLogLines; ++i) {
    log.push_back("2026-12-16T13:00:00.000Z DEBUG quorvane_lib::shell: line " + std::to_string(i) + " of reply " +
                  std::to_string(n) + " \u00e9\u00e8 \U0001F600");
  }
  out["log"] = std::move(log);
  return out;
}

struct PageLoad {
  int total;
  int parallel;
};

shell::WindowOptions window_options(const std::string& label, PageLoad load) {
  shell::WindowOptions options;
  options.label = label;
  options.title = label;
  options.width = 300;
  options.height = 200;
  options.init_script = "window.__LOAD__ = " +
                        json{{"total", load.total}, {"parallel", load.parallel}, {"lines", kLogLines}}.dump() + ";";
  return options;
}

TEST(PageRepliesDesktopTest, HundredsOfRepliesInFlightWhileWindowsComeAndGo) {
  testing_support::shared_desktop();
  shell::Config config;
  config.app_id = "com.quorvane.test";
  config.content_security_policy = "default-src 'self'; connect-src 'none'";
  config.asset = assets::testing::table_assets({
      {"/index.html", "<!doctype html><html><head><script src=\"/app.js\"></script></head><body></body></html>"},
      {"/app.js", kScript},
  });
  config.script_hashes = [](std::string_view) { return std::vector<std::string>{}; };
  shell::Shell shell(config);
  ASSERT_TRUE(shell.open_display().ok());

  std::map<std::string, json> done;  // label -> counts
  std::map<std::string, int> asked;
  shell.set_command_handler([&](shell::Invocation call, shell::Reply reply) {
    if (call.command == "report") {
      ++asked[call.label];
      // Answered from another thread, like the task pool's commands.
      int n = call.args.value("n", -1);
      std::thread([reply, n] { reply(report(n)); }).detach();
    } else if (call.command == "done") {
      done[call.label] = call.args;
      reply(nlohmann::ordered_json(nullptr));
    } else {
      return false;
    }
    return true;
  });

  constexpr int kTotal = 800;
  ASSERT_TRUE(shell.open_window(window_options("settings", {kTotal, 8})).ok());
  // Beside it, windows that are closed while their replies are still on the
  // way: a reply to a page that is gone must be dropped safely.
  int churned = 0;
  ASSERT_TRUE(pump_until(
      [&] {
        // Done once the page has its answers and windows have gone with
        // replies in flight; a fast page may finish before the churn does.
        if (done.count("settings") && churned > 2) return true;
        std::string label = "churn-" + std::to_string(churned % 2);
        if (!shell.window(label)) {
          EXPECT_TRUE(shell.open_window(window_options(label, {100000, 8})).ok());
        } else if (asked[label] >= 20) {
          shell.close_window(label);
          asked[label] = 0;
          ++churned;
        }
        return false;
      },
      std::chrono::seconds(80)))
      << "the page answered " << asked["settings"] << " of " << kTotal;
  EXPECT_EQ(done["settings"]["good"], kTotal);
  EXPECT_EQ(done["settings"]["bad"], 0);
  EXPECT_GT(churned, 2) << "no window was closed with replies in flight";
}

}  // namespace
