#pragma once
// A real desktop for tests: Xvfb, a private session bus and an ibus-daemon,
// with a temporary home, and a GTK window of text fields to type into. The
// variables the programs need are set in this process for its lifetime, so
// that everything it starts (the engine among them) inherits them.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ime/process.h"
#include "ime/testing/private-bus.h"
#include "tests/support/test-support.h"

namespace ime::testing {

using namespace std::chrono_literals;

// Runs a program to its end; its trimmed standard output, or nothing when it
// failed to start or exited with another status than 0.
inline std::optional<std::string> run_program(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& arg : argv) {
    gchar* quoted = g_shell_quote(arg.c_str());
    command += quoted;
    command += ' ';
    g_free(quoted);
  }
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr)) return std::nullopt;
  std::string text = out ? out : "";
  g_free(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

using testing_support::eventually;

class Desktop {
 public:
  Desktop() {
    for (const char* program : {"ibus-daemon", "ibus", "xdotool", "/usr/bin/python3"}) {
      testing_support::require_program(program);
    }
    if (!run_program({"/usr/bin/python3", "-c",
                      "import gi; gi.require_version('Gtk','3.0'); gi.require_version('IBus','1.0');"
                      " from gi.repository import Gtk, IBus"})) {
      testing_support::skip("/usr/bin/python3 lacks the GTK or IBus bindings (python3-gi, gir1.2-gtk-3.0, gir1.2-ibus-1.0)");
    }
    set("GTK_IM_MODULE", "ibus");
    set("IBUS_ADDRESS_FILE", (home() / "ibus-address").string());
    for (const char* name : {"XMODIFIERS", "QT_IM_MODULE", "IBUS_ADDRESS"}) set(name, nullptr);
    start_ibus();
  }

  ~Desktop() { ibus_ = {}; }

  // Starts ibus-daemon (again) and waits until it answers.
  void start_ibus() {
    std::filesystem::remove(home() / "ibus-address");
    process::Command daemon;
    daemon.argv = {"ibus-daemon", "--cache=none", "--panel=disable", "--emoji-extension=disable"};
    auto child = process::Child::spawn(daemon);
    if (!child.ok()) testing_support::skip("ibus-daemon does not start: " + child.error());
    ibus_ = std::move(child.value());
    bool ready = eventually([&] { return std::filesystem::exists(home() / "ibus-address") && run_program({"ibus", "address"}); });
    if (!ready) testing_support::skip("ibus-daemon did not come up");
  }
  void stop_ibus() {
    const pid_t pid = static_cast<pid_t>(ibus_.pid());
    ibus_ = {};
    eventually([&] { return ::kill(pid, 0) != 0; });
  }
  std::uint32_t ibus_pid() const { return ibus_.pid(); }

  // The global engine as `ibus engine` reports it.
  std::string global_engine() const { return run_program({"ibus", "engine"}).value_or(""); }
  bool set_global_engine(const std::string& name) const { return run_program({"ibus", "engine", name}).has_value(); }

  const std::string& bus_address() const { return session_.bus_address(); }
  const std::filesystem::path& home() const { return session_.home(); }

 private:
  void set(const char* name, const char* value) { env_.push_back(std::make_unique<testing_support::ScopedEnv>(name, value)); }
  void set(const char* name, const std::string& value) { set(name, value.c_str()); }

  // HOME and its XDG folders, Xvfb and the session bus.
  testing_support::DesktopSession session_;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
  process::Child ibus_;
};

// The GTK window of ime-test-app.py: fields by name, the events it reports.
class TestApp {
 public:
  // `fields`: "name:purpose", purpose the GTK input purpose number;
  // `program`: the program name IBus is told, when not the script's.
  explicit TestApp(std::vector<std::string> fields, const std::string& program = {}) {
    process::Command command;
    command.argv = {"/usr/bin/python3", helper("ime-test-app.py").string()};
    if (!program.empty()) command.argv.push_back("--prgname=" + program);
    command.argv.insert(command.argv.end(), fields.begin(), fields.end());
    command.stdin_pipe = true;
    command.out = process::Stream::Pipe;
    command.err = process::Stream::Inherit;
    auto child = process::Child::spawn(command);
    if (!child.ok()) testing_support::skip("cannot start the GTK test window: " + child.error());
    child_ = std::move(child.value());
    reader_ = std::thread([this, out_ref = GRef<GInputStream>::share(child_.stdout_pipe())] {
      GInputStream* out = out_ref.get();
      for (;;) {
        std::string line;
        char c = 0;
        gssize got = 0;
        while ((got = g_input_stream_read(out, &c, 1, nullptr, nullptr)) == 1 && c != '\n') line += c;
        if (got != 1) break;
        record(line);
      }
    });
    ready_ = wait_for([&] { return !xid_.empty(); }, 20s);
  }

  ~TestApp() {
    send("quit");
    child_.kill();  // ends the reader's stream; the process object stays until it is done
    if (reader_.joinable()) reader_.join();
    child_ = {};
  }

  bool ready() const { return ready_; }
  std::uint32_t pid() const { return child_.pid(); }

  // Gives the window the keyboard focus (no window manager runs) and waits
  // until the first field has it.
  bool focus_window(const std::string& first_field) {
    if (!run_program({"xdotool", "windowfocus", "--sync", xid()})) return false;
    return wait_for([&] { return focused_ == first_field; });
  }
  // Gives the keyboard focus to another window and waits until the field
  // that had it has let it go, and so has IBus.
  bool focus_elsewhere(const std::string& window_xid) {
    if (!run_program({"xdotool", "windowfocus", "--sync", window_xid})) return false;
    return wait_for([&] { return focused_.empty(); });
  }
  bool focus(const std::string& field) {
    send("focus " + field);
    return wait_for([&] { return focused_ == field; });
  }

  std::string text(const std::string& field) const {
    std::lock_guard lock(mutex_);
    auto it = texts_.find(field);
    return it == texts_.end() ? "" : it->second;
  }
  std::string preedit(const std::string& field) const {
    std::lock_guard lock(mutex_);
    auto it = preedits_.find(field);
    return it == preedits_.end() ? "" : it->second;
  }
  // Every preedit the field ever showed.
  std::vector<std::string> preedit_history(const std::string& field) const {
    std::lock_guard lock(mutex_);
    auto it = preedit_history_.find(field);
    return it == preedit_history_.end() ? std::vector<std::string>{} : it->second;
  }
  // How long the longest non-empty preedit stayed in the field, by the
  // window's own clock (a preedit still shown counts until now).
  std::chrono::milliseconds longest_preedit(const std::string& field) const {
    std::lock_guard lock(mutex_);
    auto it = preedit_times_.find(field);
    if (it == preedit_times_.end()) return {};
    const std::vector<Shown>& shown = it->second;
    double longest = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].text.empty()) continue;
      double end = i + 1 < shown.size()
                       ? shown[i + 1].at
                       : shown[i].at + std::chrono::duration<double>(std::chrono::steady_clock::now() - shown[i].received).count();
      longest = std::max(longest, end - shown[i].at);
    }
    return std::chrono::milliseconds(static_cast<long>(longest * 1000));
  }
  // How many times a field got the keyboard focus.
  int focus_ins(const std::string& field) const {
    std::lock_guard lock(mutex_);
    auto it = focus_ins_.find(field);
    return it == focus_ins_.end() ? 0 : it->second;
  }
  bool wait_for_text(const std::string& field, const std::string& text, std::chrono::milliseconds limit = 10s) {
    return wait_for([&] { return texts_[field] == text; }, limit);
  }
  bool wait_for_preedit(const std::string& field, const std::string& text, std::chrono::milliseconds limit = 10s) {
    return wait_for([&] { return preedits_[field] == text; }, limit);
  }
  std::string xid() const {
    std::lock_guard lock(mutex_);
    return xid_;
  }
  void send(const std::string& command) {
    if (!child_) return;
    std::string line = command + "\n";
    g_output_stream_write_all(child_.stdin_pipe(), line.data(), line.size(), nullptr, nullptr, nullptr);
    g_output_stream_flush(child_.stdin_pipe(), nullptr, nullptr);
  }

 private:
  static std::string json_string(const std::string& text) {
    // A JSON string of UTF-8 text; its escapes are GVariant's too.
    GVariant* value = g_variant_parse(G_VARIANT_TYPE_STRING, text.c_str(), nullptr, nullptr, nullptr);
    if (!value) return text;
    std::string result = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return result;
  }

  void record(const std::string& line) {
    std::lock_guard lock(mutex_);
    auto first = line.find(' ');
    std::string verb = line.substr(0, first);
    std::string rest = first == std::string::npos ? "" : line.substr(first + 1);
    auto second = rest.find(' ');
    std::string name = rest.substr(0, second);
    std::string value = second == std::string::npos ? "" : rest.substr(second + 1);
    double at = 0;
    if (verb == "preedit") {
      // The window's time of the change follows the text.
      auto last = value.rfind(' ');
      at = std::atof(value.c_str() + last + 1);
      value.resize(last);
    }
    value = json_string(value);
    if (verb == "ready") xid_ = rest;
    if (verb == "focus") {
      focused_ = name;
      ++focus_ins_[name];
    }
    if (verb == "blur" && focused_ == name) focused_.clear();
    if (verb == "text") texts_[name] = value;
    if (verb == "preedit") {
      preedits_[name] = value;
      preedit_history_[name].push_back(value);
      preedit_times_[name].push_back({value, at, std::chrono::steady_clock::now()});
    }
    changed_.notify_all();
  }

  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, condition);
  }

  process::Child child_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string xid_;
  std::string focused_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, std::string> preedits_;
  std::map<std::string, std::vector<std::string>> preedit_history_;
  struct Shown {
    std::string text;
    double at;  // the window's clock, seconds
    std::chrono::steady_clock::time_point received;
  };
  std::map<std::string, std::vector<Shown>> preedit_times_;
  std::map<std::string, int> focus_ins_;
  bool ready_ = false;
};

}  // namespace ime::testing
