#pragma once
// Signing for the updater's tests: a minisign key pair made by the real tool,
// signatures of files, and the Base64 forms the manifest and the build use.
#include <sodium.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test-support.h"

namespace updates::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  out.resize(length);
  return out;
}

struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  // What the build's updater key holds.
  std::string public_base64() const { return base64(testing_support::read_file(public_file)); }

  // Base64 of the .minisig file of `file`: prehashed, or legacy.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1767225600 file:update") const {
    std::filesystem::path signature = file.string() + ".minisig";
    std::vector<std::string> args = {"minisign", "-S", "-s", secret_file.string(), "-m", file.string(),
                                     "-x", signature.string(), "-t", trusted_comment};
    if (legacy) args.insert(args.begin() + 2, "-l");
    if (!testing_support::run_program(args)) testing_support::skip("minisign cannot sign");
    return base64(testing_support::read_file(signature));
  }
};

// A key pair without a password in `dir`.
inline SigningKey make_signing_key(const std::filesystem::path& dir) {
  testing_support::require_program("minisign");
  std::filesystem::create_directories(dir);
  SigningKey key{dir / "minisign.pub", dir / "minisign.key"};
  if (!testing_support::run_program({"minisign", "-G", "-W", "-p", key.public_file.string(), "-s",
                                     key.secret_file.string()})) {
    testing_support::skip("minisign cannot make a key pair");
  }
  return key;
}

}  // namespace updates::testing
