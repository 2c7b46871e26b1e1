#pragma once
// The one blocking HTTPS client, on libcurl. A request answers once the final
// response's headers are in; the body is then pulled in reads, so a caller
// streams it to disk and checks its own flags between reads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace core::http {

struct AgentOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer that gets less than a byte a second for this long gives up,
  // the wait for the answer included; a slow one that moves goes on.
  std::chrono::seconds stall_limit{60};
  long max_redirects = 10;
  // PEM bundle trusted in place of the system store; empty: the system store.
  std::string ca_file;
  // Raised from any thread: a connect or read in progress gives up within
  // about 100 ms instead of waiting for a silent server.
  const std::atomic<bool>* interrupt = nullptr;
};

// The program-wide client settings: the program's user agent, 30 seconds to
// connect and 60 seconds without data, with no limit on the whole request.
AgentOptions default_options();

struct Error {
  bool interrupted = false;
  std::string text;
  // The answer's status when the error is a status of 400 or above.
  long status = 0;
  // Nobody answered: no network, no address for the host, nothing listening.
  bool unreachable = false;
};

class Response {
 public:
  struct State;
  explicit Response(std::unique_ptr<State> state);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  // Up to buffer.size() bytes of the body; 0 once it has ended.
  Result<std::size_t, Error> read(std::span<char> buffer);

 private:
  std::unique_ptr<State> state_;
};

class Agent {
 public:
  explicit Agent(AgentOptions options);

  // GET with extra header lines ("Range: bytes=10-"). Only https is spoken,
  // also after a redirect; a status of 400 or above is an error. A `limit`
  // ends the whole request, reading the body included, with an error.
  Result<Response, Error> get(const std::string& url, const std::vector<std::string>& headers = {},
                              std::chrono::milliseconds limit = {}) const;

  // POST of `body`; every status comes back as a response. The whole request,
  // reading the body included, ends with an error after `limit`.
  Result<Response, Error> post(const std::string& url, const std::vector<std::string>& headers, std::string body,
                               std::chrono::milliseconds limit) const;

 private:
  struct Method;
  Result<Response, Error> start(const std::string& url, const std::vector<std::string>& headers,
                                const Method& method) const;

  AgentOptions options_;
};

// A service: its base address and the client that reaches it.
struct Endpoint {
  std::string base;
  const Agent* client = nullptr;
};

}  // namespace core::http
