#pragma once
// The window shell: our own layer over GTK 3 and WebKitGTK 4.1. It owns the
// main loop, the windows (one per label) with their web views, the custom
// scheme that serves the embedded front end, the page bridge (commands from a
// page with a reply, events to the pages that listen), the single-instance guard on the
// session bus (single-instance.h), posting work to the main thread and the clipboard.
//
// Page protocol:
//   page -> program: webkit.messageHandlers.quorvane.postMessage({cmd, args})
//     resolves with {"ok": value} or {"err": "ready-to-show text"}.
//   program -> page: window.__quorvaneEvent(name, payloadJson) on every page
//     that listens to the event ("plugin:event|listen" with {event, id}, until
//     "plugin:event|unlisten" with the same or the page loads again).
//     A gathered event (Config::gathered_events) comes instead as
//     window.__quorvaneEvents(name, batchJson), batchJson being
//     [[ms after the batch's first, payload], ...], which the page plays back
//     at that spacing.
//   window.__QUORVANE_WINDOW__ = {"label": ...} is set before any page script runs.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

inline constexpr std::string_view kLogTarget = "quorvane_lib::shell";
// Shell commands carry this prefix ("plugin:app|version"); the permission
// check applies to them only.
inline constexpr std::string_view kShellCommandPrefix = "plugin:";

struct Config {
  // The application id (also the single-instance guard's bus name).
  std::string app_id;
  std::string version;
  // Pages are served as SCHEME://localhost/PATH.
  std::string scheme = "quorvane";
  // The stored content security policy; a script-src with 'self' and the
  // page's script hashes is added when an .html file is served.
  std::string content_security_policy;
  // Decoded bytes of an embedded file by its request path ("/index.html").
  std::function<std::optional<std::string>(std::string_view path)> asset;
  // Script hash sources ("'sha256-...'") for a page.
  std::function<std::vector<std::string>(std::string_view page)> script_hashes;
  // May the window with this label call this shell command?
  std::function<bool(std::string_view command, std::string_view label)> allow_shell_command;
  // Default window icon: 32x32 RGBA rows from the top (empty: none).
  std::vector<unsigned char> window_icon_rgba;
  int window_icon_size = 32;
  // Off: the web engine keeps nothing on disk, where its folder (the data
  // folder) is not the user's own.
  bool web_data_on_disk = true;
  // Events sent many times a second (the microphone level): each is held at
  // most `gather_for` and sent with the others of its name in one call, as a
  // call into the page costs the web view more than the page's drawing does.
  std::set<std::string, std::less<>> gathered_events;
  std::chrono::milliseconds gather_for{200};
};

// A command from a page. The reply may be given later, from any thread, and
// is given exactly once.
struct Invocation {
  std::string label;
  std::string command;
  nlohmann::json args;
};
// Replies keep the key order of the records they carry.
using CommandResult = core::Result<nlohmann::ordered_json, std::string>;
using Reply = std::function<void(CommandResult)>;
// Returns false for a command it does not know, without replying: the shell
// then refuses the call with "Command {} not found".
using CommandHandler = std::function<bool(Invocation, Reply)>;

struct WindowOptions {
  std::string label;
  std::string title;
  std::string path = "index.html";
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool visible = true;
  bool decorated = true;
  bool resizable = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool accept_focus = true;
  bool centered = false;
  bool sticky = false;  // on every workspace
  // The web view paints and composites on the CPU, never through GL.
  bool software_rendering = false;
  // Extra JSON-safe script run at document start after the label is set.
  std::string init_script;
};

// Serves the stored policy extended by script-src 'self' and the hashes.
std::string served_policy(std::string_view stored, const std::vector<std::string>& script_hashes);

// Finds the file for a request path with the page fallbacks; nothing when even
// the page is missing.
struct ServedFile {
  std::string path;  // the request path found, with a leading "/"
  std::string body;
};
std::optional<ServedFile> find_asset(const Config& config, std::string_view request_path);
std::string mime_type(std::string_view path);

class Shell {
 public:
  // Call once on the thread that becomes the main thread. GTK is not touched
  // until open_display.
  explicit Shell(Config config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  static Shell* instance();
  const Config& config() const;

  // Initialises GTK and the web context; the error when there is no display.
  core::Result<void, std::string> open_display();

  // Application commands (no shell prefix) go here, on the main thread.
  void set_command_handler(CommandHandler handler);

  // Main thread only. An existing window of that label is returned as it is.
  core::Result<GtkWindow*, std::string> open_window(const WindowOptions& options);
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  std::vector<std::string> labels() const;
  // Destroys the window of that label, if any. Closing never ends the process.
  void close_window(std::string_view label);
  // Closing the window hides it instead of destroying it.
  void hide_on_close(std::string_view label, bool hide);
  // Called on the main thread after a window was destroyed, with its label.
  void set_window_destroyed_handler(std::function<void(const std::string& label)> handler);

  // Sends an event to every page that listens to it; any thread.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);

  // Runs the main loop until `exit`.
  int run();
  void exit(int status);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `work` on the main thread later; any thread.
void post_main(std::function<void()> work);
// Runs `work` on the main thread and waits at most `timeout`; inline when
// called on the main thread. False when it did not finish in time: work that
// has not started by then never runs, work already running finishes later.
// So `work` must own what it touches (captures by value, never references to
// the caller's frame).
bool run_on_main(std::function<void()> work, std::chrono::milliseconds timeout);
// run_on_main for work with a result, kept in state the closure owns; none
// when it did not finish in time.
template <class Work>
auto call_on_main(Work work, std::chrono::milliseconds timeout) -> std::optional<std::invoke_result_t<Work&>> {
  auto result = std::make_shared<std::optional<std::invoke_result_t<Work&>>>();
  if (!run_on_main([result, work = std::move(work)]() mutable { result->emplace(work()); }, timeout)) {
    return std::nullopt;
  }
  return std::move(*result);
}
bool on_main_thread();
// Called by the Shell constructor: the calling thread is the main thread.
void mark_main_thread();

// The X keysym that types one character ("[" gives bracketleft, "Ä"
// Adiaeresis); none when the text is not exactly one character.
std::optional<unsigned long> keysym_for_character(std::string_view text);
// That keysym's name ("bracketleft", "adiaeresis", "U20BF"); none when the
// text is not exactly one character.
std::optional<std::string> keysym_name_for_character(std::string_view text);

// Puts text on the clipboard; posted to the main thread, does not wait.
void set_clipboard_text(std::string text);
// The clipboard's text, read on the main thread (waits at most 2 s).
std::optional<std::string> clipboard_text();

// Runs `work` on the shell's task runtime: a pool of worker threads that
// grows while every worker is busy, so tasks never wait for each other, and
// whose workers end after a few idle seconds. Tasks are detached. False when
// no thread could be started.
bool spawn_task(std::function<void()> work);

// This process's command line, program path first.
std::vector<std::string> process_words();

// Replaces the process with `program` started with `words` (words[0] becomes
// its argv[0]); no descriptor beyond the standard three is handed on.
[[noreturn]] void restart(const std::string& program, const std::vector<std::string>& words);

}  // namespace shell
