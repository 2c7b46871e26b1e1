/*
 * Checks the shell from both ends: plain calls to its helper functions, and real WebKitGTK pages
 * that report back over the bridge. In the page tests the script posts "report" commands, the
 * command handler files them in local containers, and the test pumps the main loop until the
 * report it waits for is there. The test body runs on the main thread, so pages, handlers and
 * timers advance while it pumps; other threads are used where a reply, a second launch or a
 * blocking call has to come from elsewhere. The last test opens no window and covers main-thread
 * posting and the handover between launches.
 */
#include "app/shell/shell.h"
#include "app/shell/single-instance.h"

#include <glib.h>
#include <gmock/gmock.h>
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
using testing::HasSubstr;

// There is no script-src here, so scripts fall under default-src until served_policy adds one. The
// connect-src 'none' is what makes the page's fetch fail.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src 'none'";

// The page reports everything it sees through the bridge as "report" commands.
constexpr const char* kScript = R"JS(
const ipc = (cmd, args) => window.webkit.messageHandlers.quorvane.postMessage({cmd, args: args || {}})
  .then(r => { if ('err' in r) throw r.err; return r.ok; });
const label = window.__QUORVANE_WINDOW__.label;
const report = (what, extra) => ipc('report', Object.assign({what, label}, extra));
window.__quorvaneEvent = (name, payload) => report('event ' + name, {name, payload: JSON.parse(payload)});
(async () => {
  report('echo', {value: await ipc('echo', {x: 1})});
  try { await ipc('missing'); } catch (e) { report('missing', {error: e}); }
  try { report('version', {value: await ipc('plugin:app|version')}); }
  catch (e) { report('version', {error: e}); }
  const inline = document.createElement('script');
  inline.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(inline);
  // Only the settings page listens to the history.
  const listen = (event, id) => ipc('plugin:event|listen', {event, id}).catch(() => {});
  await listen('quorvane://state', 1);
  if (label === 'settings') await listen('quorvane://history', 2);
  let fetched = false;
  try { await fetch('https://example.invalid/'); fetched = true; } catch (e) {}
  report('ready', {inlineRan: !!window.__inlineRan, fetched});
})();
)JS";

using testing_support::pump_until;

// Covers the three cases of served_policy: no script-src yet, one already there, and no hashes at
// all.
TEST(ShellTest, PolicyGainsScriptSourceWithTheHashes) {
  // Once a policy has a script-src, default-src no longer governs scripts, so the added directive
  // must name 'self' again or the page's own /app.js would be refused.
  EXPECT_EQ(shell::served_policy(kPolicy, {"'sha256-abc'"}),
            std::string(kPolicy) + "; script-src 'self' 'sha256-abc'");
  // An existing script-src is extended in place, because a browser ignores a second directive of
  // the same name. What follows it must stay as it was.
  EXPECT_EQ(shell::served_policy("script-src 'self' x; img-src data:", {"'h'"}),
            "script-src 'self' x 'h'; img-src data:");
  // Without hashes the policy comes back unchanged, with no empty script-src added.
  EXPECT_EQ(shell::served_policy(kPolicy, {}), kPolicy);
}

