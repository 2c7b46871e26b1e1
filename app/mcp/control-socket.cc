#include "app/mcp/control-socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/lib/app-state.h"
#include "app/mcp/handler.h"
#include "app/mcp/request.h"
#include "app/mcp/unix-socket.h"
#include "app/shell/shell.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"

namespace mcp {
namespace {

namespace fs = std::filesystem;

// A broadcast stop: closing the pipe's write end wakes every waiter that polls
// the read end, also one that starts waiting later. Waiters share ownership,
// so the read end stays open until the last one is gone.
class StopSignal {
 public:
  static std::shared_ptr<StopSignal> create() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    return std::shared_ptr<StopSignal>(new StopSignal(fds[0], fds[1]));
  }
  ~StopSignal() {
    stop();
    ::close(read_fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void stop() {
    std::lock_guard lock(mutex_);
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  int fd() const { return read_fd_; }

 private:
  StopSignal(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  std::mutex mutex_;
  int read_fd_;
  int write_fd_;
};

struct Slot {
  std::mutex mutex;
  std::shared_ptr<StopSignal> stop;
};
Slot& slot() {
  static Slot* s = new Slot();  // connections may outlive static destructors
  return *s;
}

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
TrayItemHook& hook() {
  static TrayItemHook* h = new TrayItemHook();
  return *h;
}

void refresh_tray_item(const lib::App& app, bool on) {
  shell::post_main([app, on] {
    TrayItemHook show;
    {
      std::lock_guard lock(hook_mutex());
      show = hook();
    }
    if (show) show(app, on);
  });
}

// Which of the two is ready: the stop signal or the descriptor.
enum class Ready { Stop, Fd, Error };
Ready wait_for(int fd, const StopSignal& stop) {
  pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::Error;
    if (fds[0].revents) return Ready::Stop;
    return Ready::Fd;
  }
}

// Connections served at once, each on a thread of the task runtime. When all
// places are taken a new peer waits for one, but only while they have been
// taken for less than kPlaceWait: behind peers that keep their connections
// idle the others are refused at once, with an answer.
constexpr std::size_t kMaxConnections = 64;
constexpr auto kPlaceWait = std::chrono::seconds(1);
// How long a refused peer's socket stays open for its request to be dropped.
constexpr auto kRefusedLinger = std::chrono::seconds(2);

class Places {
 public:
  bool take() {
    std::unique_lock lock(mutex_);
    if (taken_ >= kMaxConnections &&
        !freed_.wait_until(lock, full_since_ + kPlaceWait, [this] { return taken_ < kMaxConnections; })) {
      return false;
    }
    if (++taken_ == kMaxConnections) full_since_ = std::chrono::steady_clock::now();
    return true;
  }
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      --taken_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t taken_ = 0;
  std::chrono::steady_clock::time_point full_since_;
};
Places& places() {
  static Places* p = new Places();  // connections may outlive static destructors
  return *p;
}

// A refused peer gets its answer and the end of the stream at once. Its
// socket stays open a moment, its bytes read and dropped, so that a peer
// still writing its request reads the answer instead of a broken pipe.
struct Refused {
  int fd;
  std::chrono::steady_clock::time_point until;
};

void refuse(int fd, const std::string& why, std::vector<Refused>& refused) {
  const std::string line = write_reply(core::err(why));
  (void)::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  refused.push_back({fd, std::chrono::steady_clock::now() + kRefusedLinger});
}

// Closes the refused sockets whose peer hung up or whose time is over.
void drop_refused(std::vector<Refused>& refused, const std::vector<pollfd>& polled) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Refused> kept;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    bool done = now >= refused[i].until;
    if (!done && polled[i + 2].revents) {
      char scratch[8192];
      const ssize_t got = ::recv(refused[i].fd, scratch, sizeof scratch, MSG_DONTWAIT);
      done = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    if (done) {
      ::close(refused[i].fd);
    } else {
      kept.push_back(refused[i]);
    }
  }
  refused = std::move(kept);
}

Reply run_handler(const lib::App& app, Request request) {
  try {
    return handle_request(app, std::move(request));
  } catch (const std::exception& e) {
    return core::err(std::string("the request handler failed: ") + e.what());
  } catch (...) {
    return core::err(std::string("the request handler failed"));
  }
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof cred &&
         cred.uid == ::getuid();
}

void serve_connection(lib::App app, int fd, std::shared_ptr<StopSignal> stop) {
  struct Place {
    ~Place() { places().give_back(); }
  } place;
  if (!same_user(fd)) {
    core::log::warn(kLogTarget, "mcp: refused a connection from another user");
    ::close(fd);
    return;
  }
  std::string buffer;
  char chunk[8192];
  for (;;) {
    std::size_t lf = buffer.find('\n');
    if (lf == std::string::npos && buffer.size() < kMaxRequestLine) {
      Ready ready = wait_for(fd, *stop);
      if (ready != Ready::Fd) break;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        if (!buffer.empty()) core::log::warn(kLogTarget, "mcp: request too long");
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (lf == std::string::npos || lf >= kMaxRequestLine) {
      core::log::warn(kLogTarget, "mcp: request too long");
      break;
    }
    std::string line = buffer.substr(0, lf + 1);
    buffer.erase(0, lf + 1);
    auto request = read_request(line);
    Reply reply = core::err(std::string());
    if (!request.ok()) {
      reply = core::err("bad request: " + request.error());
    } else {
      core::log::info(kLogTarget, "mcp: {}", op_name(*request));
      reply = run_handler(app, std::move(*request));
    }
    if (!send_all(fd, write_reply(reply))) break;
  }
  ::close(fd);
}

void accept_loop(lib::App app, int listener, std::shared_ptr<StopSignal> stop) {
  std::vector<Refused> refused;
  for (;;) {
    std::vector<pollfd> polled{{stop->fd(), POLLIN, 0}, {listener, POLLIN, 0}};
    for (const Refused& r : refused) polled.push_back({r.fd, POLLIN, 0});
    int timeout = -1;
    if (!refused.empty()) {
      const auto left = refused.front().until - std::chrono::steady_clock::now();
      timeout = static_cast<int>(std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
    }
    const int n = ::poll(polled.data(), polled.size(), timeout);
    const int poll_error = errno;
    if (n > 0 && polled[0].revents) break;
    drop_refused(refused, polled);
    if (n == 0 || (n > 0 && !polled[1].revents)) continue;
    const int fd = n > 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd < 0) {
      const int error = n < 0 ? poll_error : errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      core::log::warn(kLogTarget, "mcp: accept: {}", core::errno_text(error));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (!places().take()) {
      refuse(fd, fmt::format("Quorvane is serving {} connections already; try again when one has closed.",
                             kMaxConnections),
             refused);
      continue;
    }
    if (!shell::spawn_task([app, fd, stop] { serve_connection(app, fd, stop); })) {
      places().give_back();
      core::log::error(kLogTarget, "mcp: no thread could be started for a connection");
      refuse(fd, "Quorvane could not start a thread for this connection; try again later.", refused);
    }
  }
  for (const Refused& r : refused) ::close(r.fd);
  ::close(listener);
}

// The directory itself is opened without following a link, so a link
// planted in its place (in a shared /tmp) cannot send the socket elsewhere.
core::Result<void, std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(fs::symlink_status(dir))) return core::err(ec.message());
  auto not_private = [&dir] { return core::err(fmt::format("{} is not private to this user", dir.string())); };
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return not_private();
    return core::err(core::errno_text(errno));
  }
  auto failed = [fd](int error) {
    ::close(fd);
    return core::err(core::errno_text(error));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  // Another user's folder is refused as it is found: its mode is not ours to
  // change, also when we run as root.
  if (st.st_uid != ::getuid()) {
    ::close(fd);
    return not_private();
  }
  if (::fchmod(fd, 0700) != 0 || ::fstat(fd, &st) != 0) return failed(errno);
  ::close(fd);
  if (!private_to_user(st)) return not_private();
  return {};
}

core::Result<int, std::string> open_listener(const fs::path& path) {
  if (auto made = make_private_dir(path.parent_path()); !made.ok()) return core::err(made.error());
  ::unlink(path.c_str());
  std::optional<sockaddr_un> address = unix_address(path);
  if (!address) return core::err(core::errno_text(ENAMETOOLONG));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::err(core::errno_text(errno));
  auto fail = [fd](int errnum) {
    ::close(fd);
    return core::err(core::errno_text(errnum));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return fail(errno);
  if (::listen(fd, SOMAXCONN) != 0) return fail(errno);
  if (::chmod(path.c_str(), 0600) != 0) return fail(errno);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

}  // namespace

void set_tray_item_hook(TrayItemHook show) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(show);
}

void set_enabled(const lib::App& app, bool enabled) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (enabled && !s.stop) {
    fs::path path = socket_path();
    auto listener = open_listener(path);
    std::shared_ptr<StopSignal> stop = listener.ok() ? StopSignal::create() : nullptr;
    if (!listener.ok()) {
      core::log::error(kLogTarget, "mcp: cannot open {}: {}", path.string(), listener.error());
    } else if (!stop) {
      core::log::error(kLogTarget, "mcp: cannot open {}: {}", path.string(), core::errno_text(errno));
      ::close(*listener);
    } else if (int fd = *listener; !shell::spawn_task([app, fd, stop] { accept_loop(app, fd, stop); })) {
      core::log::error(kLogTarget, "mcp: {}", "no thread for the accept loop");
      ::close(fd);
    } else {
      s.stop = stop;
      core::log::info(kLogTarget, "mcp: AI tools can use Quorvane ({})", path.string());
    }
  } else if (!enabled && s.stop) {
    std::shared_ptr<StopSignal> stop = std::move(s.stop);
    s.stop.reset();
    stop->stop();
    ::unlink(socket_path().c_str());
    core::log::info(kLogTarget, "mcp: off");
  }
  refresh_tray_item(app, s.stop != nullptr);
}

}  // namespace mcp
