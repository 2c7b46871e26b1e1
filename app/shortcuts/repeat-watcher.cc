#include "app/shortcuts/repeat-watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace shortcuts {
namespace {

// The one X request the watcher makes itself: a round trip.
constexpr std::uint8_t kGetInputFocus = 43;
// A program that started us greets at once; anyone else gets this long.
constexpr int kGreetingWaitMs = 5000;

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

int socket_option(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 ? value : -1;
}

// What only the program that started us gives: a local stream socket that
// greets, and a stream socket beside it.
bool started_by_the_program() {
  if (socket_option(kCommandsFd, SO_DOMAIN) != AF_UNIX || socket_option(kCommandsFd, SO_TYPE) != SOCK_STREAM ||
      socket_option(kXConnectionFd, SO_TYPE) != SOCK_STREAM) {
    return false;
  }
  char got[kRepeatWatchGreeting.size()];
  std::size_t have = 0;
  while (have < sizeof got) {
    pollfd readable = {kCommandsFd, POLLIN, 0};
    int ready = ::poll(&readable, 1, kGreetingWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(kCommandsFd, got + have, sizeof got - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return std::memcmp(got, kRepeatWatchGreeting.data(), sizeof got) == 0;
}

// Keeps the last request the program gave until its socket ends or we are
// asked to end, then sends it.
void watch(int ends) {
  std::uint8_t held[kMaxRepeatRequest];
  std::size_t held_size = 0;
  for (;;) {
    pollfd ready[2] = {{kCommandsFd, POLLIN, 0}, {ends, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // What the program sent before an end was asked for counts first.
    if (ready[0].revents != 0) {
      std::uint8_t size = 0;
      std::uint8_t incoming[kMaxRepeatRequest];
      if (!read_all(kCommandsFd, &size, 1) || !read_all(kCommandsFd, incoming, size)) break;
      std::memcpy(held, incoming, size);
      held_size = size;
    } else if (ready[1].revents != 0) {
      break;
    }
  }
  send_request(kXConnectionFd, held, held_size);
}

}  // namespace

int run_repeat_watcher() {
  if (!started_by_the_program()) {
    std::fprintf(stderr, "quorvane: %.*s is started by Quorvane itself while a shortcut is held\n",
                 static_cast<int>(kRepeatWatchWord.size()), kRepeatWatchWord.data());
    return 2;
  }
  ::close_range(kXConnectionFd + 1, ~0u, 0);
  // Xlib reads its socket without blocking; the watcher waits for answers.
  ::fcntl(kXConnectionFd, F_SETFL, ::fcntl(kXConnectionFd, F_GETFL) & ~O_NONBLOCK);
  // A first round trip through the code of the last one: what runs after the
  // program is gone is already in memory (an AppImage's files go with it).
  if (!send_request(kXConnectionFd, nullptr, 0)) return 1;
  // Ends asked for (a service manager stops every process of the program)
  // still put the rate back; blocked before the fork, read from a descriptor.
  sigset_t ends;
  sigemptyset(&ends);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ends, signal);
  ::sigprocmask(SIG_BLOCK, &ends, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The watcher is no child of the program: an update restart, which
  // replaces the program's image, leaves nothing for it to reap.
  pid_t watcher = ::fork();
  if (watcher < 0) return 1;
  if (watcher > 0) {
    return write_all(kCommandsFd, reinterpret_cast<const std::uint8_t*>(&watcher), sizeof watcher) ? 0 : 1;
  }
  // Out of the terminal's session: a Ctrl+C or a closed terminal ends the
  // program, and the watcher must outlive it.
  ::setsid();
  // Started through /proc/self/exe, it would be called "exe".
  ::prctl(PR_SET_NAME, "quorvane-repeat");
  // Nothing of the program's kept busy: its folder, its standard streams.
  (void)::chdir("/");
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd : {0, 1, 2}) ::dup2(null, fd);
  ::close(null);
  watch(::signalfd(-1, &ends, SFD_CLOEXEC));
  return 0;
}

}  // namespace shortcuts
