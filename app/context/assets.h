#pragma once
// The embedded front end: every file of dist/ stored as a Brotli stream under
// its request path ("/index.html", "/assets/index-x.js"), with the hash
// sources that the page's content security policy needs. The table is
// generated at build time (app/assets-gen-main.cc); nothing is read from the
// disk at run time and nothing is decoded before a page asks for it.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace assets {

enum class HashKind { Script, Style };

// "'sha256-...'" of a script or a style.
struct HashSource {
  HashKind kind;
  std::string_view text;
};

struct Entry {
  std::string_view path;  // with the leading "/"
  const unsigned char* data;
  std::size_t size;
};

struct PageHashes {
  std::string_view page;
  std::span<const HashSource> hashes;
};

struct Table {
  std::span<const Entry> entries;  // sorted by path
  std::span<const HashSource> global_hashes;
  std::span<const PageHashes> page_hashes;
};

// The table compiled into the program.
const Table& embedded_table();

// The whole stream decoded, or nothing when it is not valid Brotli.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stream);

class AssetProvider {
 public:
  explicit AssetProvider(const Table& table = embedded_table()) : table_(&table) {}

  // Called when the shell starts; nothing to do.
  void setup() const {}
  // The decoded file for an exact, case-sensitive request path; decoded anew
  // at every call. Nothing for an unknown path or a damaged stream.
  std::optional<std::string> get(std::string_view path) const;
  std::span<const Entry> iterate() const { return table_->entries; }
  // The global hash sources followed by those listed for the page.
  std::vector<HashSource> hashes(std::string_view page) const;

 private:
  const Table* table_;
};

}  // namespace assets
