#pragma once
// The update manifest that the endpoint answers with: the offered version and
// the download of each platform.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/version.h"
#include "core/result.h"

namespace updates {

struct Download {
  std::string url;
  std::string signature;  // Base64 of the .minisig file
};

struct Manifest {
  std::string version;
  Version parsed_version;
  // By platform key; entries without both members are left out.
  std::optional<std::map<std::string, Download>> platforms;
  // The top-level entry of a manifest without "platforms".
  std::optional<Download> download;
};

// The error says what makes the body no manifest.
core::Result<Manifest, std::string> parse_manifest(std::string_view body);

// The entry of the first key that has one.
core::Result<Download, std::string> pick_download(const Manifest& manifest, const std::vector<std::string>& keys);

// "2026-05-01T12:00:00Z", "2026-05-01T12:00:00.5+02:00".
bool is_rfc3339_date_time(std::string_view text);

}  // namespace updates
