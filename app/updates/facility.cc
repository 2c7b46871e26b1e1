/*
 * Finds a newer release, fetches it and hands it to the installer, with failures returned as text
 * in a Result. check() walks the endpoints until one yields a valid manifest, compares its version
 * with the running one and returns an Update, which the caller passes to download_and_install().
 * That call runs in a fixed order: parse the signature, match the signed file name with the
 * offered version, download, verify the file's bytes, install. One Deadline spans the requests of
 * a check and another the download, and read_body() caps how much either may receive. The methods
 * are const and work from the configuration, key and HTTP client set up in build().
 */
#include "app/updates/facility.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "build-info.h"
#include "core/http.h"
#include "core/log.h"

namespace updates {
namespace {

constexpr std::string_view kTarget = "updater";
// Looked up in this order in the manifest's "platforms".
const std::vector<std::string> kPlatformKeys = {"linux-x86_64-appimage", "linux-x86_64"};

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A manifest is a few hundred bytes; a server must not fill the memory.
constexpr std::size_t kManifestLimit = 64 * 1024;
// No release comes near it; more is refused before its signature is checked.
constexpr std::uint64_t kDownloadCap = std::uint64_t(500) << 20;

constexpr std::string_view kProduct = "Quorvane";
// The architecture as release file names write it.
constexpr std::string_view kReleaseArch = "amd64";
constexpr std::string_view kCompressed = ".tar.gz";

// "Quorvane_<version>_amd64.AppImage": the name this build's AppImage of
// `version` is released under; kCompressed is added when it is compressed.
std::string release_file_name(const std::string& version) {
  return fmt::format("{}_{}_{}.AppImage", kProduct, version, kReleaseArch);
}

using PieceTaker = std::function<core::Result<void, std::string>(std::string_view piece)>;

// Hands the body to `take` piece by piece; `too_large` once it has more than
// `limit` bytes.
core::Result<void, std::string> read_body(core::http::Response& response, std::uint64_t limit,
                                          std::string_view too_large, const PieceTaker& take) {
  // The running total is compared before the piece is handed over, so `take` never sees a byte of
  // the piece that crosses the limit. A body of exactly `limit` bytes passes: with kManifestLimit,
  // 65536 bytes are accepted and 65537 refused.
  std::uint64_t total = 0;
  std::array<char, 64 * 1024> buffer;
  while (true) {
    auto n = response.read(buffer);
    if (!n) return core::err(std::move(n).error().text);
    // A read of zero bytes is the end of the body; an empty body therefore succeeds without
    // calling `take`.
    if (*n == 0) return {};
    total += *n;
    if (total > limit) return core::err(std::string(too_large));
    // An error from `take`, such as a failed write to disk, stops the transfer and becomes the
    // result.
    if (auto taken = take(std::string_view(buffer.data(), *n)); !taken) return taken;
  }
}

// The end of a run of requests, and what is said once it has passed.
struct Deadline {
  // A steady clock, so that setting the system time neither shortens nor extends the limit.
  std::chrono::steady_clock::time_point at;
  std::string text;

  // The message is built at the start from the configured limit: 120000 ms gives "the update check
  // took longer than 120 s", 1500 ms gives "1.5 s".
  Deadline(std::chrono::milliseconds limit, std::string_view what)
      : at(std::chrono::steady_clock::now() + limit),
        text(fmt::format("{} took longer than {:g} s", what, static_cast<double>(limit.count()) / 1000)) {}

  // Asked before a request starts, with no tolerance; ended_request() is the looser question for
  // one that has already failed.
  bool passed() const { return std::chrono::steady_clock::now() >= at; }
  // The limit of the next request: at least 1 ms, as 0 would mean none.
  std::chrono::milliseconds left() const {
    // Rounded up, so 0.3 ms left becomes 1 ms and not 0. Once the deadline is behind us the rest
    // is zero or negative, and the maximum below turns it into 1 ms as well.
    auto rest = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
    return std::max(rest, std::chrono::milliseconds(1));
  }
  // Whether the deadline ended a request that failed now. curl counts a
  // request's limit in its own whole milliseconds and can end it a little
  // before the deadline by our clock, so a failure that close is the deadline.
  bool ended_request() const { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50) >= at; }
  // A failure within the time, or the deadline that ended it.
  std::string failure(std::string error) const { return ended_request() ? text : std::move(error); }
};

// The space belongs to the phrase: 404 ends in "404 Not Found", while a code missing from the
// table, such as 599, ends in the bare number.
std::string status_failure(long status) {
  std::string_view phrase = reason_phrase(status);
  return fmt::format("Download request failed with status: {}{}{}", status, phrase.empty() ? "" : " ", phrase);
}

}  // namespace

std::string_view reason_phrase(long status) {
  // The phrases are literals in a static table, so the returned view stays valid after the call.
  static const std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  // Callers must expect the empty view; status_failure() tests for it.
  return {};
}

