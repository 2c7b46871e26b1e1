/*
 * Runs other programs through GSubprocess in three ways: run() blocks and collects the output,
 * start() launches and lets go, and Child keeps a handle for signals, pipes and an awaited exit.
 * All of them spawn through launch(), which prepares the environment and the argument array. A
 * Child's facts sit in a shared State that the exit callback reaches only weakly, so a pending
 * wait does not keep a dropped child running. has_exited() turns true only through wait(), so a
 * child that nobody waits for is never reported as ended. LineReader splits a child's output
 * stream into lines of valid UTF-8.
 */
#include "ime/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ime/text.h"

namespace ime::process {

// Only supplies the names; nothing is unset until a caller passes them as `unset_env`. They
// redirect where Python, the dynamic loader and the GLib and GTK libraries look for their files,
// so values meant for this program could make a system program load the wrong ones. The static
// list is built once, and the reference stays valid.
const std::vector<std::string>& scrubbed_variables() {
  static const std::vector<std::string> names = {
      "PYTHONHOME",      "PYTHONPATH",    "PYTHONSTARTUP",        "PYTHONNOUSERSITE",       "LD_LIBRARY_PATH",
      "LD_PRELOAD",      "GI_TYPELIB_PATH", "GIO_MODULE_DIR",     "GSETTINGS_SCHEMA_DIR",   "GDK_PIXBUF_MODULE_FILE",
      "GTK_PATH",        "GTK_EXE_PREFIX", "GTK_DATA_PREFIX"};
  return names;
}

namespace {

// Consumes the error, which must not be used afterwards. The text is copied first because it lives
// inside the error. A null error, or one without a message, gives the fallback.
std::string message(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// GLib's spawn errors stand for errno values; their message wraps the
// system's text in a sentence of GLib's own. Frees the error.
std::string spawn_error_text(GError* error) {
  // Codes are numbered separately in each domain, so comparing them with the table makes sense
  // only for spawn errors. The error must not be null here.
  if (error->domain != G_SPAWN_ERROR) return message(error, "spawn failed");
  static const std::pair<int, int> kErrno[] = {
      {G_SPAWN_ERROR_ACCES, EACCES},   {G_SPAWN_ERROR_PERM, EPERM},       {G_SPAWN_ERROR_TOO_BIG, E2BIG},
      {G_SPAWN_ERROR_NOEXEC, ENOEXEC}, {G_SPAWN_ERROR_NAMETOOLONG, ENAMETOOLONG},
      {G_SPAWN_ERROR_NOENT, ENOENT},   {G_SPAWN_ERROR_NOMEM, ENOMEM},     {G_SPAWN_ERROR_NOTDIR, ENOTDIR},
      {G_SPAWN_ERROR_LOOP, ELOOP},     {G_SPAWN_ERROR_TXTBUSY, ETXTBSY},  {G_SPAWN_ERROR_IO, EIO},
      {G_SPAWN_ERROR_NFILE, ENFILE},   {G_SPAWN_ERROR_MFILE, EMFILE},     {G_SPAWN_ERROR_INVAL, EINVAL},
      {G_SPAWN_ERROR_ISDIR, EISDIR},   {G_SPAWN_ERROR_LIBBAD, ELIBBAD},
  };
  for (auto [code, errnum] : kErrno) {
    if (error->code == code) {
      g_error_free(error);
      // G_SPAWN_ERROR_NOENT, for example, becomes ENOENT and reads "No such file or directory" in
      // the C locale. Codes without a pair keep GLib's own message.
      return std::strerror(errnum);
    }
  }
  return message(error, "spawn failed");
}

// Returns a new reference that the caller owns, or null with `error` filled in. Callers must pass
// at least one argument: for an empty list GLib returns null without setting an error, and the
// code that reports failures would then read a null pointer.
GSubprocess* launch(const std::vector<std::string>& argv, const std::vector<std::string>& unset_env, int flags,
                    GError** error, bool own_process_group = false,
                    const std::vector<std::pair<std::string, std::string>>& set_env = {}) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(flags));
  for (const auto& name : unset_env) g_subprocess_launcher_unsetenv(launcher, name.c_str());
  // Set after the unsetting, so a name found in both lists ends up with its new value. TRUE
  // replaces an inherited one.
  for (const auto& [name, value] : set_env) g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  if (own_process_group) {
    // Runs in the child between fork and exec, where only async-signal-safe calls such as setpgid
    // are allowed. setpgid(0, 0) makes the child the leader of a new group whose number is its own
    // pid.
    g_subprocess_launcher_set_child_setup(launcher, [](gpointer) { setpgid(0, 0); }, nullptr, nullptr);
  }
  std::vector<const gchar*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  // GLib finds the end of the array by this null. The other entries point into `argv`, which
  // outlives the spawn call.
  args.push_back(nullptr);
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, args.data(), error);
  g_object_unref(launcher);
  return process;
}

