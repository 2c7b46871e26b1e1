/*
 * Shows the app's pages in WebKitGTK windows, serves their files from a custom scheme and carries
 * messages both ways. A page's message enters at on_message, goes to shell_command or to the app's
 * handler, and its answer returns through a Reply that may be called on another thread and is
 * posted back to the main one. Events go the other way: emit posts them, and they reach the
 * listening pages at once or in timed batches. Windows, views and listeners are kept per label and
 * touched on the main thread. open_display has to succeed before open_window can work, and GTK
 * callbacks and posted work find the shell through one global pointer.
 */
#include "app/shell/shell.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "ime/gobject.h"

namespace shell {
namespace {

using nlohmann::json;
using ime::GRef;

// Pages reach the bridge as window.webkit.messageHandlers under this name, and the signal detail
// and the registration in open_window both use it, so all three must agree.
constexpr const char* kHandlerName = "quorvane";
// The page functions that take one event, and a gathered batch of one name.
constexpr const char* kDeliverEvent = "if (window.__quorvaneEvent) window.__quorvaneEvent(name, payload);";
// The script tests for the function first, so a page that has not defined it drops the event
// without an error. The payload arrives as JSON text that the page parses itself.
constexpr const char* kDeliverBatch = "if (window.__quorvaneEvents) window.__quorvaneEvents(name, payload);";

// Set by the constructor and cleared as the destructor's last step. Posted work tests it, since it
// may run after the shell has gone.
Shell* g_instance = nullptr;

// Has no trailing slash; callers add it.
std::string origin(const Config& config) { return config.scheme + "://localhost"; }

// Text that is not JSON gives a discarded value instead of an exception, and a null pointer gives
// JSON null. Neither is an object, so on_message refuses both in one check.
json safe_parse(const char* text) {
  return json::parse(text ? text : "null", nullptr, false);
}

// A page's question until its answer is sent. The answer is made in the
// script context of the message it answers, WebKit's own, which is held with
// the reply until then: a value of any other context is not WebKit's to
// convert. Both are WebKit's main-thread objects, so they are touched and
// let go on the main thread only, once, whether an answer came or not.
class PendingReply {
 public:
  // The context is borrowed from the message and the reply belongs to WebKit, so a reference is
  // taken on both to keep them past the signal handler.
  PendingReply(JSCValue* message, WebKitScriptMessageReply* reply, std::string command)
      : context_(GRef<JSCContext>::share(jsc_value_get_context(message))),
        reply_(webkit_script_message_reply_ref(reply)),
        command_(std::move(command)) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread.
  void answer(const std::string& encoded) {
    // Adopted, not shared: the new value comes with a reference that is already ours.
    auto value = GRef<JSCValue>::adopt(jsc_value_new_from_json(context_.get(), encoded.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
    core::log::trace(kLogTarget, "reply to {}", command_);
  }

  // Claims the one answer; false for every later try.
  bool claim() { return !claimed_.exchange(true); }
  const std::string& command() const { return command_; }

 private:
  GRef<JSCContext> context_;
  WebKitScriptMessageReply* reply_;
  std::string command_;
  // Atomic because copies of one Reply can be called from several threads at once; the exchange
  // lets exactly one of them see false.
  std::atomic<bool> claimed_{false};
};

// The reply handed to command handlers: copies share one PendingReply, which
// is freed on the main thread when the last copy goes, on whatever thread.
Reply answer_once(JSCValue* message, WebKitScriptMessageReply* reply, const json& parsed) {
  // The name serves the log lines alone, so a message without a usable cmd gets a placeholder and
  // can still be answered.
  std::string command = parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string()
                            ? parsed["cmd"].get<std::string>()
                            : std::string("(invalid)");
  std::shared_ptr<PendingReply> pending(new PendingReply(message, reply, std::move(command)), [](PendingReply* gone) {
    if (on_main_thread()) {
      delete gone;
    } else {
      // The last shared reference is already gone here, so the posted closure is the sole holder
      // of the pointer.
      post_main([gone] { delete gone; });
    }
  });
  return [pending](CommandResult result) {
    // Claimed before the result is looked at, so a second answer costs a log line and changes
    // nothing, whichever thread it comes from.
    if (!pending->claim()) {
      core::log::warn(kLogTarget, "a second reply to {} dropped", pending->command());
      return;
    }
    // The page tells success from failure by the key: {"ok":"0.1.9"} or {"err":"Command x not
    // found"}. A command with nothing to return still sends {"ok":null}.
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    if (result.ok()) {
      envelope["ok"] = std::move(result.value());
    } else {
      envelope["err"] = result.error();
    }
    // Bytes that are not valid UTF-8 become replacement characters; the default would throw on the
    // thread that answers. Encoding here also keeps that work off the main thread.
    std::string encoded = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
    // Capturing pending keeps the context and the reply alive until the main loop gets to this.
    post_main([pending, encoded = std::move(encoded)] {
      // A reply that comes after the shell is gone has no page left to answer.
      if (g_instance) pending->answer(encoded);
    });
  };
}

}  // namespace

// The state behind the shell and the callbacks GTK and WebKit call. They are static because those
// libraries take plain function pointers; they get back here through a pointer to this object or
// through a label and g_instance.
struct Shell::Impl {
  Config config;
  CommandHandler handler;
  std::function<void(const std::string&)> on_window_destroyed;
  WebKitWebContext* context = nullptr;
  // Borrowed pointers. An entry is added by open_window together with its view and both are erased
  // in on_destroy, so the two maps hold the same labels.
  std::map<std::string, GtkWindow*, std::less<>> windows;
  std::map<std::string, WebKitWebView*, std::less<>> views;
  // Per label, the events its page listens to, with the page's listener ids:
  // an event goes only to the pages that listen to it.
  std::map<std::string, std::set<std::pair<std::string, std::int64_t>>, std::less<>> listening;
  // A label without an entry closes for real.
  std::map<std::string, bool, std::less<>> hide_on_close;
  GMainLoop* loop = nullptr;
  int exit_status = 0;
  // Main thread only: the gathered events not sent yet, by name, and the
  // timer that sends them.
  struct Gathered {
    // When emit was called, which can be well before the main thread stored the event.
    std::chrono::steady_clock::time_point at;
    std::string payload;
  };
  std::map<std::string, std::vector<Gathered>, std::less<>> gathered;
  // Zero while no timer is pending. The first event gathered starts one, and send_gathered sets
  // this back.
  guint gather_timer = 0;

