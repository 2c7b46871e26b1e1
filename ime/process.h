#pragma once
// Child processes (GSubprocess underneath): an edited environment, standard
// streams connected to nothing or to a pipe, an exit future on the loop
// thread, and kill on drop; or a program run to its end, or started and left.
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "ime/async.h"
#include "ime/gobject.h"

namespace ime::process {

// The thirteen variables that never reach the engine, its interpreter probe or
// the `ibus` command: they could point the child at other libraries or code.
const std::vector<std::string>& scrubbed_variables();

enum class Stream { Null, Pipe, Inherit };

struct Command {
  std::vector<std::string> argv;  // argv[0] without a slash is looked up in PATH
  std::vector<std::string> unset_env;
  std::vector<std::pair<std::string, std::string>> set_env;  // name, value
  bool stdin_pipe = false;  // else /dev/null
  Stream out = Stream::Null;
  Stream err = Stream::Null;
  bool kill_on_drop = true;
  // A process group of its own: a Ctrl+C in the terminal, which reaches the
  // whole group of the program, leaves the child to its supervisor.
  bool own_process_group = false;
};

// A program run to its end.
struct Output {
  std::string out;
  std::string err;
  bool succeeded = false;  // exited with status 0
};

// Runs the program with both output streams collected and standard input
// empty, waiting on the calling thread, with the environment edited. The error
// is the system's text when it cannot be started ("No such file or directory").
core::Result<Output, std::string> run(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& unset_env = {},
                                      const std::vector<std::pair<std::string, std::string>>& set_env = {});

// Starts the program with its streams on nothing and does not wait for it;
// GLib reaps it when it ends. Errors as for `run`.
core::Result<void, std::string> start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& unset_env = {});

// How a child ended.
struct Exit {
  bool exited = false;      // ended on its own; `code` holds its status
  int code = 0;
  int signal = 0;           // the signal that killed it, 0 if none
  bool wait_failed = false;
};

class Child {
 public:
  Child() = default;
  // The error is GLib's text ("Failed to execute child process ...").
  static core::Result<Child, std::string> spawn(const Command& command);

  // 0 when the system reported none.
  std::uint32_t pid() const;
  // The exit, on the loop thread; every call shares one wait.
  async::Future<Exit> wait();
  bool has_exited() const;
  void send_signal(int signal);
  void kill();
  GOutputStream* stdin_pipe() const;
  GInputStream* stdout_pipe() const;
  GInputStream* stderr_pipe() const;
  // Collects standard output (and drains standard error) until both close;
  // the bytes of standard output, or the error text.
  async::Future<core::Result<std::string, std::string>> read_output();

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Reads a stream line by line on the loop thread: each line without its line
// ending, with invalid UTF-8 replaced; nothing at the end of the stream or at a
// read error.
class LineReader {
 public:
  LineReader(GInputStream* stream, std::size_t buffer_size);
  async::Future<std::optional<std::string>> next();

 private:
  GRef<GDataInputStream> data_;
};

}  // namespace ime::process
