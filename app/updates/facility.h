#pragma once
// The updater facility: asks the manifest endpoints whether a newer version
// exists, downloads it, checks its minisign signature and only then installs
// it over the running AppImage. Its own log lines use the target "updater".
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/updates/manifest.h"
#include "app/updates/minisign.h"
#include "core/http.h"
#include "core/result.h"

namespace updates {

struct FacilityConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  std::string current_version;
  // The AppImage file that an update replaces.
  std::filesystem::path executable;
  // The HTTPS client's settings (tests add the CA of their loopback server).
  core::http::AgentOptions http;
};

// The build's endpoint, key and version, for the AppImage at `executable`.
FacilityConfig build_config(std::filesystem::path executable);

struct Update {
  std::string version;
  Download download;
};

class Facility {
 public:
  // Fails on no endpoint, an endpoint that is not https, or a bad key.
  static core::Result<Facility, std::string> build(FacilityConfig config);

  // None: no newer version.
  core::Result<std::optional<Update>, std::string> check() const;
  // Nothing is downloaded unless the signature's trusted comment names the
  // offered version, and nothing is written before the whole file and its
  // signature are checked.
  core::Result<void, std::string> download_and_install(const Update& update) const;

 private:
  Facility(FacilityConfig config, minisign::PublicKey key);
  // The signed release file is of the offered version, newer than ours.
  core::Result<void, std::string> signed_as_offered(const Update& update, const minisign::Signature& signature) const;
  core::Result<std::string, std::string> download(const std::string& url) const;

  FacilityConfig config_;
  minisign::PublicKey key_;
  core::http::Agent client_;
};

// The endpoint with its template variables filled in.
std::string expand_endpoint(std::string endpoint, const std::string& current_version);

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view reason_phrase(long status);

}  // namespace updates
