/*
 * Runs each request on its own libcurl multi handle, driven by the calling thread. Agent::start
 * configures the transfer and pumps it until the final headers are in, then hands the State to a
 * Response, whose read goes on pumping the same handles. The callbacks run inside those pumping
 * calls, so State needs no lock; only the interrupt flag may be touched by other threads. libcurl
 * keeps raw pointers to the State, its error buffer and its upload, so the State lives on the heap
 * and stays at one address while its owner moves.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "build-info.h"

namespace core::http {
namespace {

// Body bytes held between reads before libcurl is asked to pause.
constexpr std::size_t kHighWater = 256 * 1024;
// Bounds how late a raised interrupt flag is noticed, as it is looked at between waits.
constexpr int kPollSliceMs = 100;

// libcurl's global set-up must come before handles are made; call_once also makes a second thread
// wait until the first has finished it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A connect that times out has another code, CURLE_OPERATION_TIMEDOUT, and so does not count as
// unreachable.
bool unreachable(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT;
}

// Only `line` is folded to lower case, so `prefix` must already be lower case: "Location: /a"
// matches "location:", but nothing matches a prefix with a capital.
bool starts_with_ci(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

AgentOptions default_options() {
  AgentOptions options;
  options.user_agent = std::string(build_info::kUserAgent);
  options.connect_timeout = std::chrono::seconds(30);
  options.stall_limit = std::chrono::seconds(60);
  options.max_redirects = 10;
  return options;
}

// Everything one transfer owns. The callbacks fill it and set `paused`; perform sets `done` and
// `result`; read consumes `pending` from `pending_pos` on.
struct Response::State {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string upload;  // a POST body, kept alive for libcurl
  const std::atomic<bool>* interrupt = nullptr;

  std::string pending;  // body bytes not yet read
  std::size_t pending_pos = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  // The final response's headers are complete (a followed redirect's are not).
  bool headers_done = false;
  bool block_has_location = false;
  long status = 0;

  // The order matters: the easy handle leaves the multi handle before either is freed, and the
  // header list goes last because the easy handle refers to it. The null checks cover a start that
  // failed half-way.
  ~State() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  std::size_t buffered() const { return pending.size() - pending_pos; }
  bool interrupted() const { return interrupt && interrupt->load(); }

  // Prefers the detailed message libcurl left in the buffer, without its line end, and falls back
  // to the general text for the result code.
  std::string error_text() const {
    if (error_buffer[0]) {
      std::string_view text(error_buffer);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      return std::string(text);
    }
    return curl_easy_strerror(result);
  }

  // Gets one header line per call, the blank line that ends a block included. With a 302 carrying
  // Location and then a 200, the first block is passed over and the second sets `status` to 200. A
  // 100 block is passed over as interim, while a 304 without Location counts as final.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      bool followed = code >= 300 && code < 400 && self->block_has_location;
      if (code >= 200 && !followed) {
        self->headers_done = true;
        self->status = code;
      }
      // Cleared for each block, or the Location of one answer would be held against the next.
      self->block_has_location = false;
    } else if (starts_with_ci(line, "location:")) {
      self->block_has_location = true;
    }
    return n;
  }

  // Stores a piece of the body, or refuses it whole when the reader is behind. The check comes
  // before the append, so the buffer can pass kHighWater by part of one piece.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    std::size_t n = size * count;
    // Body data without an accepted header block still has to end the wait in start, so the status
    // is taken here.
    if (!self->headers_done) {
      self->headers_done = true;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &self->status);
    }
    if (self->buffered() >= kHighWater) {
      self->paused = true;
      // This return value means that nothing was taken: libcurl keeps the piece and delivers it
      // again after the transfer is resumed.
      return CURL_WRITEFUNC_PAUSE;
    }
    // Read bytes are dropped only once all are read, which saves moving the rest forward after
    // each small read.
    if (self->pending_pos == self->pending.size()) {
      self->pending.clear();
      self->pending_pos = 0;
    }
    self->pending.append(data, n);
    return n;
  }

  // One round of transfer work, without waiting.
  void perform() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    // The end of a transfer is reported only through this queue, so it is drained after each
    // round.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
  }
  // Waits for socket activity for at most one slice, so flags are seen soon.
  void wait() { curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr); }
};

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const { return state_->status; }

// Serves buffered bytes before it looks at `done`, so data that came in ahead of a failure is
// still delivered and the error follows on a later call. The buffer needs room for at least one
// byte, since a result of 0 stands for the end.
Result<std::size_t, Error> Response::read(std::span<char> buffer) {
  State& s = *state_;
  while (s.buffered() == 0) {
    if (s.done) {
      if (s.result != CURLE_OK) return err(Error{false, s.error_text()});
      return std::size_t{0};
    }
    if (s.interrupted()) return err(Error{true, "interrupted"});
    if (s.paused) {
      // Cleared before the call, because on_body may run inside it and set the flag again.
      s.paused = false;
      // Resuming hands the held-back data to the body callback right here.
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
      continue;
    }
    s.perform();
    // No wait when the round brought data or the end; otherwise the caller would sit out a slice
    // for nothing.
    if (s.buffered() == 0 && !s.done) s.wait();
  }
  // With 300 bytes buffered and room for 100, this copies 100, moves `pending_pos` on by 100 and
  // leaves 200 for the next call.
  std::size_t n = std::min(buffer.size(), s.buffered());
  std::memcpy(buffer.data(), s.pending.data() + s.pending_pos, n);
  s.pending_pos += n;
  return n;
}

// What sets GET and POST apart for start. `body` points at the parameter of post, which outlives
// the call.
struct Agent::Method {
  std::string* body = nullptr;  // null: GET; moved into the request
  std::chrono::milliseconds limit{0};
  bool statuses_are_errors = true;
};

Agent::Agent(AgentOptions options) : options_(std::move(options)) { global_init(); }

Result<Response, Error> Agent::get(const std::string& url, const std::vector<std::string>& headers,
                                   std::chrono::milliseconds limit) const {
  return start(url, headers, Method{nullptr, limit, true});
}

Result<Response, Error> Agent::post(const std::string& url, const std::vector<std::string>& headers, std::string body,
                                    std::chrono::milliseconds limit) const {
  return start(url, headers, Method{&body, limit, false});
}

// Returns as soon as the status is known, with the body mostly still to come. Early returns free
// the handles through the State's destructor. A transfer that fails after its headers still gives
// a Response, and read reports the failure.
Result<Response, Error> Agent::start(const std::string& url, const std::vector<std::string>& headers,
                                     const Method& method) const {
  auto state = std::make_unique<Response::State>();
  Response::State& s = *state;
  s.interrupt = options_.interrupt;
  s.multi = curl_multi_init();
  s.easy = curl_easy_init();
  if (!s.multi || !s.easy) return err(Error{false, "could not create an HTTP client"});
  for (const std::string& header : headers) s.headers = curl_slist_append(s.headers, header.c_str());

  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  if (method.body) {
    // libcurl does not copy POSTFIELDS, so the body moves to its lasting place before its address
    // is handed over.
    s.upload = std::move(*method.body);
    // No "Expect: 100-continue" round trip before a large body.
    s.headers = curl_slist_append(s.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.upload.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.upload.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  // A limit of zero sets no timeout for the whole request.
  if (method.limit.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(method.limit.count()));
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error_buffer);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // libcurl leaves a paused transfer (a reader behind) out of this count.
  if (options_.stall_limit.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_limit.count()));
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (s.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kHighWater));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::State::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::State::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  if (curl_multi_add_handle(s.multi, e) != CURLM_OK) return err(Error{false, "could not start the request"});

  // The flag is checked before each round, so an interrupt raised early ends the request without
  // network work.
  while (!s.headers_done && !s.done) {
    if (s.interrupted()) return err(Error{true, "interrupted"});
    s.perform();
    if (!s.headers_done && !s.done) s.wait();
  }
  if (!s.headers_done) {
    if (s.result != CURLE_OK) return err(Error{false, s.error_text(), 0, unreachable(s.result)});
    // A transfer can end well without an accepted header block; its status then comes from the
    // handle.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &s.status);
  }
  if (method.statuses_are_errors && s.status >= 400) {
    return err(Error{false, fmt::format("server answered with status {}", s.status), s.status});
  }
  return Response(std::move(state));
}

}  // namespace core::http