// Takes the endpoint by value and edits that copy, so the configured template stays intact for the
// next check.
std::string expand_endpoint(std::string endpoint, const std::string& current_version) {
  // The views borrow from `current_version` and from literals, and are used only within this call.
  const std::pair<std::string_view, std::string_view> variables[] = {
      {"current_version", current_version}, {"target", "linux"}, {"arch", "x86_64"}, {"bundle_type", "appimage"}};
  // The percent-encoded forms first.
  for (const auto& [name, value] : variables) replace_all(endpoint, fmt::format("%7B%7B{}%7D%7D", name), value);
  // In a format string a doubled brace stands for one, so this pattern yields two braces, the name
  // and two braces: "{{target}}" for "target".
  for (const auto& [name, value] : variables) replace_all(endpoint, fmt::format("{{{{{}}}}}", name), value);
  return endpoint;
}

// The two time limits are not set here and keep the defaults of FacilityConfig.
FacilityConfig build_config(std::filesystem::path executable) {
  FacilityConfig config;
  config.endpoints = {std::string(build_info::kUpdateEndpoint)};
  config.pubkey = std::string(build_info::kUpdatePubkey);
  config.current_version = std::string(build_info::kVersion);
  config.executable = std::move(executable);
  // The defaults come first, since this assignment replaces the whole options object and would
  // drop a user agent set earlier.
  config.http = core::http::default_options();
  config.http.user_agent = fmt::format("quorvane-updater/{}", build_info::kVersion);
  return config;
}

// The client is built from the member config_, not from the parameter, which has been moved from
// by then. This relies on config_ being declared before client_, as members are initialised in the
// order of declaration.
Facility::Facility(FacilityConfig config, minisign::PublicKey key)
    : config_(std::move(config)), key_(key), client_(config_.http) {}

// The constructor is private, so outside code gets its first Facility here, after the endpoints
// and the key have been checked.
core::Result<Facility, std::string> Facility::build(FacilityConfig config) {
  if (config.endpoints.empty()) return core::err(std::string("Updater does not have any endpoints set."));
  for (const std::string& endpoint : config.endpoints) {
    // Tested on the template before its variables are filled in, so the scheme has to be written
    // out, in lower case. One bad endpoint fails the whole configuration, even if the others are
    // fine.
    if (!endpoint.starts_with("https://")) {
      return core::err(std::string("The configured updater endpoint must use a secure protocol like `https`."));
    }
  }
  // The key is parsed while `config` still holds its text; the move into the Facility comes after.
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return core::err(std::move(key).error());
  return Facility(std::move(config), *key);
}

// Parsed on demand and not in build(): a version that is no semantic version leaves the Facility
// usable as an object but fails check() and the signature's version test.
core::Result<Version, std::string> Facility::running_version() const {
  auto running = parse_version(config_.current_version);
  if (!running) {
    return core::err(fmt::format("the running version {} is not a semantic version", config_.current_version));
  }
  return *running;
}

// The first endpoint with a valid manifest decides, even if it offers nothing newer. Of several
// failures the latest recorded one is reported: if the first endpoint cannot be reached and the
// second answers 404, the error is the first one's.
core::Result<std::optional<Update>, std::string> Facility::check() const {
  const Deadline deadline(config_.check_limit, "the update check");
  std::optional<std::string> last_error;
  std::optional<Manifest> manifest;
  for (const std::string& endpoint : config_.endpoints) {
    // Without this test an endpoint tried after the deadline would still get a request of 1 ms
    // from left().
    if (deadline.passed()) return core::err(deadline.text);
    std::string url = expand_endpoint(endpoint, config_.current_version);
    core::log::debug(kTarget, "checking for updates at {}", url);
    // Each request gets only what remains of the shared limit: if the first endpoint used 90 s of
    // 120 s, the second has about 30 s.
    auto response = client_.get(url, {"Accept: application/json"}, deadline.left());
    if (!response) {
      // Once the time is up there is no point in trying the next endpoint, and the deadline
      // explains the failure better than the transport's text.
      if (deadline.ended_request()) return core::err(deadline.text);
      // A non-success answer moves on without becoming the error.
      if (response.error().status == 0) last_error = response.error().text;
      continue;
    }
    long status = response->status();
    // 204 No Content is an endpoint's way to say that there is no update. It ends the check as a
    // success, and later endpoints are not asked.
    if (status == 204) return std::optional<Update>();
    if (status < 200 || status > 299) continue;
    std::string body;
    auto read = read_body(*response, kManifestLimit,
                          fmt::format("the update manifest is larger than {} KiB", kManifestLimit / 1024),
                          [&](std::string_view piece) -> core::Result<void, std::string> {
                            body += piece;
                            return {};
                          });
    if (!read) {
      // The limit can also run out while the body arrives, after the headers came in time.
      if (deadline.ended_request()) return core::err(deadline.text);
      last_error = read.error();
      continue;
    }
    auto parsed = parse_manifest(body);
    if (!parsed) {
      last_error = parsed.error();
      continue;
    }
    manifest = std::move(*parsed);
    break;
  }
  // The fallback text appears when no endpoint left an error, for example when each one answered
  // 404.
  if (!manifest) return core::err(last_error.value_or("Could not fetch a valid release JSON from the remote"));
  auto running = running_version();
  if (!running) return core::err(std::move(running).error());
  // An equal or older version is no update. The platform is looked up only after this, so a
  // manifest without an entry for this build is an error only when it offers something newer.
  if (compare(manifest->parsed_version, *running) <= 0) return std::optional<Update>();
  auto download = pick_download(*manifest, kPlatformKeys);
  if (!download) return core::err(std::move(download).error());
  return std::optional<Update>(Update{manifest->version, std::move(*download)});
}

