#include "app/mcp/control-socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/lib/app-state.h"
#include "app/mcp/handler.h"
#include "app/mcp/request.h"
#include "app/mcp/unix-socket.h"
#include "app/shell/shell.h"
#include "core/error.h"
#include "core/folder-lock.h"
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

// A socket file, known by its device and inode.
struct SocketFile {
  dev_t device;
  ino_t inode;
  bool operator==(const SocketFile&) const = default;
};

struct Slot {
  std::mutex mutex;
  std::shared_ptr<StopSignal> stop;
  SocketFile bound{};  // while `stop` is set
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

void refresh_tray_item(const lib::App& app, ToolsReach reach) {
  shell::post_main([app, reach] {
    TrayItemHook show;
    {
      std::lock_guard lock(hook_mutex());
      show = hook();
    }
    if (show) show(app, reach);
  });
}

// Which came first: the stop signal, the descriptor or the deadline.
enum class Ready { Stop, Fd, Timeout, Error };
Ready wait_for(int fd, const StopSignal& stop, std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Ready::Timeout;
    int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::Error;
    if (n == 0) continue;
    if (fds[0].revents) return Ready::Stop;
    return Ready::Fd;
  }
}

// Connections served at once, each on a thread of the task runtime.
constexpr std::size_t kMaxConnections = 64;
// When all places are taken, a connection that has waited this long for its
// next request gives its place up to the new peer: idle and slow peers never
// lock the others out. A peer of ours writes its request as it connects.
constexpr auto kYieldAfter = std::chrono::milliseconds(500);
// When every place is handling a request, a new peer waits this long for one
// (counted from when the last place was taken), then is refused.
constexpr auto kPlaceWait = std::chrono::seconds(1);

// A connection being served, as the places see it.
struct Peer {
  int fd;
  bool waiting = true;  // for its next request, so its place may be taken
  bool yielded = false;
  std::chrono::steady_clock::time_point waiting_since;
};