  // Answers a request for a page's file, with an error when find_asset has nothing to offer.
  static void serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto file = find_asset(self->config, path ? path : "/");
    if (!file) {
      g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, error);
      return;
    }
    // Copies the body: the stream is read after this function has returned and the local file is
    // gone.
    g_autoptr(GBytes) bytes = g_bytes_new(file->body.data(), file->body.size());
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    auto owned_response = GRef<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->body.size())));
    WebKitURISchemeResponse* response = owned_response.get();
    // Type and policy follow the file that was found, not the path asked for: /settings may be
    // served from /index.html and must then be sent as a page.
    webkit_uri_scheme_response_set_content_type(response, mime_type(file->path).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The length is tested first because size() - 5 would wrap round on a shorter path such as /a.
    if (file->path.size() >= 5 && file->path.compare(file->path.size() - 5, 5, ".html") == 0) {
      std::vector<std::string> hashes = self->config.script_hashes ? self->config.script_hashes(file->path)
                                                                   : std::vector<std::string>{};
      std::string policy = served_policy(self->config.content_security_policy, hashes);
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes the headers over, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
  }

  // Receives a page's message and sees that it gets an answer. TRUE tells WebKit the message is
  // handled; the reply may follow much later through the reference answer_once took.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer label_ptr) {
    auto* label = static_cast<std::string*>(label_ptr);
    Impl& self = *g_instance->impl_;
    g_autofree char* text = jsc_value_to_json(value, 0);
    json message = safe_parse(text);
    // Made before the message is checked, so that a malformed one is also answered and the page's
    // promise does not hang.
    Reply respond = answer_once(value, reply, message);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      respond(core::err(std::string("invalid command message")));
      return TRUE;
    }
    // Missing args become an empty object, so a handler can look up keys without testing for null.
    // Args of another type are passed on as they came.
    Invocation invocation{*label, message["cmd"].get<std::string>(),
                          message.contains("args") ? message["args"] : json::object()};
    // Commands with the shell's prefix are settled here and do not reach the app's handler, even
    // when the shell refuses them.
    if (invocation.command.rfind(kShellCommandPrefix, 0) == 0) {
      self.shell_command(std::move(invocation), std::move(respond));
      return TRUE;
    }
    // Copied because the invocation is moved into the handler on the next line and the refusal
    // still needs the name.
    std::string name = invocation.command;
    if (!self.handler || !self.handler(std::move(invocation), respond)) {
      respond(core::err("Command " + name + " not found"));
    }
    return TRUE;
  }

  // Answers the commands the shell knows itself. Permission is asked before the command is looked
  // at, and with no allow function set everything is refused.
  void shell_command(Invocation invocation, Reply respond) {
    const std::string& command = invocation.command;
    if (!config.allow_shell_command || !config.allow_shell_command(command, invocation.label)) {
      respond(core::err(command + " not allowed"));
      return;
    }
    if (command == "plugin:app|version") {
      respond(nlohmann::ordered_json(config.version));
    } else if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
      const json& args = invocation.args;
      // contains is false for anything but an object, so args sent as an array or a number end
      // here as well.
      if (!args.contains("event") || !args["event"].is_string() || !args.contains("id") ||
          !args["id"].is_number_integer()) {
        respond(core::err(command + ": event and id expected"));
        return;
      }
      // The event comes first in the pair, which keeps the listeners of one event side by side in
      // the set; listens depends on that order. Listening twice with the same id leaves one entry.
      std::pair<std::string, std::int64_t> listener{args["event"].get<std::string>(), args["id"].get<std::int64_t>()};
      if (command == "plugin:event|listen") {
        listening[invocation.label].insert(std::move(listener));
      } else {
        // Taking out a listener that is not there changes nothing, and a set left empty counts as
        // not listening.
        listening[invocation.label].erase(listener);
      }
      respond(nlohmann::ordered_json(nullptr));
    } else {
      // Reached when the config allows a command that has no branch above.
      respond(core::err(command + " not supported"));
    }
  }

  // Keeps the views on the shell's own pages. TRUE means the decision was made here; FALSE leaves
  // it to WebKit's default, as for responses and for navigation within the origin.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The slash matters: without it a host that merely begins with localhost, such as
      // localhost.example, would match the prefix too.
      std::string allowed = origin(self->config) + "/";
      if (!uri || std::string_view(uri).rfind(allowed, 0) != 0) {
        core::log::warn(kLogTarget, "navigation to {} refused", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // Returning no view means a page's request for a new window opens nothing.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Runs when the user closes a window. TRUE stops GTK from destroying it, so the hidden page
  // keeps running with its listeners; FALSE lets the destroy go ahead and on_destroy follows.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer label_ptr) {
    auto* label = static_cast<std::string*>(label_ptr);
    Impl& self = *g_instance->impl_;
    auto hide = self.hide_on_close.find(*label);
    if (hide != self.hide_on_close.end() && hide->second) {
      gtk_widget_hide(widget);
      return TRUE;
    }
    return FALSE;
  }

  // A page loaded again starts without listeners.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer label_ptr) {
    // Done when the load starts, before the new page's scripts can run, so the listeners they
    // register are kept.
    if (event == WEBKIT_LOAD_STARTED && g_instance) g_instance->impl_->listening.erase(*static_cast<std::string*>(label_ptr));
  }

  // Looks for the first pair at or after the event with the lowest possible id. With ("a",3) and
  // ("b",1) in the set, "a" lands on the first and matches, while "aa" lands on ("b",1) and does
  // not.
  bool listens(const std::string& label, const std::string& event) const {
    auto found = listening.find(label);
    if (found == listening.end()) return false;
    auto first = found->second.lower_bound({event, std::numeric_limits<std::int64_t>::min()});
    return first != found->second.end() && first->first == event;
  }

  // A window shown with its page still to load stays blank for as long as
  // the page takes, seconds on a busy machine. It is realized now, so the
  // page lays out at the window's size, and shown once the page has loaded
  // (or its web process has gone): its first frame is then the page's.
  static void show_once_loaded(GtkWindow* window, WebKitWebView* view) {
    gtk_widget_realize(GTK_WIDGET(window));
    // Bound to the window as well as to the view: the handler goes away if the window does, so it
    // cannot be called with a dead window.
    g_signal_connect_object(view, "load-changed", G_CALLBACK(&Impl::on_first_load_changed), window,
                            GConnectFlags{});
    g_signal_connect_object(view, "web-process-terminated", G_CALLBACK(&Impl::on_first_web_process_gone), window,
                            GConnectFlags{});
  }

  static void on_first_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
    // WebKit reports a load as finished after a failed one too, so an error does not leave the
    // window hidden.
    if (event == WEBKIT_LOAD_FINISHED) show_first_time(view, GTK_WIDGET(window));
  }

  static void on_first_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer window) {
    show_first_time(view, GTK_WIDGET(window));
  }

  // Later loads leave the window as the user left it.
  static void show_first_time(WebKitWebView* view, GtkWidget* window) {
    // Both first-time handlers carry the window as their data, so this removes the two together,
    // and whichever event comes first is the one that shows it. The view's other handlers carry
    // different data and stay.
    g_signal_handlers_disconnect_by_data(view, window);
    gtk_widget_show(window);
  }

  // Runs `script` with `name` and `payload` in every page that listens to
  // `name`; main thread.
  void call_listeners(const std::string& name, const char* script, const std::string& payload) const {
    std::vector<WebKitWebView*> listeners;
    for (const auto& [label, view] : views) {
      if (listens(label, name)) listeners.push_back(view);
    }
    core::log::trace(kLogTarget, "event {} to {} windows", name, listeners.size());
    for (WebKitWebView* view : listeners) {
      GVariantDict arguments;
      g_variant_dict_init(&arguments, nullptr);
      g_variant_dict_insert(&arguments, "name", "s", name.c_str());
      // Both keys become variables inside the script. A GVariant string must be valid UTF-8, which
      // the replacing dump in emit ensures for the payload.
      g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
      // WebKit neither sinks nor frees the arguments: they are ours to release.
      ime::VariantRef held = ime::VariantRef::adopt(g_variant_dict_end(&arguments));
      // No callback is given, so the result, and any error the page's function throws, is not
      // reported here. The null world name selects the page's own world, where its functions are
      // defined.
      webkit_web_view_call_async_javascript_function(view, script, -1, held.get(), nullptr, nullptr, nullptr, nullptr,
                                                     nullptr);
    }
  }

  // Sends what was gathered, one call per event name to a page. Names go out in sorted order; the
  // order of sending is kept within a name.
  static gboolean send_gathered(gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // Cleared because this timer ends on return; the next gathered event then starts a new one.
    self->gather_timer = 0;
    // The map is emptied before the first call, so events gathered from now on belong to the next
    // batch.
    for (const auto& [name, events] : std::exchange(self->gathered, {})) {
      std::string batch = "[";
      for (const Gathered& event : events) {
        // Whole milliseconds since the first event of that name, cut off: events at 0 and 33.9 ms
        // give [[0,...],[33,...]]. A list exists once an event was put in it, so front() has
        // something to return.
        auto after = std::chrono::duration_cast<std::chrono::milliseconds>(event.at - events.front().at);
        batch += fmt::format("{}[{},{}]", batch.size() > 1 ? "," : "", after.count(), event.payload);
      }
      batch += "]";
      self->call_listeners(name, kDeliverBatch, batch);
    }
    return G_SOURCE_REMOVE;
  }

  // Forgets all that is kept under the label. The string belongs to the window, which is still
  // alive while this signal runs.
  static void on_destroy(GtkWidget*, gpointer label_ptr) {
    auto* label = static_cast<std::string*>(label_ptr);
    if (g_instance) {
      Impl& self = *g_instance->impl_;
      self.windows.erase(*label);
      self.views.erase(*label);
      self.listening.erase(*label);
      self.hide_on_close.erase(*label);
      // Called after the maps are cleared, so the handler finds no window under this label.
      if (self.on_window_destroyed) self.on_window_destroyed(*label);
    }
  }
};

