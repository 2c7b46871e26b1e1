/*
 * Starts the watcher process and sends it messages over a local stream socket. Starting is a
 * handshake: the launched program gets a greeting, forks the real watcher, writes back its pid and
 * exits, and only then does a RepeatWatch exist. From then on each message is one length byte
 * followed by that many bytes of X request, with length zero meaning nothing is held. Closing our
 * end of the socket tells the watcher to act.
 */
#include "app/shortcuts/repeat-watch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/shortcuts/repeat-watcher.h"
#include "core/error.h"

extern char** environ;

namespace shortcuts {
namespace {

// Loops because a stream socket may take only part of the data. MSG_NOSIGNAL turns a vanished peer
// into a false result instead of a SIGPIPE that could end this process.
bool send_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Runs `program` with the watcher's word, `commands` and `x` at the numbers
// the watcher takes them from, the default action for every signal, none
// blocked; it ends once the watcher runs. Its pid, or the system's error.
core::Result<pid_t, std::string> spawn_watcher(const std::filesystem::path& program, int commands, int x) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_adddup2(&actions, commands, kCommandsFd);
  ::posix_spawn_file_actions_adddup2(&actions, x, kXConnectionFd);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string name = "quorvane";
  std::string word(kRepeatWatchWord);
  char* argv[] = {name.data(), word.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return core::err("cannot run " + program.string() + ": " + core::errno_text(error));
  return pid;
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "it exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
  return "it ended with wait status " + std::to_string(status);
}

}  // namespace

core::Result<std::unique_ptr<RepeatWatch>, std::string> RepeatWatch::start(const std::filesystem::path& program,
                                                                           int x_connection) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    int error = errno;
    ::close(x_connection);
    return core::err("socketpair: " + core::errno_text(error));
  }
  // Above the numbers the watcher takes them at, so that neither move
  // overwrites the other.
  int commands = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kXConnectionFd + 1);
  int x = commands < 0 ? -1 : ::fcntl(x_connection, F_DUPFD_CLOEXEC, kXConnectionFd + 1);
  // Built at once, while errno still belongs to the failed fcntl and before the closes can change
  // it. When both copies succeeded, the spawn result replaces it.
  core::Result<pid_t, std::string> spawned = core::err("fcntl: " + core::errno_text(errno));
  ::close(pair[1]);
  ::close(x_connection);
  if (x >= 0) spawned = spawn_watcher(program, commands, x);
  // Our copies must go: while this process held the watcher's end open, the watcher's death would
  // not show as an end of stream on pair[0].
  if (commands >= 0) ::close(commands);
  if (x >= 0) ::close(x);
  if (!spawned.ok()) {
    ::close(pair[0]);
    return core::err(spawned.error());
  }
  // The greeting goes out before the wait, because the launched program reads it before it forks;
  // waiting first would stall both sides until its greeting timeout.
  bool greeted = send_all(pair[0], kRepeatWatchGreeting.data(), kRepeatWatchGreeting.size());
  int status = 0;
  while (::waitpid(spawned.value(), &status, 0) < 0 && errno == EINTR) {
  }
  pid_t watcher = 0;
  // The pid is written before the launched program exits, so after the wait it is already in the
  // socket. MSG_DONTWAIT makes a missing pid a failure instead of a hang.
  if (!greeted || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      ::recv(pair[0], &watcher, sizeof watcher, MSG_DONTWAIT) != sizeof watcher) {
    ::close(pair[0]);
    return core::err("the watcher did not start: " + wait_status_text(status));
  }
  return std::unique_ptr<RepeatWatch>(new RepeatWatch(pair[0], watcher));
}

RepeatWatch::~RepeatWatch() { ::close(commands_); }

bool RepeatWatch::send(std::span<const std::uint8_t> message) {
  return send_all(commands_, message.data(), message.size());
}

// Length and request go out from one buffer: a 12-byte request becomes 13 bytes, the first of them
// 12. An oversized request is refused before anything is sent, so the watcher keeps what it held.
bool RepeatWatch::hold(std::span<const std::uint8_t> request) {
  if (request.size() > kMaxRepeatRequest) return false;
  std::uint8_t message[1 + kMaxRepeatRequest];
  message[0] = static_cast<std::uint8_t>(request.size());
  std::memcpy(message + 1, request.data(), request.size());
  return send({message, 1 + request.size()});
}

// A lone zero length empties what the watcher holds but leaves it running, ready for the next
// hold.
bool RepeatWatch::drop() {
  const std::uint8_t none = 0;
  return send({&none, 1});
}

}  // namespace shortcuts
