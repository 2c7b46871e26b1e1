#include "app/updates/facility.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "app/updates/install.h"
#include "build-info.h"
#include "core/http.h"
#include "core/log.h"

namespace updates {
namespace {

constexpr std::string_view kTarget = "updater";
// Looked up in this order in the manifest's "platforms".
const std::vector<std::string> kPlatformKeys = {"linux-x86_64-appimage", "linux-x86_64"};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A manifest is a few hundred bytes; a server must not fill the memory.
constexpr std::size_t kManifestLimit = 64 * 1024;

// The whole body; an error once it has more than `limit` bytes.
core::Result<std::string, std::string> read_body(core::http::Response& response,
                                                 std::optional<std::size_t> limit = std::nullopt) {
  std::string body;
  std::array<char, 64 * 1024> buffer;
  while (true) {
    auto n = response.read(buffer);
    if (!n) return core::err(std::move(n).error().text);
    if (*n == 0) return body;
    if (limit && body.size() + *n > *limit) {
      return core::err(fmt::format("the update manifest is larger than {} KiB", *limit / 1024));
    }
    body.append(buffer.data(), *n);
  }
}

// Release files are named "Quorvane_<version>_<arch>.AppImage" (".tar.gz"
// added when compressed): the version is the text between the first two "_".
std::optional<std::string> release_version(std::string_view file_name) {
  std::size_t first = file_name.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = file_name.find('_', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return std::string(file_name.substr(first + 1, second - first - 1));
}

std::string status_failure(long status) {
  std::string_view phrase = reason_phrase(status);
  return fmt::format("Download request failed with status: {}{}{}", status, phrase.empty() ? "" : " ", phrase);
}

}  // namespace

std::string_view reason_phrase(long status) {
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
  return {};
}

std::string expand_endpoint(std::string endpoint, const std::string& current_version) {
  const std::pair<std::string_view, std::string_view> variables[] = {
      {"current_version", current_version}, {"target", "linux"}, {"arch", "x86_64"}, {"bundle_type", "appimage"}};
  // The percent-encoded forms first.
  for (const auto& [name, value] : variables) replace_all(endpoint, fmt::format("%7B%7B{}%7D%7D", name), value);
  for (const auto& [name, value] : variables) replace_all(endpoint, fmt::format("{{{{{}}}}}", name), value);
  return endpoint;
}

FacilityConfig build_config(std::filesystem::path executable) {
  FacilityConfig config;
  config.endpoints = {std::string(build_info::kUpdateEndpoint)};
  config.pubkey = std::string(build_info::kUpdatePubkey);
  config.current_version = std::string(build_info::kVersion);
  config.executable = std::move(executable);
  config.http = core::http::default_options();
  config.http.user_agent = fmt::format("quorvane-updater/{}", build_info::kVersion);
  return config;
}

Facility::Facility(FacilityConfig config, minisign::PublicKey key)
    : config_(std::move(config)), key_(key), client_(config_.http) {}

core::Result<Facility, std::string> Facility::build(FacilityConfig config) {
  if (config.endpoints.empty()) return core::err(std::string("Updater does not have any endpoints set."));
  for (const std::string& endpoint : config.endpoints) {
    if (!endpoint.starts_with("https://")) {
      return core::err(std::string("The configured updater endpoint must use a secure protocol like `https`."));
    }
  }
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return core::err(std::move(key).error());
  return Facility(std::move(config), *key);
}

core::Result<std::optional<Update>, std::string> Facility::check() const {
  std::optional<std::string> last_error;
  std::optional<Manifest> manifest;
  for (const std::string& endpoint : config_.endpoints) {
    std::string url = expand_endpoint(endpoint, config_.current_version);
    core::log::debug(kTarget, "checking for updates at {}", url);
    auto response = client_.get(url, {"Accept: application/json"});
    if (!response) {
      // A non-success answer moves on without becoming the error.
      if (response.error().status == 0) last_error = response.error().text;
      continue;
    }
    long status = response->status();
    if (status == 204) return std::optional<Update>();
    if (status < 200 || status > 299) continue;
    auto body = read_body(*response, kManifestLimit);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto parsed = parse_manifest(*body);
    if (!parsed) {
      last_error = parsed.error();
      continue;
    }
    manifest = std::move(*parsed);
    break;
  }
  if (!manifest) return core::err(last_error.value_or("Could not fetch a valid release JSON from the remote"));
  auto running = parse_version(config_.current_version);
  if (running && compare(manifest->parsed_version, *running) <= 0) return std::optional<Update>();
  auto download = pick_download(*manifest, kPlatformKeys);
  if (!download) return core::err(std::move(download).error());
  return std::optional<Update>(Update{manifest->version, std::move(*download)});
}

core::Result<std::string, std::string> Facility::download(const std::string& url) const {
  if (!url.starts_with("https://")) {
    core::log::warn(kTarget, "the update download URL {} does not use the `https` protocol", url);
  }
  auto response = client_.get(url, {"Accept: application/octet-stream"});
  if (!response) {
    if (response.error().status != 0) return core::err(status_failure(response.error().status));
    return core::err(std::move(response).error().text);
  }
  if (response->status() < 200 || response->status() > 299) return core::err(status_failure(response->status()));
  return read_body(*response);
}

core::Result<void, std::string> Facility::signed_as_offered(const Update& update,
                                                           const minisign::Signature& signature) const {
  if (auto believed = minisign::verify_trusted_comment(key_, signature); !believed) return believed;
  std::optional<std::string> file = minisign::signed_file_name(signature.trusted_comment);
  std::optional<std::string> version = file ? release_version(*file) : std::nullopt;
  if (version != update.version) {
    return core::err(fmt::format("the update offered as version {} is signed as {}", update.version,
                                 file ? *file : fmt::format("\"{}\", which names no release file",
                                                            signature.trusted_comment)));
  }
  auto signed_version = parse_version(*version);
  auto running = parse_version(config_.current_version);
  if (!signed_version || (running && compare(*signed_version, *running) <= 0)) {
    return core::err(fmt::format("the update signed as {} is not newer than the running version {}", *file,
                                 config_.current_version));
  }
  return {};
}

core::Result<void, std::string> Facility::download_and_install(const Update& update) const {
  auto signature = minisign::parse_signature(update.download.signature);
  if (!signature) return core::err(std::move(signature).error());
  // An older release signed with the same key must not come back as a newer one.
  if (auto offered = signed_as_offered(update, *signature); !offered) return offered;
  auto bytes = download(update.download.url);
  if (!bytes) return core::err(std::move(bytes).error());
  if (auto verified = minisign::verify(key_, *signature, *bytes); !verified) {
    return core::err(std::move(verified).error());
  }
  core::log::info(kTarget, "installing update {} to {}", update.version, config_.executable.string());
  return install_download(config_.executable, *bytes);
}

}  // namespace updates
