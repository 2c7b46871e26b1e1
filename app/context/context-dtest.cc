// The application context in a real web view: the served policy, the
// permission set and the command dispatcher behind the page bridge.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app/commands/commands.h"
#include "app/context/assets-test-support.h"
#include "app/context/context.h"
#include "app/lib/app-test-support.h"
#include "tests/support/desktop-session.h"

namespace {

using assets::testing::bytes_of;
using assets::testing::compress;
using assets::testing::sha256_source;
using nlohmann::json;

// The script comes from a file of its own, so it can be let in by the policy while the inline
// script it adds later is refused.
constexpr const char* kPage =
    "<!doctype html><html><head><script type=\"module\" src=\"/app.js\"></script></head><body></body></html>";

// Reports what the page could and could not do through a "report" command.
constexpr const char* kScript = R"JS(
const ipc = (cmd, args) => window.webkit.messageHandlers.quorvane.postMessage({cmd, args: args || {}})
  .then(r => { if ('err' in r) throw r.err; return r.ok; });
const attempt = async (cmd, args) => { try { return {ok: await ipc(cmd, args)}; } catch (e) { return {err: e}; } };
const label = window.__QUORVANE_WINDOW__.label;
(async () => {
  const inline = document.createElement('script');
  inline.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(inline);
  let fetched = false;
  try { await fetch('/index.html'); fetched = true; } catch (e) {}
  const image = await new Promise(done => {
    const img = new Image();
    img.onload = () => done(true);
    img.onerror = () => done(false);
    img.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
  });
  await ipc('report', {label, results: {
    version: await attempt('plugin:app|version'),
    listen: await attempt('plugin:event|listen', {event: 'quorvane://state', id: 1}),
    clipboard: await attempt('plugin:clipboard-manager|read_text'),
    close: await attempt('plugin:window|close'),
    status: await attempt('get_status'),
    missing: await attempt('get_statu'),
    mistyped: await attempt('delete_history_item', {id: 5}),
    inlineRan: !!window.__inlineRan, fetched, image,
  }});
})();
)JS";

// Two windows load the same page and differ only in their label. The script tries a fixed set of
// actions and sends back what happened to each, so the expectations below compare what a page
// really experiences, not what the policy or the permission set says on paper.
TEST(ContextDesktopTest, PagesGetThePolicyPermissionsAndCommands) {
  testing_support::shared_desktop();
  // These strings own the bytes that the table points to, and the table is in turn used through a
  // pointer by the shell's callbacks. They are declared before the shell so that they are
  // destroyed after it.
  std::string page_stream = compress(kPage), script_stream = compress(kScript), hash = sha256_source(kScript);
  // Path order again, as the lookup requires: "/app.js" sorts before "/index.html".
  std::vector<assets::Entry> entries = {{"/app.js", bytes_of(script_stream), script_stream.size()},
                                        {"/index.html", bytes_of(page_stream), page_stream.size()}};
  // The hash covers the exact text of the script, so editing the script needs no change here.
  std::vector<assets::HashSource> global = {{assets::HashKind::Script, hash}};
  std::vector<assets::PageHashes> pages = {{"/index.html", {}}};
  assets::Table table{entries, global, pages};

  lib::testing::AppOptions options;
  options.services = false;
  lib::testing::AppOverFakes fakes(options);
  fakes.state->history =
      settings::history::load_history(testing_support::shared_desktop().home() / "history.jsonl", 20);
  const lib::App& app = fakes.app;

  shell::Shell shell(lib::shell_config(lib::build_context(assets::AssetProvider(table))));
  ASSERT_TRUE(shell.open_display().ok());
  // Windows without an icon of their own carry the 32x32 default.
  GList* icons = gtk_window_get_default_icon_list();
  // The list belongs to the caller but the pictures in it do not, so the list alone is freed.
  ASSERT_EQ(g_list_length(icons), 1u);
  EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(GDK_PIXBUF(icons->data)));
  g_list_free(icons);
  std::map<std::string, json> reports;
  // Takes "report" for the test and passes everything else to the real dispatcher. The null reply
  // settles the promise that the page awaits. Reports are stored by label, so a second one from
  // the same window would replace the first and not raise the count.
  shell.set_command_handler([&](shell::Invocation call, shell::Reply reply) {
    if (call.command != "report") return commands::dispatch(app, std::move(call), std::move(reply));
    reports[call.args["label"]] = call.args["results"];
    reply(nlohmann::ordered_json(nullptr));
    return true;
  });
  for (const char* label : {"settings", "intruder"}) {
    shell::WindowOptions options;
    options.label = label;
    options.width = 300;
    options.height = 200;
    ASSERT_TRUE(shell.open_window(options).ok());
  }
  // The main loop is turned by hand without blocking, so the deadline is still checked when no
  // event arrives. The short sleep keeps an idle wait from using a whole core.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reports.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(reports.size(), 2u) << "the pages did not report";

  // Each attempted command is recorded as an object with either "ok" or "err", so a refusal is
  // compared as data and does not stop the script.
  const json& ours = reports["settings"];
  EXPECT_EQ(ours["version"], json({{"ok", "0.1.9"}}));
  EXPECT_EQ(ours["listen"], json({{"ok", nullptr}}));
  // A refused shell command says "not allowed", while an unknown application command, further
  // down, says "not found". The two texts show which check gave the answer.
  EXPECT_EQ(ours["clipboard"], json({{"err", "plugin:clipboard-manager|read_text not allowed"}}));
  EXPECT_EQ(ours["close"], json({{"err", "plugin:window|close not allowed"}}));
  // This goes through the dispatcher to the application state, so the idle phase shows that the
  // whole path from page to state works.
  EXPECT_EQ(ours["status"]["ok"]["phase"], "idle");
  EXPECT_EQ(ours["missing"], json({{"err", "Command get_statu not found"}}));
  // The page sends the number 5 where a string is expected. The error names the argument, the
  // command and both types, and the full text is compared, so a change of wording fails here.
  EXPECT_EQ(ours["mistyped"]["err"],
            "invalid args `id` for command `delete_history_item`: invalid type: integer `5`, expected a string");
  // An allowed inline script would run as soon as it is inserted, before the report is sent, so a
  // false value means it was blocked and not merely late.
  EXPECT_EQ(ours["inlineRan"], false) << "an inline script ran";
  // The request is for the page's own address, so this shows that connect-src 'none' refuses even
  // the same origin.
  EXPECT_EQ(ours["fetched"], false) << "fetch was allowed";
  EXPECT_EQ(ours["image"], true) << "a data: picture was refused";

  // A window that is not one of ours gets no shell command, but the
  // application's own commands are not checked.
  const json& theirs = reports["intruder"];
  // Grants go by window label and none names this one, so even the commands open to "settings" are
  // refused.
  EXPECT_EQ(theirs["version"], json({{"err", "plugin:app|version not allowed"}}));
  EXPECT_EQ(theirs["listen"], json({{"err", "plugin:event|listen not allowed"}}));
  EXPECT_EQ(theirs["status"]["ok"]["phase"], "idle");
}

}  // namespace
