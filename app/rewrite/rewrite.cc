#include "app/rewrite/rewrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "app/settings/file-io.h"
#include "app/settings/settings.h"
#include "core/unicode.h"

namespace rewrite {
namespace {

std::filesystem::path key_path() { return settings::config_dir() / "claude-api-key"; }

constexpr const char* kUnavailable = "Write like me is not available in this build.";

}  // namespace

std::optional<std::string> read_api_key() {
  auto bytes = files::read_file(key_path());
  if (!bytes.ok()) return std::nullopt;
  std::string key(core::unicode::trim(bytes.value()));
  if (key.empty()) return std::nullopt;
  return key;
}

core::Result<void, std::string> store_api_key(const std::string& raw) {
  std::string key(core::unicode::trim(raw));
  std::filesystem::path path = key_path();
  if (key.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::err(fmt::format("remove {}: {}", path.string(), files::errno_text(errno)));
    }
    return {};
  }
  if (auto made = files::make_private_dir(path.parent_path()); !made.ok()) {
    return core::err(fmt::format("create {}: {}", path.parent_path().string(), made.error()));
  }
  if (auto written = files::write_in_place(path, key, 0600); !written.ok()) {
    return core::err(fmt::format("write {}: {}", path.string(), files::errno_text(written.error())));
  }
  ::chmod(path.c_str(), 0600);
  return {};
}

core::Result<std::string, std::string> describe_style(const std::string&, const std::string&) {
  return core::err(std::string(kUnavailable));
}

core::Result<std::string, std::string> rewrite_dictation(const std::string&, const std::string&, const std::string&,
                                                         bool) {
  return core::err(std::string(kUnavailable));
}

}  // namespace rewrite
