#include "app/rewrite/key-file.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

#include "app/rewrite/key-path.h"
#include "app/settings/atomic-write.h"
#include "app/settings/file-io.h"
#include "core/error.h"
#include "core/log.h"
#include "core/unicode.h"

namespace rewrite {

bool key_allowed(std::string_view key) {
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> read_api_key() {
  // Only the user's own: a key planted by another user would send the
  // user's words to that user's account.
  auto bytes = files::read_own_file(key_path());
  if (!bytes.ok()) {
    if (bytes.error().refused()) core::log::warn("quorvane_lib::rewrite", "key: {}; no key is used", bytes.error().message());
    return std::nullopt;
  }
  std::string key(core::unicode::trim(bytes.value()));
  if (key.empty()) return std::nullopt;
  return key;
}

core::Result<void, std::string> store_api_key(const std::string& raw) {
  std::string key(core::unicode::trim(raw));
  std::filesystem::path path = key_path();
  if (key.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::err(fmt::format("remove {}: {}", path.string(), core::errno_text(errno)));
    }
    return {};
  }
  if (!key_allowed(key)) return core::err(std::string(kKeyNotAllowed));
  // Through a 0600 temporary file and a rename: an older file with a wider
  // mode is replaced, not rewritten, and no reader sees half a key.
  if (auto written = files::atomic_write(path, key); !written.ok()) return core::err(written.error().message());
  return {};
}

}  // namespace rewrite
