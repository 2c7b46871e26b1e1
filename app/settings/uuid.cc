#include "app/settings/uuid.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <sodium.h>

namespace uuid {

std::string v4() {
  std::array<std::uint8_t, 16> bytes{};
  // libsodium draws from getrandom (or /dev/urandom) and has no failure path.
  if (sodium_init() < 0) std::abort();  // cannot happen on Linux: getrandom or /dev/urandom exist
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace uuid
