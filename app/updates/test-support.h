#pragma once
// Signing for the updater's tests: a minisign key pair made by the real tool,
// signatures of files, the Base64 forms the manifest and the build use, and a
// loopback release server that publishes signed updates.
#include <sodium.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/updates.h"
#include "tests/support/https-server.h"
#include "tests/support/test-support.h"

namespace updates::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(length);
  return out;
}

// The name of this build's release file of `version`.
inline std::string release_file(const std::string& version, bool compressed = false) {
  return "Quorvane_" + version + "_amd64.AppImage" + (compressed ? ".tar.gz" : "");
}

// The trusted comment minisign writes when it signs `file`: the time, the
// file's name and, when prehashed, "hashed".
inline std::string signing_comment(const std::string& file, bool legacy = false) {
  return "timestamp:1767225600\tfile:" + file + (legacy ? "" : "\thashed");
}

inline std::string release_comment(const std::string& version, bool legacy = false) {
  return signing_comment(release_file(version), legacy);
}

struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  // What the build's updater key holds.
  std::string public_base64() const { return base64(testing_support::read_file(public_file)); }

  // Base64 of the .minisig file of `file`: prehashed, or legacy; by default
  // signed as the release 0.2.0.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::optional<std::string>& trusted_comment = std::nullopt) const {
    std::filesystem::path signature = file.string() + ".minisig";
    std::vector<std::string> args = {"minisign", "-S", "-s", secret_file.string(), "-m", file.string(),
                                     "-x", signature.string(), "-t",
                                     trusted_comment.value_or(release_comment("0.2.0", legacy))};
    if (legacy) args.insert(args.begin() + 2, "-l");
    if (!testing_support::run_program(args)) testing_support::skip("minisign cannot sign");
    return base64(testing_support::read_file(signature));
  }
};

// A key pair without a password in `dir`.
inline SigningKey make_signing_key(const std::filesystem::path& dir) {
  testing_support::require_program("minisign");
  std::filesystem::create_directories(dir);
  SigningKey key{dir / "minisign.pub", dir / "minisign.key"};
  if (!testing_support::run_program({"minisign", "-G", "-W", "-p", key.public_file.string(), "-s",
                                     key.secret_file.string()})) {
    testing_support::skip("minisign cannot make a key pair");
  }
  return key;
}

// An HTTPS server on loopback (its certificate made at start) serving
// manifests and signed files from work/www, with a key pair of its own.
class ReleaseServer {
 public:
  explicit ReleaseServer(const std::filesystem::path& work) : https_(work), key_(make_signing_key(work / "key")) {}

  testing_support::HttpsServer& server() { return https_.server(); }
  const SigningKey& key() const { return key_; }
  std::string ca_file() const { return https_.ca_file(); }

  // Options of an updater for the AppImage `target` that asks this server
  // (usage events included) and trusts its key.
  ServiceOptions options(const std::filesystem::path& target, const std::string& endpoint_path = "/ok/latest.json") {
    ServiceOptions o;
    o.appimage = target;
    o.facility = build_config(target);
    o.facility.endpoints = {https_.server().base() + endpoint_path};
    o.facility.pubkey = key_.public_base64();
    o.facility.http.ca_file = ca_file();
    o.ingest = {https_.server().reply_url(200), &https_.client()};
    return o;
  }

  // Serves `content` as www/<name>, signed (as the release file of
  // `version`, compressed when `name` ends in ".tar.gz", unless a trusted
  // comment is given), and a manifest offering it as `version` under the
  // server's mode `url_mode`; returns the signature.
  std::string publish(const std::string& name, std::string_view content, const std::string& version = "0.2.0",
                      bool legacy = false, const std::string& url_mode = "ok",
                      const std::optional<std::string>& trusted_comment = std::nullopt) {
    std::filesystem::path file = https_.server().root() / name;
    testing_support::write_file(file, content);
    return write_manifest(version, https_.server().base() + "/" + url_mode + "/" + name,
                          key_.sign(file, legacy,
                                    trusted_comment.value_or(signing_comment(
                                        release_file(version, name.ends_with(".tar.gz")), legacy))));
  }

  std::string write_manifest(const std::string& version, const std::string& url, const std::string& signature) {
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "Fixes"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{"linux-x86_64-appimage", {{"url", url}, {"signature", signature}}}}}};
    testing_support::write_file(https_.server().root() / "latest.json", manifest.dump());
    return signature;
  }

 private:
  testing_support::TrustedHttps https_;
  SigningKey key_;
};

}  // namespace updates::testing
