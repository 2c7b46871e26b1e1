#pragma once
// The updater facility: asks the manifest endpoints whether a newer version
// exists, downloads it, checks its minisign signature and only then installs
// it over the running AppImage. Its own log lines use the target "updater".
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/updates/install.h"
#include "app/updates/manifest.h"
#include "app/updates/minisign.h"
#include "app/updates/release-file.h"
#include "core/http.h"
#include "core/result.h"

namespace updates {

// A manifest is a few hundred bytes: a server that has not sent it in two
// minutes never will. A release of 100 MB takes 30 minutes at 56 KB/s.
inline constexpr std::chrono::milliseconds kCheckLimit = std::chrono::minutes(2);
inline constexpr std::chrono::milliseconds kDownloadLimit = std::chrono::minutes(30);

struct FacilityConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  std::string current_version;
  // The AppImage file that an update replaces.
  std::filesystem::path executable;
  // The HTTPS client's settings (tests add the CA of their loopback server).
  core::http::AgentOptions http;
  // The manifest requests of one check, every endpoint together, end within
  // this; the download of a release within the other.
  std::chrono::milliseconds check_limit = kCheckLimit;
  std::chrono::milliseconds download_limit = kDownloadLimit;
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

  // None: no newer version. Fails once `check_limit` has passed, or when the
  // running version cannot be read.
  core::Result<std::optional<Update>, std::string> check() const;
  // Nothing is downloaded unless the signature's trusted comment names this
  // build's release file of the offered version, and nothing is installed
  // before the whole download, kept on disk, and its signature are checked.
  core::Result<void, std::string> download_and_install(const Update& update) const;

 private:
  Facility(FacilityConfig config, minisign::PublicKey key);
  core::Result<Version, std::string> running_version() const;
  // The signed file is one of this build's release files of the offered
  // version, newer than ours: which of them.
  core::Result<ReleaseForm, std::string> signed_as_offered(const Update& update,
                                                           const minisign::Signature& signature) const;
  core::Result<ReleaseFile, std::string> download(const std::string& url) const;

  FacilityConfig config_;
  minisign::PublicKey key_;
  core::http::Agent client_;
};

// The endpoint with its template variables filled in.
std::string expand_endpoint(std::string endpoint, const std::string& current_version);

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view reason_phrase(long status);

}  // namespace updates