// Returns the file unverified; download_and_install() must check it before use.
core::Result<ReleaseFile, std::string> Facility::download(const std::string& url) const {
  if (!url.starts_with("https://")) {
    // This only logs, and the request goes ahead: the file still has to pass verify_file() before
    // it is installed.
    core::log::warn(kTarget, "the update download URL {} does not use the `https` protocol", url);
  }
  // Created before the request, so a folder that cannot take the file fails the update before
  // anything is fetched.
  auto file = ReleaseFile::create(config_.executable.parent_path());
  if (!file) return core::err(std::move(file).error());
  const Deadline deadline(config_.download_limit, "the update download");
  auto response = client_.get(url, {"Accept: application/octet-stream"}, deadline.left());
  if (!response) {
    // A nonzero status means that the server answered, so its code is reported even close to the
    // deadline. Status 0 is a failure without an answer, which the deadline may explain.
    if (response.error().status != 0) return core::err(status_failure(response.error().status));
    return core::err(deadline.failure(std::move(response).error().text));
  }
  if (response->status() < 200 || response->status() > 299) return core::err(status_failure(response->status()));
  auto read = read_body(*response, kDownloadCap,
                        fmt::format("the update download is larger than {} MiB", kDownloadCap >> 20),
                        [&](std::string_view piece) { return file->append(piece); });
  if (!read) return core::err(deadline.failure(std::move(read).error()));
  return std::move(*file);
}

// Ties the signature to the offer before anything is downloaded. For version 0.2.0 the trusted
// comment must name "Quorvane_0.2.0_amd64.AppImage" or the same with ".tar.gz", and the name that
// matches selects how install_download() unpacks the file.
core::Result<ReleaseForm, std::string> Facility::signed_as_offered(const Update& update,
                                                                   const minisign::Signature& signature) const {
  // Has to come first: the file names below are read from the trusted comment, which means nothing
  // until the key confirms it.
  if (auto believed = minisign::verify_trusted_comment(key_, signature); !believed) return core::err(believed.error());
  std::vector<std::string> files = minisign::signed_file_names(signature.trusted_comment);
  auto refused = [&](std::string_view as) {
    return core::err(fmt::format("the update offered as version {} is signed as {}", update.version, as));
  };
  if (files.empty()) return refused(fmt::format("\"{}\", which names no release file", signature.trusted_comment));
  // Only one name can be believed, and no reader should have to choose.
  if (files.size() > 1) {
    return refused(fmt::format("\"{}\", which names more than one file", signature.trusted_comment));
  }
  // Built from the manifest's version, so a match proves that the signed name carries the same
  // version text as the offer.
  const std::string appimage = release_file_name(update.version);
  ReleaseForm form;
  if (files[0] == appimage) {
    form = ReleaseForm::AppImage;
  } else if (files[0] == appimage + std::string(kCompressed)) {
    form = ReleaseForm::Archive;
  } else {
    return refused(fmt::format("{}, not as {} or {}{}", files[0], appimage, appimage, kCompressed));
  }
  // The order is tested here again because `update` comes from the caller, and check() compared a
  // version that no signature had confirmed yet. With 0.1.9 running, a correctly signed 0.1.9 is
  // refused.
  auto offered = parse_version(update.version);
  auto running = running_version();
  if (!running) return core::err(std::move(running).error());
  if (!offered || compare(*offered, *running) <= 0) {
    return core::err(fmt::format("the update signed as {} is not newer than the running version {}", files[0],
                                 config_.current_version));
  }
  return form;
}

// The cheap tests on the signature come before the download, so a mismatched offer costs no
// transfer. A failure at any step returns before the installed file is touched.
core::Result<void, std::string> Facility::download_and_install(const Update& update) const {
  auto signature = minisign::parse_signature(update.download.signature);
  if (!signature) return core::err(std::move(signature).error());
  // An older release signed with the same key must not come back as a newer
  // one, nor another build's file as ours.
  auto form = signed_as_offered(update, *signature);
  if (!form) return core::err(std::move(form).error());
  auto file = download(update.download.url);
  if (!file) return core::err(std::move(file).error());
  // Verification and installation use the same open descriptor, so the bytes installed come from
  // the file that was verified, not from a path opened again. Verification covers the release file
  // as downloaded, before any unpacking.
  if (auto verified = minisign::verify_file(key_, *signature, file->fd()); !verified) return verified;
  core::log::info(kTarget, "installing update {} to {}", update.version, config_.executable.string());
  return install_download(config_.executable, file->fd(), *form);
}

}  // namespace updates
