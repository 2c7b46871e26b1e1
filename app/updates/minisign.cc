/*
 * Parses minisign keys and signatures and checks them with libsodium. The parsers undo two layers
 * of Base64, one around the whole file and one around its key or signature rows, and fill structs
 * of fixed-size arrays once the lengths are right. Verification takes those structs and compares
 * the key ids first, then the file's signature, then the global signature; the first failure
 * decides the error text. The entry points that call into libsodium initialise it themselves, so
 * callers need no set-up.
 */
#include "app/updates/minisign.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "app/updates/release-file.h"

namespace updates::minisign {
namespace {

// The trailing space belongs to the prefix: the global signature covers just the text after it.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Can be called before each use, as sodium_init() returns 1, not a negative value, once the
// library is set up.
void init_sodium() {
  // Cannot fail on Linux: getrandom or /dev/urandom exist.
  if (sodium_init() < 0) std::abort();
}

std::optional<std::string> decode_base64(std::string_view text) {
  init_sodium();
  // Room for 3 bytes per 4 characters plus 3 for a remainder: 10 characters get 10 / 4 * 3 + 3 = 9
  // bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character and can still report
  // success, so `end` must be compared with the end of the text to refuse trailing junk.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The file's lines without their line ends; a last line without one counts.
std::vector<std::string_view> lines(std::string_view text) {
  // The rows are views into `text`, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    // After a final newline this leaves nothing and the loop ends, so "a\nb\n" gives two rows, not
    // three.
    text.remove_prefix(end + 1);
  }
  return out;
}

// Does not check `from`, which must hold at least N bytes; the callers compare the decoded sizes
// first.
template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

}  // namespace

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
  // minisign shows the id as a little-endian number.
  std::string out;
  // The test comes before the decrement, so i runs from 7 down to 0 without wrapping: bytes 01 02
  // 03 04 05 06 07 08 print as 0807060504030201.
  for (std::size_t i = key_id.size(); i-- > 0;) out += fmt::format("{:02X}", key_id[i]);
  return out;
}

core::Result<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  constexpr std::string_view kInvalid = "the updater public key is not a minisign public key";
  auto file = decode_base64(base64_file);
  if (!file) return core::err(std::string(kInvalid));
  std::vector<std::string_view> rows = lines(*file);
  if (rows.size() != 2) return core::err(std::string(kInvalid));
  auto key = decode_base64(rows[1]);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return core::err(std::string(kInvalid));
  PublicKey out;
  copy_bytes(out.key_id, key->substr(2, 8));
  copy_bytes(out.key, key->substr(10, 32));
  return out;
}

core::Result<Signature, std::string> parse_signature(std::string_view base64_file) {
  constexpr std::string_view kInvalid = "the update signature is not a minisign signature";
  auto file = decode_base64(base64_file);
  if (!file) return core::err(std::string(kInvalid));
  std::vector<std::string_view> rows = lines(*file);
  if (rows.size() != 4 || !rows[2].starts_with(kTrustedPrefix)) return core::err(std::string(kInvalid));
  auto signature = decode_base64(rows[1]);
  auto global = decode_base64(rows[3]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // row is a bare 64-byte signature.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) {
    return core::err(std::string(kInvalid));
  }
  Signature out;
  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm == "ED") {
    out.prehashed = true;
  } else if (algorithm == "Ed") {
    out.prehashed = false;
  } else {
    return core::err(std::string("the update signature uses an unknown algorithm"));
  }
  copy_bytes(out.key_id, std::string_view(*signature).substr(2, 8));
  copy_bytes(out.signature, std::string_view(*signature).substr(10, 64));
  // Copied, since the rows point into `file`, which ends with this function.
  out.trusted_comment = std::string(rows[2].substr(kTrustedPrefix.size()));
  copy_bytes(out.global_signature, *global);
  return out;
}

namespace {

// The id is a label that neither signature covers, so a match proves nothing by itself. A mismatch
// gets its own message instead of looking like an altered file.
core::Result<void, std::string> same_key(const PublicKey& key, const Signature& signature) {
  if (key.key_id != signature.key_id) {
    return core::err(fmt::format("the update is signed with the key {}, not with the updater key {}",
                                 key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  return {};
}

core::Result<void, std::string> global_signature_holds(const PublicKey& key, const Signature& signature) {
  // The global signature covers the file's signature and the trusted comment.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0) {
    return core::err(std::string("the update signature's trusted comment was altered"));
  }
  return {};
}

// BLAKE2b-512 of the file.
core::Result<std::array<unsigned char, crypto_generichash_BYTES_MAX>, std::string> file_hash(int fd) {
  crypto_generichash_state state;
  // The digest length is one of BLAKE2b's parameters, so it must be the same here and in the final
  // call.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  auto read = read_pieces(fd, [&](std::string_view piece) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    return true;
  });
  if (!read) return core::err(std::move(read).error());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

// The Ed25519 check of a legacy signature over the file's bytes, mapped.
core::Result<bool, std::string> legacy_signature_holds(const PublicKey& key, const Signature& signature, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return download_io_failure("reading");
  auto size = static_cast<std::size_t>(st.st_size);
  // An empty file cannot be mapped; its signature is checked all the same.
  void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The null pointer of an empty file is not MAP_FAILED, so it goes on to the check with size 0.
  if (mapped == MAP_FAILED) return download_io_failure("reading");
  bool holds = crypto_sign_verify_detached(signature.signature.data(), static_cast<const unsigned char*>(mapped), size,
                                           key.key.data()) == 0;
  if (mapped) ::munmap(mapped, size);
  return holds;
}

}  // namespace

core::Result<void, std::string> verify_file(const PublicKey& key, const Signature& signature, int fd) {
  init_sodium();
  if (auto same = same_key(key, signature); !same) return same;
  bool holds = false;
  if (signature.prehashed) {
    auto digest = file_hash(fd);
    // A read error keeps its own text, so a disk problem is not reported as a signature that does
    // not match.
    if (!digest) return core::err(std::move(digest).error());
    holds =
        crypto_sign_verify_detached(signature.signature.data(), digest->data(), digest->size(), key.key.data()) == 0;
  } else {
    auto checked = legacy_signature_holds(key, signature, fd);
    if (!checked) return core::err(std::move(checked).error());
    holds = *checked;
  }
  // Comes before the global check, so a changed file is reported as such even if the comment was
  // changed too.
  if (!holds) return core::err(std::string("the update's signature does not match the downloaded file"));
  return global_signature_holds(key, signature);
}

// Reads no file, so success says nothing about downloaded bytes; those still need verify_file().
core::Result<void, std::string> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  init_sodium();
  if (auto same = same_key(key, signature); !same) return same;
  return global_signature_holds(key, signature);
}

std::vector<std::string> signed_file_names(std::string_view trusted_comment) {
  constexpr std::string_view kFile = "file:";
  std::vector<std::string> names;
  // Fields are separated by tabs: a file name may hold spaces.
  while (true) {
    std::size_t tab = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(kFile)) names.emplace_back(field.substr(kFile.size()));
    // Tested after the field is handled, so the last field counts too, and an empty comment gives
    // an empty list.
    if (tab == std::string_view::npos) return names;
    trusted_comment.remove_prefix(tab + 1);
  }
}

}  // namespace updates::minisign
