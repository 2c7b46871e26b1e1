#include "app/shortcuts/repeat-watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/error.h"

namespace shortcuts {
namespace {

// The forked watcher shares the memory of a process with many threads, whose
// locks (malloc's among them) may be held by threads that do not exist in
// it: it uses system calls alone, and adds the one X request it needs itself.
constexpr std::uint8_t kGetInputFocus = 43;
constexpr std::size_t kMaxRequest = 255;

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads `size` bytes; false at the end of the stream or on an error.
bool read_all(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Sends `request` (none: nothing), then a round trip, so that the server has
// acted on it before we end. Errors and events on the way are skipped.
bool send_request(int x, const std::uint8_t* request, std::size_t size) {
  std::uint8_t sync[4] = {kGetInputFocus, 0, 0, 0};
  const std::uint16_t units = 1;
  std::memcpy(sync + 2, &units, sizeof units);
  if (size > 0 && !write_all(x, request, size)) return false;
  if (!write_all(x, sync, sizeof sync)) return false;
  for (;;) {
    std::uint8_t reply[32];
    if (!read_all(x, reply, sizeof reply)) return false;
    if (reply[0] == 1) return true;  // the round trip's reply; nothing else awaits one
  }
}

void keep_only(int a, int b) {
  int low = a < b ? a : b;
  int high = a < b ? b : a;
  for (auto [first, last] : {std::pair{3, low - 1}, std::pair{low + 1, high - 1}, std::pair{high + 1, -1}}) {
    if (last != -1 && first > last) continue;
    if (::close_range(static_cast<unsigned>(first), last == -1 ? ~0u : static_cast<unsigned>(last), 0) == 0) continue;
    for (int fd = first; fd <= (last == -1 ? 65535 : last); ++fd) ::close(fd);
  }
}

[[noreturn]] void watch(int commands, int x) {
  keep_only(commands, x);
  // Xlib reads its socket without blocking; the watcher waits for answers.
  ::fcntl(x, F_SETFL, ::fcntl(x, F_GETFL) & ~O_NONBLOCK);
  // Out of the terminal's process group: a Ctrl+C there ends the program,
  // and the watcher must outlive it to put the settings back.
  ::setsid();
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, nullptr);
  ::sigaction(SIGHUP, &ignore, nullptr);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // A first round trip through the code of the last one: what runs after
  // the program is gone is already in memory (an AppImage's files go with it).
  if (!send_request(x, nullptr, 0)) ::_exit(1);
  // Messages: one byte of length, then the request; length 0 drops it.
  std::uint8_t held[kMaxRequest];
  std::size_t held_size = 0;
  for (;;) {
    std::uint8_t size = 0;
    std::uint8_t incoming[kMaxRequest];
    if (!read_all(commands, &size, 1) || !read_all(commands, incoming, size)) break;
    std::memcpy(held, incoming, size);
    held_size = size;
  }
  send_request(x, held, held_size);
  ::_exit(0);
}

}  // namespace

core::Result<std::unique_ptr<RepeatWatch>, std::string> RepeatWatch::start(int x_connection) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return core::err("socketpair: " + core::errno_text(errno));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return core::err("fork: " + core::errno_text(error));
  }
  if (pid == 0) watch(pair[1], x_connection);
  ::close(pair[1]);
  ::close(x_connection);
  return std::unique_ptr<RepeatWatch>(new RepeatWatch(pair[0], pid));
}

RepeatWatch::~RepeatWatch() {
  ::close(commands_);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool RepeatWatch::send(std::span<const std::uint8_t> message) {
  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(commands_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool RepeatWatch::hold(std::span<const std::uint8_t> request) {
  if (request.size() > kMaxRequest) return false;
  std::uint8_t message[1 + kMaxRequest];
  message[0] = static_cast<std::uint8_t>(request.size());
  std::memcpy(message + 1, request.data(), request.size());
  return send({message, 1 + request.size()});
}

bool RepeatWatch::drop() {
  const std::uint8_t none = 0;
  return send({&none, 1});
}

}  // namespace shortcuts