// The cases run from an exact match, to a folder's own index.html, to the root page for paths that
// name no file.
TEST(ShellTest, AssetLookupFallsBackToThePage) {
  shell::Config config;
  std::map<std::string, std::string> files = {{"/index.html", "page"}, {"/assets/a.js", "js"}, {"/docs/index.html", "d"}};
  // The lookup refers to the map itself, so erasing an entry further down changes what find_asset
  // sees without a new config.
  config.asset = [&](std::string_view path) -> std::optional<std::string> {
    auto found = files.find(std::string(path));
    if (found == files.end()) return std::nullopt;
    return found->second;
  };
  // Two cases are easy to miss: /docs finds /docs/index.html before the root page, and
  // /ASSETS/a.js gets the root page because paths are compared with their case.
  struct Case {
    const char* request;
    const char* path;
  } cases[] = {{"/", "/index.html"},         {"/index.html", "/index.html"}, {"/settings", "/index.html"},
               {"/assets/a.js", "/assets/a.js"}, {"/ASSETS/a.js", "/index.html"}, {"/docs", "/docs/index.html"}};
  for (const Case& c : cases) {
    auto file = shell::find_asset(config, c.request);
    ASSERT_TRUE(file) << c.request;
    EXPECT_EQ(file->path, c.path) << c.request;
  }
  // With the root page gone the last fallback has nothing to give, so an unknown path ends in no
  // file.
  files.erase("/index.html");
  EXPECT_FALSE(shell::find_asset(config, "/nothing"));
  EXPECT_EQ(shell::mime_type("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(shell::mime_type("/a.woff2"), "font/woff2");
}

// Opens three pages with the same script under different labels, so that differences in their
// reports come from the label alone.
TEST(ShellDesktopTest, BridgeEventsPolicyAndPermissions) {
  testing_support::shared_desktop();
  shell::Config config;
  config.app_id = "com.quorvane.test";
  config.version = "0.1.9";
  config.content_security_policy = kPolicy;
  config.asset = assets::testing::table_assets({
      {"/index.html", "<!doctype html><html><head><script src=\"/app.js\"></script></head><body></body></html>"},
      {"/app.js", kScript},
  });
  // The hash belongs to the text of kScript. The inline script the page adds has another text, so
  // it stays blocked although the policy now carries a hash.
  config.script_hashes = [&](std::string_view) { return std::vector<std::string>{assets::testing::sha256_source(kScript)}; };
  // The intruder label is left out, so its version question and its listen calls are both refused;
  // its script catches the errors and still gets to "ready".
  config.allow_shell_command = [](std::string_view command, std::string_view label) {
    bool known_window = label == "settings" || label == "overlay";
    return known_window && (command == "plugin:app|version" || command == "plugin:event|listen");
  };
  shell::Shell shell(config);
  ASSERT_TRUE(shell.open_display().ok());

  std::map<std::string, std::map<std::string, json>> reports;  // label -> what -> report
  shell.set_command_handler([&](shell::Invocation call, shell::Reply reply) {
    if (call.command == "echo") {
      // Replies may come from another thread.
      std::thread([reply, args = call.args] { reply(nlohmann::ordered_json(args)); }).detach();
    } else if (call.command == "report") {
      // A later report of the same kind from the same page replaces the earlier one, so this map
      // suits questions of whether and what, not of how often.
      reports[call.label][call.args.value("what", "")] = call.args;
      reply(nlohmann::ordered_json(nullptr));
    } else {
      // No reply is sent on this path: the false return makes the shell answer, with the text
      // checked below as "Command missing not found".
      return false;  // the shell refuses it
    }
    return true;
  });

  auto options = [](const char* label) {
    shell::WindowOptions options;
    options.label = label;
    options.title = label;
    options.width = 300;
    options.height = 200;
    return options;
  };
  for (const char* label : {"settings", "overlay", "intruder"}) ASSERT_TRUE(shell.open_window(options(label)).ok());
  // A label that is already open gives back its window, so the count stays at three instead of
  // rising to four.
  auto window = shell.open_window(options("settings"));
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(shell.labels().size(), 3u);

  // Waiting for "ready" is enough for the other reports too: the page posts it last, after it has
  // awaited its listen calls, so the listeners are also registered before the first emit.
  ASSERT_TRUE(pump_until([&] {
    return reports["settings"].count("ready") && reports["overlay"].count("ready") && reports["intruder"].count("ready");
  })) << "pages did not load";

  for (const char* label : {"settings", "overlay"}) {
    auto& seen = reports[label];
    EXPECT_EQ(seen["echo"]["value"], (json{{"x", 1}})) << label;
    EXPECT_EQ(seen["missing"]["error"], "Command missing not found") << label;
    EXPECT_EQ(seen["version"]["value"], "0.1.9") << label;
    EXPECT_EQ(seen["ready"]["inlineRan"], false) << "inline script ran in " << label;
    EXPECT_EQ(seen["ready"]["fetched"], false) << "fetch allowed in " << label;
  }
  EXPECT_THAT(reports["intruder"]["version"]["error"].get<std::string>(), HasSubstr("not allowed"));

  // Events go only to the pages that listen to them, in the order sent: once
  // the state (sent second) is there, the history is there where it goes.
  shell.emit("quorvane://history", nlohmann::ordered_json::array({{{"id", "1"}}}));
  shell.emit("quorvane://state", nlohmann::ordered_json{{"phase", "listening"}});
  ASSERT_TRUE(pump_until([&] {
    return reports["settings"].count("event quorvane://state") && reports["overlay"].count("event quorvane://state");
  }));
  EXPECT_EQ(reports["settings"]["event quorvane://history"]["payload"][0]["id"], "1");
  EXPECT_EQ(reports["overlay"]["event quorvane://state"]["payload"]["phase"], "listening");
  EXPECT_FALSE(reports["overlay"].count("event quorvane://history")) << "the pill does not show the history";
  EXPECT_FALSE(reports["intruder"].count("event quorvane://state")) << "a page that may not listen";

  // Destroying a window runs its destroy handler before close_window returns, which is why the
  // checks below need no pumping.
  std::vector<std::string> destroyed;
  shell.set_window_destroyed_handler([&](const std::string& label) { destroyed.push_back(label); });
  shell.close_window("intruder");
  EXPECT_EQ(shell.window("intruder"), nullptr);
  EXPECT_EQ(shell.labels().size(), 2u);
  EXPECT_EQ(destroyed, std::vector<std::string>{"intruder"});
}

// A page that reports each call of the two event functions, in order.
constexpr const char* kCallsScript = R"JS(
const ipc = (cmd, args) => window.webkit.messageHandlers.quorvane.postMessage({cmd, args: args || {}});
const report = (what, extra) => ipc('report', Object.assign({what}, extra));
window.__quorvaneEvent = (name, payload) => report('one', {name, payload: JSON.parse(payload)});
window.__quorvaneEvents = (name, batch) => report('batch', {name, batch: JSON.parse(batch)});
(async () => {
  await ipc('plugin:event|listen', {event: 'quorvane://level', id: 1});
  await ipc('plugin:event|listen', {event: 'quorvane://state', id: 2});
  report('ready');
})();
)JS";

// Follows one gathered event name and one plain one through the same page, and tells them apart by
// which page function was called.
TEST(ShellDesktopTest, GatheredEventsComeSeveralToACallAtTheirSpacing) {
  testing_support::shared_desktop();
  shell::Config config;
  config.app_id = "com.quorvane.test";
  config.content_security_policy = kPolicy;
  config.asset = assets::testing::table_assets({
      {"/index.html", "<!doctype html><html><head><script src=\"/app.js\"></script></head><body></body></html>"},
      {"/app.js", kCallsScript},
  });
  config.script_hashes = [](std::string_view) {
    return std::vector<std::string>{assets::testing::sha256_source(kCallsScript)};
  };
  config.allow_shell_command = [](std::string_view command, std::string_view) { return command == "plugin:event|listen"; };
  // Levels are held and sent as a batch. The state event is not listed here, so it goes out by
  // itself.
  config.gathered_events = {"quorvane://level"};
  shell::Shell shell(config);
  ASSERT_TRUE(shell.open_display().ok());
  std::vector<json> calls;
  shell.set_command_handler([&](shell::Invocation call, shell::Reply reply) {
    if (call.command != "report") return false;
    calls.push_back(call.args);
    reply(nlohmann::ordered_json(nullptr));
    return true;
  });
  shell::WindowOptions options;
  options.label = "overlay";
  options.width = 300;
  options.height = 100;
  ASSERT_TRUE(shell.open_window(options).ok());
  ASSERT_TRUE(pump_until([&] { return !calls.empty(); })) << "the page did not load";
  // The page reports "ready" after both listen calls were answered, so no event sent from here on
  // can miss it.
  ASSERT_EQ(calls.back()["what"], "ready");

  // Sent 30 ms apart before the loop runs again: all within one gathering.
  constexpr int kLevels = 6;
  // The sleeps block the main thread, so the gathering timer cannot fire between two levels. The
  // spacing survives because emit notes the time when it is called, not when the event is
  // delivered.
  for (int i = 0; i < kLevels; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    shell.emit("quorvane://level", nlohmann::ordered_json{{"level", i / 10.0}});
  }
  shell.emit("quorvane://state", nlohmann::ordered_json{{"phase", "listening"}});
  // The state was sent last but overtakes the levels, which wait for their timer, so the batch is
  // the final call and its arrival means both have been reported.
  ASSERT_TRUE(pump_until([&] { return calls.back()["what"] == "batch"; }));

  std::vector<json> batches, singles;
  for (const json& call : calls) {
    if (call["what"] == "batch") batches.push_back(call);
    if (call["what"] == "one") singles.push_back(call);
  }
  ASSERT_EQ(batches.size(), 1u) << "one call for the gathered levels";
  EXPECT_EQ(batches[0]["name"], "quorvane://level");
  const json& batch = batches[0]["batch"];
  // An entry is a pair of milliseconds since the first event and the payload, roughly
  // [[0,{"level":0.0}],[30,{"level":0.1}],...].
  ASSERT_EQ(batch.size(), static_cast<std::size_t>(kLevels));
  for (int i = 0; i < kLevels; ++i) {
    EXPECT_DOUBLE_EQ(batch[i][1]["level"].get<double>(), i / 10.0) << "in the order sent";
    // Offsets are cut to whole milliseconds, yet two sends at least 30 ms apart cannot show less:
    // 30.4 and 60.9 become 30 and 60.
    if (i > 0) EXPECT_GE(batch[i][0].get<int>() - batch[i - 1][0].get<int>(), 30) << "the spacing they were sent with";
  }
  EXPECT_EQ(batch[0][0], 0);
  ASSERT_EQ(singles.size(), 1u) << "other events are not held";
  EXPECT_EQ(singles[0]["name"], "quorvane://state");
}

// Needs no display and opens no window; what it needs is the thread mark that the Shell
// constructor sets and a main loop to pump.
TEST(ShellDesktopTest, MainThreadPostingAndSingleInstance) {
  testing_support::shared_desktop();
  shell::Config config;
  config.app_id = "com.quorvane.test";
  config.asset = [](std::string_view) { return std::nullopt; };
  shell::Shell shell(config);

  shell::SingleInstance guard;
  ASSERT_TRUE(guard.claim(config.app_id, {"quorvane"}));
  // Holds because the shell was constructed on this thread.
  EXPECT_TRUE(shell::on_main_thread());

  // Second launches find the name taken and hand their words over; those that
  // come before the application takes them wait, in order. Each gets the line
  // the application answers it with, or an empty one.
  auto second_launch = [](const char* words, std::string* answer = nullptr) {
    // The words are GVariant text, an array of strings, inside double quotes for sh; /tmp is the
    // working directory handed over with them.
    std::string command = std::string("gdbus call --session --dest com.quorvane.test --object-path "
                                      "/com/quorvane/SingleInstance --method com.quorvane.SingleInstance.Activate \"") +
                          words + "\" /tmp";
    // gdbus blocks until it is answered, so it runs on a thread of its own while the main thread
    // pumps.
    return std::thread([command, answer] {
      const testing_support::Captured call =
          testing_support::run_captured({"sh", "-c", command}, testing_support::current_environment());
      EXPECT_EQ(call.status, 0) << command << "\n" << call.err;
      if (answer) *answer = call.out;
    });
  };
  std::atomic<bool> answered{false};
  std::string early_answer;
  std::thread early = second_launch("['quorvane', 'toggle']", &early_answer);
  // Joining on the main thread would stop the loop. A second thread joins instead and raises the
  // flag the pump watches, and its own join then makes early_answer ready to read.
  std::thread waiter([&] {
    early.join();
    answered = true;
  });
  ASSERT_TRUE(pump_until([&] { return answered.load(); }, std::chrono::seconds(20)));
  waiter.join();
  EXPECT_EQ(early_answer, "('',)\n");
  std::vector<std::vector<std::string>> handed;
  std::thread replier;
  // Words that were waiting are handed over inside this call, so the first entry is there right
  // after it without pumping.
  guard.set_receiver([&](std::vector<std::string> words, std::string cwd, shell::SingleInstance::Reply reply) {
    EXPECT_EQ(cwd, "/tmp");
    // An answer may come later, from another thread.
    replier = std::thread([reply, last = words.back()] { reply(last + " done"); });
    // Moved last, since the thread above takes its copy of the final word first.
    handed.push_back(std::move(words));
  });
  ASSERT_EQ(handed.size(), 1u);
  // The next launch assigns a new thread to replier, and assigning over a thread that was not
  // joined ends the process.
  replier.join();
  std::string later_answer;
  std::thread later = second_launch("['quorvane', 'stop']", &later_answer);
  ASSERT_TRUE(pump_until([&] { return handed.size() == 2; }, std::chrono::seconds(20)));
  replier.join();
  later.join();
  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{"quorvane", "toggle"}, {"quorvane", "stop"}}));
  // The reply is the last word plus " done", and gdbus prints the result as a one-element tuple:
  // "stop" comes back as ('stop done',).
  EXPECT_EQ(later_answer, "('stop done',)\n");

  int ran = 0;
  // run_on_main holds the worker until its work has run here. Both the increment and the pump's
  // check happen on the main thread, so ran needs no atomic.
  std::thread worker([&] { EXPECT_TRUE(shell::run_on_main([&] { ++ran; }, std::chrono::seconds(10))); });
  ASSERT_TRUE(pump_until([&] { return ran == 1; }));
  worker.join();
  // Nobody runs the loop now: a waiting post gives up at its deadline, and
  // its work, which never began, is withdrawn.
  std::atomic<bool> late{false};
  std::thread stuck([&late] {
    EXPECT_FALSE(shell::run_on_main([&late] { late = true; }, std::chrono::milliseconds(50)));
  });
  // This join keeps the main thread off its loop for the whole 50 ms, so the work has no chance to
  // begin before the deadline.
  stuck.join();
  (void)pump_until([] { return false; }, std::chrono::milliseconds(200));
  // The 200 ms of pumping just before would have run the work had it still been queued.
  EXPECT_FALSE(late);
}

}  // namespace
