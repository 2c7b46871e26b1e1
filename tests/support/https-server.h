#pragma once
// A loopback HTTPS server (https-test-server.py, run by /usr/bin/python3):
// files for download tests, canned replies for POST clients; and the test
// certificate it serves with.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"

namespace testing_support {

// A self-signed certificate for 127.0.0.1, made by openssl: dir/cert.pem and
// dir/key.pem. Skips the test when openssl is missing or fails.
void make_test_certificate(const std::filesystem::path& dir);

// One test certificate for the whole test program, for suites that start a
// server per test: the folder of its cert.pem and key.pem.
const std::filesystem::path& shared_test_certificate();

class HttpsServer {
 public:
  struct Request {
    std::string path;
    std::optional<std::string> range;
    std::string agent;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;
  };

  // Serves work/www; the first path segment of a request chooses how it
  // answers (see the script). Throws when the server does not come up.
  HttpsServer(const std::filesystem::path& work, const std::filesystem::path& cert,
              const std::filesystem::path& key);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:{port}"
  const std::string& base() const { return base_; }
  const std::filesystem::path& root() const { return root_; }

  // The address of a POST endpoint that answers `status` with `body` (kept as
  // www/reply-N.json; no body, no file).
  std::string reply_url(int status, std::string_view body = {});

  // Every request so far, in order; a log line still being written is left
  // for the next call.
  std::vector<Request> requests() const;
  std::vector<std::string> paths() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path log_;
  std::string base_;
  pid_t pid_ = -1;
  int replies_ = 0;
};

// A server over a certificate of its own in work/tls, with a client of the
// program's settings that trusts only that certificate.
class TrustedHttps {
 public:
  explicit TrustedHttps(const std::filesystem::path& work);

  HttpsServer& server() { return server_; }
  const HttpsServer& server() const { return server_; }
  std::string ca_file() const { return (work_ / "tls/cert.pem").string(); }
  const core::http::Agent& client() const { return client_; }

 private:
  std::filesystem::path work_;
  HttpsServer server_;
  core::http::Agent client_;
};

}  // namespace testing_support
