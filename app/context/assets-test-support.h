#pragma once
// Test helpers for embedded-asset tables: Brotli streams and hash sources made
// at test time.
#include <brotli/encode.h>
#include <glib.h>
#include <openssl/sha.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace assets::testing {

inline std::string compress(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

// "'sha256-{base64}'"
inline std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  gchar* base64 = g_base64_encode(digest, sizeof digest);
  std::string source = std::string("'sha256-") + base64 + "'";
  g_free(base64);
  return source;
}

inline const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// An asset lookup over a fixed table of request paths and their contents.
inline auto table_assets(std::map<std::string, std::string> files) {
  return [files = std::move(files)](std::string_view path) -> std::optional<std::string> {
    auto found = files.find(std::string(path));
    if (found == files.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace assets::testing