// The thread that constructs the shell becomes the main thread that posting and replies go by. GTK
// is not touched until open_display.
Shell::Shell(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  g_instance = this;
  mark_main_thread();
  impl_->loop = g_main_loop_new(nullptr, FALSE);
}

// A second call after success does nothing. After a failed one the context is still null, so
// open_window keeps refusing.
core::Result<void, std::string> Shell::open_display() {
  if (impl_->context) return {};
  // Reports a missing display as false where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    if (!display) display = g_getenv("DISPLAY");
    return core::err(fmt::format("cannot open display {}", display ? display : "(none)"));
  }
  if (impl_->config.web_data_on_disk) {
    impl_->context = webkit_web_context_new();
  } else {
    // The ephemeral manager keeps website data in memory. The context takes its own reference, so
    // ours may go at the end of the block.
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
    impl_->context = webkit_web_context_new_with_website_data_manager(data);
  }
  // serve is handed the bare Impl pointer, which stays the same for the shell's whole life.
  webkit_web_context_register_uri_scheme(impl_->context, impl_->config.scheme.c_str(), &Impl::serve, impl_.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, impl_->config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl_->config.scheme.c_str());
  // The pixels must be RGBA, 8 bits a channel and without row padding: a size of 32 means 128
  // bytes a row and 4096 in all.
  if (!impl_->config.window_icon_rgba.empty()) {
    int size = impl_->config.window_icon_size;
    g_autoptr(GBytes) bytes =
        g_bytes_new(impl_->config.window_icon_rgba.data(), impl_->config.window_icon_rgba.size());
    auto icon = GRef<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
    gtk_window_set_default_icon(icon.get());
  }
  return {};
}

