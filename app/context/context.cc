/*
 * Assembles the application's fixed settings into one context, then turns that context into the
 * configuration the shell runs on. Building comes first and does the checking: a malformed version
 * or window pattern throws before a shell exists. The conversion copies what it needs into the
 * configuration and its callbacks, so the context may be dropped afterwards. The asset table is
 * the exception, since the provider merely points to it, and it must outlive the callbacks.
 */
#include "app/context/context.h"

#include <charconv>
#include <stdexcept>

#include "app/lib/lib.h"
#include "build-info.h"

namespace lib {
namespace {

// Accepts exactly three unsigned numbers joined by dots: "0.1.9" gives 0, 1 and 9, while "0.1",
// "0..9", "-1.0.0" and "0.1.9-rc" throw. A number too big for unsigned throws as well.
SemanticVersion parse_version(std::string_view text) {
  SemanticVersion version;
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, error] = std::from_chars(at, end, *parts[i]);
    if (error != std::errc{} || next == at) throw std::invalid_argument("bad version " + std::string(text));
    at = next;
    if (i < 2) {
      if (at == end || *at != '.') throw std::invalid_argument("bad version " + std::string(text));
      ++at;
    }
  }
  // Without this check, text after the third number would be dropped silently.
  if (at != end) throw std::invalid_argument("bad version " + std::string(text));
  return version;
}

void check_window_pattern(std::string_view pattern) {
  // Our patterns hold no wildcard, so each names one label exactly.
  if (pattern.empty() || pattern.find_first_of("*?[") != std::string_view::npos) {
    throw std::invalid_argument("bad window pattern " + std::string(pattern));
  }
}

}  // namespace

std::string SemanticVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Context build_context(assets::AssetProvider provider) {
  Context context;
  context.assets = provider;
  context.identifier = std::string(kAppId);
  context.version = parse_version(kVersion);
  context.content_security_policy = kContentSecurityPolicy;
  context.plugins = {{"updater", {{"endpoints", {build_info::kUpdateEndpoint}}, {"pubkey", build_info::kUpdatePubkey}}}};
  context.permissions = permissions::default_permission_set();
  // Checked once here, so a pattern with a wildcard stops the build of the context instead of
  // failing to match later.
  for (const auto& [command, grants] : context.permissions.allowed) {
    for (const auto& grant : grants) {
      for (const std::string& window : grant.windows) check_window_pattern(window);
    }
  }
  context.window_icon_rgba.assign(std::begin(kWindowIconRgba), std::end(kWindowIconRgba));
  return context;
}

shell::Config shell_config(const Context& context) {
  shell::Config config;
  config.app_id = context.identifier;
  config.version = context.version.text();
  config.content_security_policy = context.content_security_policy;
  assets::AssetProvider provider = context.assets;
  config.asset = [provider](std::string_view path) { return provider.get(path); };
  // Style hashes are left out, and the texts are copied into strings of their own, in the
  // provider's order.
  config.script_hashes = [provider](std::string_view page) {
    std::vector<std::string> hashes;
    for (const assets::HashSource& hash : provider.hashes(page)) {
      if (hash.kind == assets::HashKind::Script) hashes.emplace_back(hash.text);
    }
    return hashes;
  };
  permissions::PermissionSet set = context.permissions;
  config.allow_shell_command = [set](std::string_view command, std::string_view label) {
    // Every page of ours comes from the program's own scheme.
    return set.allows(command, label, label, true);
  };
  config.window_icon_rgba = context.window_icon_rgba;
  // Must agree with the pixel data: 32 * 32 pixels of four bytes are the 4096 bytes copied above.
  config.window_icon_size = 32;
  // Twenty levels a second, one call into each page apiece, cost the web view
  // more than drawing the bars does.
  config.gathered_events = {"quorvane://level"};
  return config;
}

}  // namespace lib
