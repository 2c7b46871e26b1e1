#include "app/mcp/bridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>

#include "app/mcp/unix-socket.h"
#include "core/error.h"
#include "core/utf8.h"

namespace mcp {
namespace {

namespace fs = std::filesystem;

struct Connection {
  int fd = -1;
  fs::path path;
  ~Connection() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
};

using Clock = std::chrono::steady_clock;

// When a call's answer is due, and the limit it was given.
struct Due {
  Clock::time_point at;
  std::chrono::seconds limit;
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()));
  }
};

std::string no_answer_within(const Due& due) {
  return fmt::format("{} within {} s", kNoAnswer, due.limit.count());
}

// 0 on success, else the errno of the failure. A program that takes no
// connections makes connect and the request's write give up at the limit
// (EAGAIN).
int connect_socket(const fs::path& path, int& fd, const Due& due) {
  std::optional<sockaddr_un> address = unix_address(path);
  if (!address) return ENAMETOOLONG;
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const auto left = std::max(due.left(), std::chrono::milliseconds(1));
  const timeval send_limit{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) return 0;
  int error = errno;
  ::close(fd);
  fd = -1;
  return error;
}

bool is_private_dir(const fs::path& dir) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && private_to_user(info);
}

// Why a connected socket is not to be trusted: its server runs as another
// user, or its folder is open to others (who could have put it there). None
// when it is the user's own.
std::optional<std::string> refusal(const Connection& connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    return fmt::format("Refused to use {}: who serves it cannot be told ({}).", connection.path.string(),
                       core::errno_text(errno));
  }
  if (peer.uid != ::getuid()) {
    return fmt::format("Refused to use {}: it is served by another user (uid {}).", connection.path.string(),
                       peer.uid);
  }
  fs::path dir = connection.path.parent_path();
  if (!is_private_dir(dir)) {
    return fmt::format("Refused to use {}: {} is not private to this user.", connection.path.string(), dir.string());
  }
  return std::nullopt;
}

// The first candidate that answers and is the user's own. A candidate that
// answers but is not trusted is closed before anything is sent, and its
// refusal kept; when no candidate is left, the first refusal is the failure,
// else the first candidate's.
core::Result<void, std::string> open_connection(Connection& connection, std::vector<std::string>& refusals,
                                                const Due& due) {
  std::vector<fs::path> candidates = socket_candidates();
  int first_error = 0;
  for (const fs::path& path : candidates) {
    int error = connect_socket(path, connection.fd, due);
    if (error == 0) {
      connection.path = path;
      auto refused = refusal(connection);
      if (!refused) return {};
      refusals.push_back(std::move(*refused));
      ::close(connection.fd);
      connection.fd = -1;
      continue;
    }
    if (&path == &candidates.front()) first_error = error;
  }
  if (!refusals.empty()) return core::err(refusals.front());
  if (first_error == EACCES) return core::err(fmt::format("{}: {}", candidates.front().string(), core::errno_text(EACCES)));
  if (first_error == EAGAIN) return core::err(no_answer_within(due));
  return core::err(std::string(kNotRunning));
}

// Refusals also go to standard error, where the AI tool keeps its servers' words.
void report(const std::vector<std::string>& refusals) {
  for (const std::string& text : refusals) std::fprintf(stderr, "quorvane mcp: %s\n", text.c_str());
}

core::Result<nlohmann::json, std::string> round_trip(const Connection& connection, const Request& request,
                                                     const Due& due) {
  // A program that refuses the connection answers and closes it at once,
  // maybe before the request is written: its answer is read all the same.
  const bool sent = send_all(connection.fd, write_request(request) + "\n");
  if (!sent && errno == EAGAIN) return core::err(no_answer_within(due));
  std::string line;
  char buffer[8192];
  for (;;) {
    const auto left = due.left();
    pollfd ready{connection.fd, POLLIN, 0};
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) return core::err(no_answer_within(due));
    ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && !sent) return core::err(std::string(kNotRunning));
    if (n < 0) return core::err(core::errno_text(errno));
    if (n == 0) break;
    std::string_view got(buffer, static_cast<std::size_t>(n));
    std::size_t lf = got.find('\n');
    line.append(got.substr(0, lf == std::string_view::npos ? got.size() : lf + 1));
    if (lf != std::string_view::npos) break;
  }
  if (line.empty()) return core::err(std::string(kNotRunning));
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  if (!utf8::valid(line)) return core::err(std::string("stream did not contain valid UTF-8"));
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return core::err(std::string(e.what()));
  }
  if (reply.is_object()) {
    if (auto ok = reply.find("ok"); ok != reply.end()) return std::move(*ok);
    if (auto err = reply.find("err"); err != reply.end() && err->is_string()) {
      return core::err(err->get<std::string>());
    }
  }
  return core::err(std::string(kNoAnswer));
}

}  // namespace

std::vector<fs::path> socket_candidates() {
  std::vector<fs::path> candidates{socket_path()};
  if (std::getenv("XDG_RUNTIME_DIR")) return candidates;
  fs::path dir = fs::path("/run/user") / std::to_string(::getuid()) / "quorvane";
  if (is_private_dir(dir)) {
    candidates.push_back(dir / "mcp.sock");
  }
  return candidates;
}

std::chrono::seconds reply_limit(const Request& request) {
  using namespace std::chrono_literals;
  return std::holds_alternative<TranscribeParams>(request) ? 3600s : 30s;
}

core::Result<nlohmann::json, std::string> call_app(const Request& request, std::chrono::steady_clock::time_point asked) {
  const Due due{asked + reply_limit(request), reply_limit(request)};
  if (due.left().count() == 0) return core::err(no_answer_within(due));
  Connection connection;
  std::vector<std::string> refusals;
  auto opened = open_connection(connection, refusals, due);
  report(refusals);
  if (!opened.ok()) return core::err(opened.error());
  return round_trip(connection, request, due);
}

core::Result<std::string, std::string> run_check() {
  Connection connection;
  std::vector<std::string> refusals;
  // A failure is printed by the command line: the refusals only when another candidate answered.
  const Due due{Clock::now() + reply_limit(Ping{}), reply_limit(Ping{})};
  if (auto opened = open_connection(connection, refusals, due); !opened.ok()) return core::err(opened.error());
  report(refusals);
  auto pong = round_trip(connection, Ping{}, due);
  if (!pong.ok()) return core::err(std::move(pong).error());
  return fmt::format("Quorvane is running and AI tools can use it ({}).", connection.path.string());
}

}  // namespace mcp