class Places {
 public:
  // A place for a new connection, or null when it is to be refused. May
  // wait, for a place given back or one that an idle peer will yield.
  std::shared_ptr<Peer> take(int fd) {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (peers_.size() < kMaxConnections) {
        peers_.push_back(std::make_shared<Peer>(Peer{fd, true, false, now}));
        if (peers_.size() == kMaxConnections) full_since_ = now;
        return peers_.back();
      }
      Peer* oldest = nullptr;
      bool leaving = false;
      for (const auto& peer : peers_) {
        leaving = leaving || peer->yielded;
        if (peer->waiting && !peer->yielded && (!oldest || peer->waiting_since < oldest->waiting_since)) {
          oldest = peer.get();
        }
      }
      if (!leaving && oldest && now >= oldest->waiting_since + kYieldAfter) {
        // Its thread sees the end of the stream, answers why and gives the place back.
        oldest->yielded = true;
        ::shutdown(oldest->fd, SHUT_RD);
        continue;
      }
      std::chrono::steady_clock::time_point until;
      if (leaving) {
        until = now + kPlaceWait;  // the place of the one that yielded
      } else if (oldest) {
        until = oldest->waiting_since + kYieldAfter;
      } else if (now >= full_since_ + kPlaceWait) {
        return nullptr;
      } else {
        until = full_since_ + kPlaceWait;
      }
      freed_.wait_until(lock, until);
    }
  }
  // The connection starts on a request; false when it has yielded its place.
  bool begin_request(Peer& peer) {
    std::lock_guard lock(mutex_);
    if (peer.yielded) return false;
    peer.waiting = false;
    return true;
  }
  void end_request(Peer& peer) {
    std::lock_guard lock(mutex_);
    peer.waiting = true;
    peer.waiting_since = std::chrono::steady_clock::now();
  }
  bool yielded(const Peer& peer) {
    std::lock_guard lock(mutex_);
    return peer.yielded;
  }
  // Before the connection's descriptor is closed, so that no yield reaches
  // a number already reused.
  void give_back(const std::shared_ptr<Peer>& peer) {
    {
      std::lock_guard lock(mutex_);
      std::erase(peers_, peer);
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::chrono::steady_clock::time_point full_since_;
};
Places& places() {
  static Places* p = new Places();  // connections may outlive static destructors
  return *p;
}

// Writes the error reply without waiting for a peer that does not read.
void answer_error(int fd, const std::string& why) {
  const std::string line = write_reply(core::err(why));
  (void)::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A refused peer gets its answer and is closed at once, so that a flood
// holds nothing. Its request, unread, makes the close a reset; the answer
// queued before it is still read (our client reads it even when its write
// failed).
void refuse(int fd, const std::string& why) {
  answer_error(fd, why);
  ::close(fd);
}

// Descriptors kept for the program's own work (audio, files, the bus): a
// connection that would leave fewer free is refused. The kernel hands out the
// lowest free number, so every descriptor below a new one is in use.
bool short_of_descriptors(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) >= limit.rlim_cur - limit.rlim_cur / 4;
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

const std::string& too_long_text() {
  static const std::string text =
      fmt::format("request too long: a request line may hold at most {} bytes, its line feed included", kMaxRequestLine);
  return text;
}

void answer_yielded(int fd) {
  answer_error(fd, "Quorvane closed this connection, which was waiting for a request, to serve another one.");
}

// One request line after another until the peer ends, the stop, a limit or
// a yield. A line over the limit is read to its end and dropped, and
// answered with why.
void serve_lines(const lib::App& app, Peer& peer, const StopSignal& stop) {
  const int fd = peer.fd;
  std::string buffer;
  bool dropping = false;  // the bytes up to the next line feed belong to a line over the limit
  std::chrono::steady_clock::time_point line_started;
  char chunk[8192];
  for (;;) {
    std::size_t lf = buffer.find('\n');
    if (lf == std::string::npos) {
      if (buffer.size() >= kMaxRequestLine) {
        dropping = true;
        buffer.clear();
      }
      const bool idle = buffer.empty() && !dropping;
      const auto deadline = idle ? peer.waiting_since + kIdleLimit : line_started + kLineLimit;
      const Ready ready = wait_for(fd, stop, deadline);
      if (ready == Ready::Timeout) {
        if (dropping) core::log::warn(kLogTarget, "mcp: request too long");
        answer_error(fd, idle ? fmt::format("Quorvane closed this connection: no request came for {} s.",
                                            kIdleLimit.count())
                              : fmt::format("Quorvane closed this connection: a request line did not end within {} s.",
                                            kLineLimit.count()));
        return;
      }
      if (ready != Ready::Fd) return;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        if (places().yielded(peer)) {
          answer_yielded(fd);
        } else if (!buffer.empty() || dropping) {
          core::log::warn(kLogTarget, "mcp: request too long");
        }
        return;
      }
      std::string_view got(chunk, static_cast<std::size_t>(n));
      if (idle) line_started = std::chrono::steady_clock::now();
      if (dropping) {
        const std::size_t end = got.find('\n');
        if (end == std::string_view::npos) continue;
        dropping = false;
        core::log::warn(kLogTarget, "mcp: request too long");
        places().end_request(peer);
        if (!send_all(fd, write_reply(core::err(too_long_text())))) return;
        got.remove_prefix(end + 1);
        line_started = std::chrono::steady_clock::now();
      }
      buffer.append(got);
      continue;
    }
    if (lf >= kMaxRequestLine) {
      core::log::warn(kLogTarget, "mcp: request too long");
      buffer.erase(0, lf + 1);
      places().end_request(peer);
      if (!send_all(fd, write_reply(core::err(too_long_text())))) return;
      line_started = std::chrono::steady_clock::now();
      continue;
    }
    std::string line = buffer.substr(0, lf + 1);
    buffer.erase(0, lf + 1);
    if (!places().begin_request(peer)) return answer_yielded(fd);
    auto request = read_request(line);
    Reply reply = core::err(std::string());
    if (!request.ok()) {
      reply = core::err("bad request: " + request.error());
    } else {
      core::log::info(kLogTarget, "mcp: {}", op_name(*request));
      reply = run_handler(app, std::move(*request));
    }
    places().end_request(peer);
    line_started = std::chrono::steady_clock::now();
    if (!send_all(fd, write_reply(reply))) return;
  }
}

void serve_connection(lib::App app, std::shared_ptr<Peer> peer, std::shared_ptr<StopSignal> stop) {
  // A peer that does not read its replies holds the place no longer than a slow line.
  const timeval send_limit{static_cast<time_t>(kLineLimit.count()), 0};
  ::setsockopt(peer->fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  if (same_user(peer->fd)) {
    serve_lines(app, *peer, *stop);
  } else {
    core::log::warn(kLogTarget, "mcp: refused a connection from another user");
  }
  places().give_back(peer);
  ::close(peer->fd);
}

void accept_loop(lib::App app, int listener, std::shared_ptr<StopSignal> stop) {
  for (;;) {
    pollfd polled[2] = {{stop->fd(), POLLIN, 0}, {listener, POLLIN, 0}};
    const int n = ::poll(polled, 2, -1);
    const int poll_error = errno;
    if (n > 0 && polled[0].revents) break;
    if (n == 0) continue;
    const int fd = n > 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd < 0) {
      const int error = n < 0 ? poll_error : errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      core::log::warn(kLogTarget, "mcp: accept: {}", core::errno_text(error));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (short_of_descriptors(fd)) {
      refuse(fd, "Quorvane is short of file descriptors; try again later.");
      continue;
    }
    std::shared_ptr<Peer> peer = places().take(fd);
    if (!peer) {
      refuse(fd, fmt::format("Quorvane is serving {} connections already; try again when one has closed.",
                             kMaxConnections));
      continue;
    }
    if (!shell::spawn_task([app, peer, stop] { serve_connection(app, peer, stop); })) {
      places().give_back(peer);
      core::log::error(kLogTarget, "mcp: no thread could be started for a connection");
      refuse(fd, "Quorvane could not start a thread for this connection; try again later.");
    }
  }
  ::close(listener);
}

// The directory itself is opened without following a link, so a link
// planted in its place (in a shared /tmp) cannot send the socket elsewhere.
// Its lock is held while the socket is looked at, bound or removed: two
// programs of this user that start or quit at once never take each other's.
core::Result<core::FolderLock, std::string> lock_private_dir(const fs::path& dir) {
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
  if (!private_to_user(st)) {
    ::close(fd);
    return not_private();
  }
  core::FolderLock lock(fd);
  if (!lock.held()) return core::err(core::errno_text(errno));
  return lock;
}

// The socket file at `path`, by device and inode; none when there is none.
std::optional<SocketFile> socket_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return SocketFile{st.st_dev, st.st_ino};
}

// Whether a program listens at `address`: a socket left by one that ended
// refuses the connection. A full backlog is a busy program, not a gone one.
bool answers(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                         errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return connected;
}

struct Listener {
  int fd;
  SocketFile file;
};

// Why the socket did not open; `served` when another program of this user
// answers on it (another login's), which is left alone.
struct OpenFailure {
  std::string text;
  bool served = false;
};

core::Result<Listener, OpenFailure> open_listener(const fs::path& path) {
  auto lock = lock_private_dir(path.parent_path());
  if (!lock.ok()) return core::err(OpenFailure{lock.error()});
  std::optional<sockaddr_un> address = unix_address(path);
  if (!address) return core::err(OpenFailure{core::errno_text(ENAMETOOLONG)});
  if (answers(*address)) return core::err(OpenFailure{"another Quorvane answers on it", true});
  ::unlink(path.c_str());  // a socket left by a program that ended
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::err(OpenFailure{core::errno_text(errno)});
  auto fail = [fd](int errnum) {
    ::close(fd);
    return core::err(OpenFailure{core::errno_text(errnum)});
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return fail(errno);
  if (::listen(fd, SOMAXCONN) != 0) return fail(errno);
  if (::chmod(path.c_str(), 0600) != 0) return fail(errno);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  std::optional<SocketFile> file = socket_file(path);
  if (!file) return fail(ENOENT);
  return Listener{fd, *file};
}

// Removes the socket at `path` only when it is the one this program bound:
// another program's, bound there since, keeps serving.
void remove_own_socket(const fs::path& path, const SocketFile& own) {
  core::FolderLock lock(path.parent_path());
  if (socket_file(path) == own) ::unlink(path.c_str());
}

}  // namespace

void set_tray_item_hook(TrayItemHook show) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(show);
}

