/*
 * Runs a Python HTTPS server on the loopback address as a child process, makes the certificate it
 * serves with, and reads back what it was asked. Parent and child talk through files in the work
 * folder: the port file says where the server listens, www holds the canned replies, and the log
 * holds one JSON object a line. The constructor returns only once the port file exists, so base()
 * is complete from then on, and the destructor ends the child and reaps it.
 */
#include "tests/support/https-server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "tests/support/test-support.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

void make_test_certificate(const fs::path& dir) {
  require_program("openssl");
  fs::create_directories(dir);
  // Clients match an IP address against the subjectAltName entry, so the CN alone would not do.
  // -nodes leaves the key unencrypted, so the server can load it without a passphrase.
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                        " -keyout '" + (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                        "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) skip("openssl cannot make a test certificate");
}

const fs::path& shared_test_certificate() {
  // Both statics are set once, at the first call. dir has to come before made, whose initialiser
  // writes the certificate into it.
  static const TempDir dir;
  static const bool made = (make_test_certificate(dir.path()), true);
  (void)made;
  return dir.path();
}

namespace {

// The certificate first: the server starts with it.
const fs::path& certified(const fs::path& work) {
  make_test_certificate(work / "tls");
  return work;
}

core::http::AgentOptions trusting(const fs::path& cert) {
  core::http::AgentOptions options = core::http::default_options();
  options.ca_file = cert.string();
  return options;
}

}  // namespace

// Members are initialised in the order the class declares them, and certified() runs while
// server_'s arguments are evaluated. So the certificate exists before the server process starts
// and before the client is given its path.
TrustedHttps::TrustedHttps(const fs::path& work)
    : work_(work),
      server_(certified(work), work / "tls/cert.pem", work / "tls/key.pem"),
      client_(trusting(work / "tls/cert.pem")) {}

HttpsServer::HttpsServer(const fs::path& work, const fs::path& cert, const fs::path& key)
    : root_(work / "www"), log_(work / "requests.jsonl") {
  require_program("/usr/bin/python3");
  fs::create_directories(root_);
  fs::path port_file = work / "port";
  std::vector<std::string> args = {"/usr/bin/python3", (source_dir() / "tests/support/https-test-server.py").string(),
                                   "--root", root_.string(), "--cert", cert.string(), "--key", key.string(),
                                   "--log", log_.string(), "--port-file", port_file.string()};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until posix_spawn has
  // returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start the test server");
  }
  // Waits up to 200 × 50 ms, about 10 seconds. The waitpid in each round makes a server that dies
  // at once fail the test straight away, not after the full wait.
  for (int i = 0; i < 200 && !fs::exists(port_file); ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the test server ended at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!fs::exists(port_file)) throw std::runtime_error("the test server did not start");
  base_ = "https://127.0.0.1:" + read_file(port_file);
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string HttpsServer::reply_url(int status, std::string_view body) {
  std::string name = "none";
  // The counter gives each body a file of its own, so earlier addresses keep their answers: a
  // first call with status 200 and a body gives /reply-200/reply-1.json. An empty body gives
  // /reply-204/none for status 204 and leaves the counter alone.
  if (!body.empty()) {
    name = "reply-" + std::to_string(++replies_) + ".json";
    write_file(root_ / name, body);
  }
  return base_ + "/reply-" + std::to_string(status) + "/" + name;
}

std::vector<HttpsServer::Request> HttpsServer::requests() const {
  std::vector<Request> out;
  const std::string log = read_file(log_);
  // Parses the whole log again at every call. Text after the last newline is never parsed, so a
  // half-written object cannot make the JSON parser throw.
  for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    auto j = nlohmann::json::parse(log.substr(start, end - start));
    Request r{j["path"], std::nullopt, j["agent"].is_string() ? j["agent"].get<std::string>() : "", j["method"], {},
              j["body"]};
    if (j["range"].is_string()) r.range = j["range"].get<std::string>();
    for (const auto& header : j["headers"]) r.headers.emplace_back(header[0], header[1]);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> HttpsServer::paths() const {
  std::vector<std::string> out;
  for (const Request& r : requests()) out.push_back(r.path);
  return out;
}

}  // namespace testing_support
