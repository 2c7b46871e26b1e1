#include "app/mcp/bridge.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

// 0 on success, else the errno of the failure.
int connect_socket(const fs::path& path, int& fd) {
  std::optional<sockaddr_un> address = unix_address(path);
  if (!address) return ENAMETOOLONG;
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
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
core::Result<void, std::string> open_connection(Connection& connection, std::vector<std::string>& refusals) {
  std::vector<fs::path> candidates = socket_candidates();
  int first_error = 0;
  for (const fs::path& path : candidates) {
    int error = connect_socket(path, connection.fd);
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
  return core::err(std::string(kNotRunning));
}

// Refusals also go to standard error, where the AI tool keeps its servers' words.
void report(const std::vector<std::string>& refusals) {
  for (const std::string& text : refusals) std::fprintf(stderr, "quorvane mcp: %s\n", text.c_str());
}

core::Result<nlohmann::json, std::string> round_trip(const Connection& connection, const Request& request) {
  if (!send_all(connection.fd, write_request(request) + "\n")) return core::err(std::string(kNotRunning));
  std::string line;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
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

core::Result<nlohmann::json, std::string> call_app(const Request& request) {
  Connection connection;
  std::vector<std::string> refusals;
  auto opened = open_connection(connection, refusals);
  report(refusals);
  if (!opened.ok()) return core::err(opened.error());
  return round_trip(connection, request);
}

core::Result<std::string, std::string> run_check() {
  Connection connection;
  std::vector<std::string> refusals;
  // A failure is printed by the command line: the refusals only when another candidate answered.
  if (auto opened = open_connection(connection, refusals); !opened.ok()) return core::err(opened.error());
  report(refusals);
  auto pong = round_trip(connection, Ping{});
  if (!pong.ok()) return core::err(std::move(pong).error());
  return fmt::format("Quorvane is running and AI tools can use it ({}).", connection.path.string());
}

}  // namespace mcp