void set_enabled(const lib::App& app, bool enabled) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  ToolsReach reach = s.stop ? ToolsReach::Here : ToolsReach::None;
  if (enabled && !s.stop) {
    fs::path path = socket_path();
    auto listener = open_listener(path);
    std::shared_ptr<StopSignal> stop = listener.ok() ? StopSignal::create() : nullptr;
    if (!listener.ok() && listener.error().served) {
      reach = ToolsReach::OtherProgram;
      core::log::warn(kLogTarget, "mcp: another Quorvane of this user answers on {}; AI tools use that one",
                      path.string());
    } else if (!listener.ok()) {
      core::log::error(kLogTarget, "mcp: cannot open {}: {}", path.string(), listener.error().text);
    } else if (!stop) {
      core::log::error(kLogTarget, "mcp: cannot open {}: {}", path.string(), core::errno_text(errno));
      remove_own_socket(path, listener->file);
      ::close(listener->fd);
    } else if (int fd = listener->fd; !shell::spawn_task([app, fd, stop] { accept_loop(app, fd, stop); })) {
      core::log::error(kLogTarget, "mcp: {}", "no thread for the accept loop");
      remove_own_socket(path, listener->file);
      ::close(fd);
    } else {
      s.stop = stop;
      s.bound = listener->file;
      reach = ToolsReach::Here;
      core::log::info(kLogTarget, "mcp: AI tools can use Quorvane ({})", path.string());
    }
  } else if (!enabled && s.stop) {
    std::shared_ptr<StopSignal> stop = std::move(s.stop);
    s.stop.reset();
    stop->stop();
    remove_own_socket(socket_path(), s.bound);
    reach = ToolsReach::None;
    core::log::info(kLogTarget, "mcp: off");
  }
  refresh_tray_item(app, reach);
}

}  // namespace mcp
