#pragma once
// minisign signatures, checked with libsodium: the Ed25519 signature of the
// file (of its BLAKE2b-512 hash for prehashed signatures, of the bytes for
// legacy ones), the key id, and the global signature that binds the trusted
// comment to it. Keys and signatures come as Base64 of their whole files.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace updates::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = true;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Base64 of "untrusted comment: ...\n<key line>\n".
core::Result<PublicKey, std::string> parse_public_key(std::string_view base64_file);
// Base64 of the four lines of a .minisig file.
core::Result<Signature, std::string> parse_signature(std::string_view base64_file);

// Succeeds only when the key ids match and both signatures hold over the
// whole file behind `fd`, read from its start. A prehashed signature is
// checked as the file streams through the hash; a legacy one signs the bytes
// themselves and is checked over a read-only mapping of the file.
core::Result<void, std::string> verify_file(const PublicKey& key, const Signature& signature, int fd);
// The key ids match and the global signature binds the trusted comment to the
// file's signature: the comment can be believed before the file is at hand.
core::Result<void, std::string> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// The files that a trusted comment in minisign's own form names, in order:
// "timestamp:1767225600\tfile:Quorvane_0.2.0_amd64.AppImage\thashed" names
// "Quorvane_0.2.0_amd64.AppImage". A "file:" field without a name counts.
std::vector<std::string> signed_file_names(std::string_view trusted_comment);

// Hex of a key id as minisign prints it.
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

}  // namespace updates::minisign
