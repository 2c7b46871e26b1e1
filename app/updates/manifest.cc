/*
 * Turns a manifest's JSON text into a Manifest and picks the download for this build from it.
 * parse_manifest() refuses a malformed document as a whole but drops single platform entries that
 * are incomplete. It fills either `platforms` or `download`, and pick_download() relies on one of
 * them being set.
 */
#include "app/updates/manifest.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace updates {
namespace {

using nlohmann::json;

// Serves both for an entry under "platforms" and for the whole document when the URL and signature
// stand at the top level.
std::optional<Download> download_of(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto url = entry.find("url");
  auto signature = entry.find("signature");
  // Each end() test comes before the access to its value, as a missing member has nothing to
  // dereference.
  if (url == entry.end() || !url->is_string() || signature == entry.end() || !signature->is_string()) {
    return std::nullopt;
  }
  return Download{url->get<std::string>(), signature->get<std::string>()};
}

// Reads exactly `count` digits and checks their value against an inclusive range: "13" with 1 to
// 12 is refused. The length test comes first, so a short text returns false and is not read past
// its end.
bool digits(std::string_view text, std::size_t at, std::size_t count, int low, int high) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return value >= low && value <= high;
}

}  // namespace

// Checks shape and the range of each field on its own, not the calendar: day 31 passes in every
// month. Second 60 is allowed for leap seconds.
bool is_rfc3339_date_time(std::string_view t) {
  // date "T" time, then fractions, then "Z" or an offset.
  if (t.size() < 20 || !digits(t, 0, 4, 0, 9999) || t[4] != '-' || !digits(t, 5, 2, 1, 12) || t[7] != '-' ||
      !digits(t, 8, 2, 1, 31) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, 0, 23) ||
      t[13] != ':' || !digits(t, 14, 2, 0, 59) || t[16] != ':' || !digits(t, 17, 2, 0, 60)) {
    return false;
  }
  // Index 19 follows the seconds, and the minimum of 20 characters, 19 plus a "Z", makes it valid
  // to read.
  std::size_t at = 19;
  if (t[at] == '.') {
    std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) return at + 1 == t.size();
  // The length test comes first and guards t[at], which may be past the end after a fraction. In
  // "2026-12-01T10:00:00.123+02:00" the fraction ends at 23, and 23 + 6 is the full 29 characters.
  return at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && digits(t, at + 1, 2, 0, 23) && t[at + 3] == ':' &&
         digits(t, at + 4, 2, 0, 59);
}

core::Result<Manifest, std::string> parse_manifest(std::string_view body) {
  // The last argument turns exceptions off, so a syntax error gives a discarded value instead.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return core::err(std::string("the update manifest is not valid JSON"));
  if (!doc.is_object()) return core::err(std::string("the update manifest is not a JSON object"));
  Manifest manifest;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) {
    return core::err(std::string("the update manifest has no \"version\""));
  }
  manifest.version = version->get<std::string>();
  auto parsed = parse_version(manifest.version);
  if (!parsed) return core::err(fmt::format("the update manifest's version {} is not a semantic version", manifest.version));
  manifest.parsed_version = *parsed;
  // "notes" and "pub_date" may be absent or null; otherwise they are validated but not stored.
  if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null() && !notes->is_string()) {
    return core::err(std::string("the update manifest's \"notes\" is not a text"));
  }
  if (auto date = doc.find("pub_date"); date != doc.end() && !date->is_null()) {
    if (!date->is_string() || !is_rfc3339_date_time(date->get<std::string>())) {
      return core::err(std::string("the update manifest's \"pub_date\" is not a date and time"));
    }
  }
  // When "platforms" is present, a top-level URL and signature are ignored.
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return core::err(std::string("the update manifest's \"platforms\" is not an object"));
    // Set even if no entry survives, so an empty map leads to the "None of the fallback platforms"
    // error and not to an access of an empty optional.
    manifest.platforms.emplace();
    for (const auto& [key, entry] : platforms->items()) {
      if (auto download = download_of(entry)) manifest.platforms->emplace(key, std::move(*download));
    }
  } else {
    manifest.download = download_of(doc);
    if (!manifest.download) {
      return core::err(std::string("the update manifest has neither \"platforms\" nor \"url\" and \"signature\""));
    }
  }
  return manifest;
}

// Expects a Manifest from parse_manifest(): without `download`, `platforms` is dereferenced
// unchecked.
core::Result<Download, std::string> pick_download(const Manifest& manifest, const std::vector<std::string>& keys) {
  if (manifest.download) return *manifest.download;
  for (const std::string& key : keys) {
    if (auto found = manifest.platforms->find(key); found != manifest.platforms->end()) return found->second;
  }
  std::string tried;
  for (const std::string& key : keys) tried += fmt::format("{}\"{}\"", tried.empty() ? "" : ", ", key);
  return core::err(
      fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object", tried));
}

}  // namespace updates