// The order matters: callbacks and the timer first, then the windows, then the context their views
// use.
Shell::~Shell() {
  // What the handler refers to may already be gone by now, and the destroys below would call it.
  impl_->on_window_destroyed = nullptr;
  // The timer holds a bare pointer to Impl.
  if (impl_->gather_timer) g_source_remove(impl_->gather_timer);
  // Goes over a copy, because on_destroy erases each window from the real map during the loop.
  // g_instance is still set for that reason.
  for (auto& [label, window] : std::map(impl_->windows)) gtk_widget_destroy(GTK_WIDGET(window));
  if (impl_->context) g_object_unref(impl_->context);
  g_main_loop_unref(impl_->loop);
  // From here on, posted events and late answers find no shell and do nothing.
  g_instance = nullptr;
}

Shell* Shell::instance() { return g_instance; }
const Config& Shell::config() const { return impl_->config; }

void Shell::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

void Shell::set_window_destroyed_handler(std::function<void(const std::string&)> handler) {
  impl_->on_window_destroyed = std::move(handler);
}

// Opens a window under a label and starts loading its page. If the label is already open, its
// window is returned as it is and the other options are ignored. The pointer is borrowed and is
// good until the window is destroyed.
core::Result<GtkWindow*, std::string> Shell::open_window(const WindowOptions& options) {
  if (!impl_->context) return core::err(std::string("no display"));
  if (auto existing = impl_->windows.find(options.label); existing != impl_->windows.end()) {
    return existing->second;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return core::err(std::string("cannot create window ") + options.label);
  auto* label = new std::string(options.label);
  // The window owns the label. The message, delete and destroy handlers get the bare pointer, so
  // it has to live as long as the window does.
  g_object_set_data_full(G_OBJECT(window), "quorvane-label", label,
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  if (options.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_size->first;
    geometry.min_height = options.min_size->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window), options.decorated);
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(window), options.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), options.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), options.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), options.accept_focus);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), options.accept_focus);
  if (options.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (options.sticky) gtk_window_stick(GTK_WINDOW(window));
  if (options.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    // A visual has to be chosen before the window is realized, which show_once_loaded does at the
    // end.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  auto owned_content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = owned_content.get();
  // The label is written as JSON, so quotes in it cannot break the script. The window's own init
  // script comes after it and can read it; both run before the page's scripts, in the top frame
  // alone.
  std::string start_script = "window.__QUORVANE_WINDOW__ = Object.freeze(" +
                             nlohmann::json{{"label", options.label}}.dump() + ");" + options.init_script;
  WebKitUserScript* script = webkit_user_script_new(start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (options.transparent) {
    // The page's own background would be drawn before its scripts mark it
    // see-through, and the view painted without GL keeps what it drew under
    // all it draws later: a see-through window's page never draws one.
    WebKitUserStyleSheet* see_through =
        webkit_user_style_sheet_new("html, body { background: transparent !important; }",
                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, see_through);
    webkit_user_style_sheet_unref(see_through);
  }
  // Connected before the handler is registered, so no message can arrive with nobody to take it.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&Impl::on_message), label);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

  // Built with g_object_new because both properties can be set at construction only.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                            "user-content-manager", content, nullptr));
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (options.software_rendering) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl_.get());
  g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), label);
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), label);
  // This handler has its own copy of the label, freed together with the connection, so it does not
  // rely on the window's string.
  g_signal_connect_data(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), new std::string(options.label),
                        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags{});
  gtk_container_add(GTK_CONTAINER(window), view);

  impl_->windows[options.label] = GTK_WINDOW(window);
  impl_->views[options.label] = WEBKIT_WEB_VIEW(view);
  std::string path = options.path;
  // Makes "settings" and "/settings" the same address; an empty path loads the root.
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (origin(impl_->config) + "/" + path).c_str());
  // Shows the view inside its window, not the window itself. With visible off, the page loads in a
  // window that stays hidden.
  gtk_widget_show(view);
  if (options.visible) Impl::show_once_loaded(GTK_WINDOW(window), WEBKIT_WEB_VIEW(view));
  return GTK_WINDOW(window);
}