// Consumes the reference. Null, which GLib gives for a stream that was not piped, becomes an empty
// string. The explicit size keeps NUL bytes inside the output.
std::string take_bytes(GBytes* bytes) {
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

}  // namespace

// Blocks until the program has ended. A program that ran but failed is not an error here: the
// result holds its output with `succeeded` false. Errors are kept for a failed spawn or read.
core::Result<Output, std::string> run(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& unset_env,
                                      const std::vector<std::pair<std::string, std::string>>& set_env) {
  if (argv.empty()) return core::err(std::string("no program"));
  GError* error = nullptr;
  auto process = GRef<GSubprocess>::adopt(launch(argv, unset_env,
                                                 G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE,
                                                 &error, false, set_env));
  if (!process) return core::err(spawn_error_text(error));
  GBytes* out = nullptr;
  GBytes* err = nullptr;
  // Reads both pipes side by side. Reading one to its end first could deadlock, with the child
  // stuck writing to the other once that pipe is full.
  if (!g_subprocess_communicate(process.get(), nullptr, nullptr, &out, &err, &error)) {
    return core::err(message(error, "read failed"));
  }
  Output output;
  output.out = take_bytes(out);
  output.err = take_bytes(err);
  output.succeeded = g_subprocess_get_successful(process.get());
  return output;
}

core::Result<void, std::string> start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& unset_env) {
  if (argv.empty()) return core::err(std::string("no program"));
  GError* error = nullptr;
  GSubprocess* process =
      launch(argv, unset_env, G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE, &error);
  if (!process) return core::err(spawn_error_text(error));
  // GLib's child watch keeps its own reference until the program has ended.
  g_object_unref(process);
  return {};
}

// Shared by the Child and, weakly, by a pending wait. When the last owner lets go, the destructor
// kills the process unless `kill_on_drop` is off.
struct Child::State {
  GRef<GSubprocess> process;
  // Noted at spawn, as GLib no longer gives the identifier once the child has been reaped. 0 means
  // it was already unavailable then, and no signal is sent.
  std::uint32_t pid = 0;
  bool kill_on_drop = true;
  bool waiting = false;
  // Empty until the first wait(); later calls share this promise.
  std::optional<async::Promise<Exit>> exit;
  bool exited = false;

  // Sent at once: GSubprocess would queue it on GLib's worker thread, which a
  // process that is ending may never run. A reaped child has no identifier,
  // so a recycled pid is never hit.
  void deliver(int signal) const {
    if (process && !exited && g_subprocess_get_identifier(process.get()) && pid != 0) {
      ::kill(static_cast<pid_t>(pid), signal);
    }
  }

  ~State() {
    if (kill_on_drop) deliver(SIGKILL);
  }
};

core::Result<Child, std::string> Child::spawn(const Command& command) {
  if (command.argv.empty()) return core::err(std::string("no program"));
  // Each stream adds at most one flag. For `out` and `err`, a value other than Pipe or Null adds
  // none, and the child then inherits this program's stream.
  int flags = command.stdin_pipe ? G_SUBPROCESS_FLAGS_STDIN_PIPE : G_SUBPROCESS_FLAGS_NONE;  // else /dev/null
  if (command.out == Stream::Pipe) flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE;
  if (command.out == Stream::Null) flags |= G_SUBPROCESS_FLAGS_STDOUT_SILENCE;
  if (command.err == Stream::Pipe) flags |= G_SUBPROCESS_FLAGS_STDERR_PIPE;
  if (command.err == Stream::Null) flags |= G_SUBPROCESS_FLAGS_STDERR_SILENCE;
  GError* error = nullptr;
  GSubprocess* process = launch(command.argv, command.unset_env, flags, &error, command.own_process_group, command.set_env);
  if (!process) return core::err(message(error, "spawn failed"));
  Child child;
  child.state_ = std::make_shared<State>();
  child.state_->process = GRef<GSubprocess>::adopt(process);
  child.state_->kill_on_drop = command.kill_on_drop;
  if (const gchar* id = g_subprocess_get_identifier(process)) {
    child.state_->pid = static_cast<std::uint32_t>(std::strtoul(id, nullptr, 10));
  }
  return child;
}

std::uint32_t Child::pid() const { return state_ ? state_->pid : 0; }

bool Child::has_exited() const { return state_ && state_->exited; }

