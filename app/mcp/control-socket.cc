#include "app/mcp/control-socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
  for (;;) {
    Ready ready = wait_for(listener, *stop);
    if (ready == Ready::Stop) break;
    int fd = ready == Ready::Fd ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd < 0) {
      if (ready == Ready::Fd && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      core::log::warn(kLogTarget, "mcp: accept: {}", core::errno_text(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (!shell::spawn_task([app, fd, stop] { serve_connection(app, fd, stop); })) ::close(fd);
  }
  ::close(listener);
}

// The directory itself is opened without following a link, so a link
// planted in its place (in a shared /tmp) cannot send the socket elsewhere.
core::Result<void, std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(fs::symlink_status(dir))) return core::err(ec.message());
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return core::err(fmt::format("{} is not private to this user", dir.string()));
    return core::err(core::errno_text(errno));
  }
  struct stat st {};
  bool changed = ::fchmod(fd, 0700) == 0;
  int change_error = errno;
  bool read = ::fstat(fd, &st) == 0;
  int read_error = errno;
  ::close(fd);
  if (!changed) return core::err(core::errno_text(change_error));
  if (!read) return core::err(core::errno_text(read_error));
  if ((st.st_mode & 077) != 0 || st.st_uid != ::getuid()) {
    return core::err(fmt::format("{} is not private to this user", dir.string()));
  }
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