GtkWindow* Shell::window(std::string_view label) const {
  auto found = impl_->windows.find(label);
  return found == impl_->windows.end() ? nullptr : found->second;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
  auto found = impl_->views.find(label);
  return found == impl_->views.end() ? nullptr : found->second;
}

// In sorted order, as the map keeps them.
std::vector<std::string> Shell::labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : impl_->windows) labels.push_back(label);
  return labels;
}

// Destroys the window directly, without the delete event, so hide_on_close does not hold it back.
// An unknown label is ignored.
void Shell::close_window(std::string_view label) {
  if (GtkWindow* found = window(label)) gtk_widget_destroy(GTK_WIDGET(found));
}

// Can be set before the window is opened; the setting is dropped when the window is destroyed.
void Shell::hide_on_close(std::string_view label, bool hide) { impl_->hide_on_close[std::string(label)] = hide; }

// Encodes the payload on the calling thread and posts it, so the listeners are looked up when the
// main loop gets there, not now. The time is taken here so that a busy loop does not distort the
// spacing in a batch.
void Shell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string name(event);
  std::string encoded = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  post_main([name = std::move(name), encoded = std::move(encoded), at = std::chrono::steady_clock::now()] {
    if (!g_instance) return;
    Impl& self = *g_instance->impl_;
    if (!self.config.gathered_events.contains(name)) {
      self.call_listeners(name, kDeliverEvent, encoded);
      return;
    }
    self.gathered[name].push_back({at, encoded});
    // Later events do not restart the timer, so a steady stream cannot put off the batch: the
    // first event waits one gathering period.
    if (!self.gather_timer) {
      self.gather_timer = g_timeout_add(static_cast<guint>(self.config.gather_for.count()), &Impl::send_gathered, &self);
    }
  });
}

// Blocks until exit is called, then gives back the status passed to it.
int Shell::run() {
  g_main_loop_run(impl_->loop);
  return impl_->exit_status;
}

void Shell::exit(int status) {
  // Stored before the quit, so run finds it when the loop returns.
  impl_->exit_status = status;
  g_main_loop_quit(impl_->loop);
}

}  // namespace shell