// Can be called repeatedly: GLib is asked once and every caller gets a future of the same promise.
// Needs a spawned child, as `state_` is not checked. Exit code 3 arrives as exited = true and code
// = 3; a kill arrives as exited = false and signal = 9.
async::Future<Exit> Child::wait() {
  if (state_->exit) return state_->exit->future();
  state_->exit.emplace();
  // The callback keeps the process object alive; the state may go first.
  struct Data {
    std::weak_ptr<State> state;
    async::Promise<Exit> promise;
  };
  auto* data = new Data{state_, *state_->exit};
  g_subprocess_wait_async(
      state_->process.get(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user_data) {
        std::unique_ptr<Data> data(static_cast<Data*>(user_data));
        auto* process = G_SUBPROCESS(source);
        Exit exit;
        GError* error = nullptr;
        if (!g_subprocess_wait_finish(process, result, &error)) {
          g_error_free(error);
          exit.wait_failed = true;
        } else if (g_subprocess_get_if_exited(process)) {
          exit.exited = true;
          exit.code = g_subprocess_get_exit_status(process);
        } else if (g_subprocess_get_if_signaled(process)) {
          exit.signal = g_subprocess_get_term_sig(process);
        }
        // Set before the promise, so code resumed by the result already sees has_exited() as true.
        // A failed wait leaves it false, since nothing is then known about the process.
        if (auto state = data->state.lock()) state->exited = !exit.wait_failed;
        data->promise.set(exit);
      },
      data);
  return state_->exit->future();
}

void Child::send_signal(int signal) {
  if (state_) state_->deliver(signal);
}

void Child::kill() {
  if (state_) state_->deliver(SIGKILL);
}

// The pipes are borrowed from the process object and must have been requested in the Command. Take
// a reference to keep one longer than the child.
GOutputStream* Child::stdin_pipe() const { return g_subprocess_get_stdin_pipe(state_->process.get()); }
GInputStream* Child::stdout_pipe() const { return g_subprocess_get_stdout_pipe(state_->process.get()); }
GInputStream* Child::stderr_pipe() const { return g_subprocess_get_stderr_pipe(state_->process.get()); }

// Completes when the program has ended and its output is read to the end. It consumes the stdout
// pipe, so do not combine it with a LineReader on the same stream. Whatever arrives on a piped
// stderr is drained and dropped, and the bytes are returned without a UTF-8 check.
async::Future<core::Result<std::string, std::string>> Child::read_output() {
  using Collected = core::Result<std::string, std::string>;
  async::Promise<Collected> promise;
  auto* data = new async::Promise<Collected>(promise);
  g_subprocess_communicate_async(
      state_->process.get(), nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user_data) {
        std::unique_ptr<async::Promise<Collected>> promise(static_cast<async::Promise<Collected>*>(user_data));
        GBytes* out = nullptr;
        GBytes* err = nullptr;
        GError* error = nullptr;
        if (!g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &out, &err, &error)) {
          promise->set(core::err(message(error, "read failed")));
          return;
        }
        if (err) g_bytes_unref(err);
        promise->set(Collected(take_bytes(out)));
      },
      data);
  return promise.future();
}

LineReader::LineReader(GInputStream* stream, std::size_t buffer_size)
    : data_(GRef<GDataInputStream>::adopt(g_data_input_stream_new(stream))) {
  // A starting size and no limit on line length: GLib enlarges the buffer when a line does not
  // fit.
  g_buffered_input_stream_set_buffer_size(G_BUFFERED_INPUT_STREAM(data_.get()), buffer_size);
  g_data_input_stream_set_newline_type(data_.get(), G_DATA_STREAM_NEWLINE_TYPE_LF);
}

// Start a read only after the previous one has finished, because a GLib input stream handles one
// operation at a time. No value means the stream ended or failed, and the two are not told apart;
// an empty line is a value holding "". The callback data holds the stream, so the reader may be
// destroyed during a read.
async::Future<std::optional<std::string>> LineReader::next() {
  using Line = std::optional<std::string>;
  async::Promise<Line> promise;
  struct Data {
    GRef<GDataInputStream> stream;
    async::Promise<Line> promise;
  };
  g_data_input_stream_read_line_async(
      data_.get(), G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user_data) {
        std::unique_ptr<Data> data(static_cast<Data*>(user_data));
        gsize length = 0;
        GError* error = nullptr;
        char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &error);
        if (!line) {
          if (error) g_error_free(error);
          data->promise.set(std::nullopt);
          return;
        }
        std::string_view raw(line, length);
        // Lines are split at LF alone, so a CRLF ending leaves one CR behind: "ready\r\n" comes
        // out as "ready".
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // Has to come before g_free(), as `raw` points into `line`.
        std::string text = make_valid_utf8(raw);
        g_free(line);
        data->promise.set(std::move(text));
      },
      new Data{data_, promise});
  return promise.future();
}

}  // namespace ime::process
