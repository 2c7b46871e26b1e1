/*
 * Reads a bzip2-compressed tar once from front to back and writes the wanted regular files below
 * the destination. Each header is filtered by type, its path is reduced to the part below the top
 * folder and compared with the wanted names, and only then is its data extracted. One libarchive
 * reader holds the position for headers and data alike, so an entry's data must be read before the
 * next header is requested. The first error ends the run and leaves the files written so far in
 * place.
 */
#include "core/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/download-io.h"

namespace core::models {
namespace {

namespace fs = std::filesystem;

// Compressed bytes handed to the decoder per read of the archive file.
constexpr std::size_t kArchiveReadBlock = 1024 * 1024;
// The closing slash restricts the match to what lies inside the folder; a file named "test_wavs"
// does not match.
constexpr std::string_view kTestWavsPrefix = "test_wavs/";

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};


// Prefers libarchive's text. Without one it uses the error number, and EIO when that is not
// positive, since libarchive also has codes that are not errno values.
CoreError archive_error(archive* a) {
  const char* text = archive_error_string(a);
  if (text && *text) return CoreError::io_text(text);
  int code = archive_errno(a);
  return CoreError::io_errno(code > 0 ? code : EIO);
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 if there is none.
std::size_t utf8_sequence(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Read without a size check, so `s` must not be empty; utf8_lossy's loop sees to that.
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // Only the second byte's range depends on the first. E0 80 80, for instance, fails because 0x80
  // is below 0xA0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    // 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence.
    return 0;
  }
  if (s.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return len;
}

// Copies valid sequences and puts U+FFFD for a byte that starts none, moving on by one byte. In
// "caf\xE9.wav" the E9 asks for three bytes but "." cannot continue it, so one mark is written and
// ".wav" survives.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = utf8_sequence(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// The path below the archive's top folder, or nothing when the entry must be
// skipped: an absolute path, no path left, or a "." / ".." component.
std::optional<std::string> relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::string out;
  bool first = true;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    // Doubled and trailing slashes are dropped before the top folder is counted, so
    // "top//joiner.int8.onnx" gives "joiner.int8.onnx".
    if (component.empty()) continue;
    // The first component is left out whatever its name, so it cannot influence the target path.
    if (first) {
      first = false;
      continue;
    }
    if (component == "." || component == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out.append(component);
  }
  if (out.empty()) return std::nullopt;
  // Repairing after the split is enough: the replacement mark contains neither a slash nor a dot.
  return utf8_lossy(out);
}

// Falls back to the raw bytes when libarchive has no UTF-8 form of the name; relative_path repairs
// those. With neither, the empty string makes relative_path skip the entry.
std::string entry_path(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return {};
}


// Writes the data of the header read last. On an error the target may be left partly written.
CoreResult<void> extract_entry(archive* a, archive_entry* entry, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(CoreError::io(ec));
  // Nothing in the fresh destination is a link; refuse to follow one anyway.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return err(CoreError::io_errno(errno));
  off_t end = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall as severity rises, so a warning passes and only worse results stop
    // the file.
    if (r < ARCHIVE_WARN) return err(archive_error(a));
    // Blocks carry their own offsets, which may leave gaps; writing at the offset keeps those as
    // holes.
    if (auto w = write_all(fd.get(), static_cast<const char*>(block), size, offset); !w) return w;
    end = std::max<off_t>(end, offset + static_cast<off_t>(size));
  }
  // A sparse entry may end in a hole.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end) {
    // With a size of 4096 and the last block ending at 1000, this extends the file to 4096 with
    // zero bytes.
    if (::ftruncate(fd.get(), archive_entry_size(entry)) != 0) return err(CoreError::io_errno(errno));
  }
  return fd.close();
}

}  // namespace

CoreResult<void> unpack_archive(const fs::path& archive_path, const fs::path& destination,
                                const std::vector<std::string>& required) {
  UniqueFd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return err(CoreError::io_errno(errno));
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // Declared after `file`, so it is destroyed first, while the descriptor it reads from is still
  // open.
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return err(CoreError::io_errno(ENOMEM));
  archive* a = reader.get();
  archive_read_support_filter_bzip2(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, file.get(), kArchiveReadBlock) != ARCHIVE_OK) return err(archive_error(a));

  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return err(archive_error(a));
    // Regular files only: a hard link reports the regular type too.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
    std::optional<std::string> relative = relative_path(entry_path(entry));
    if (!relative) continue;
    bool wanted = std::find(required.begin(), required.end(), *relative) != required.end() ||
                  relative->starts_with(kTestWavsPrefix);
    // The data of a skipped entry needs no reading; the next header call passes over it.
    if (!wanted) continue;
    if (auto extracted = extract_entry(a, entry, destination / *relative); !extracted) return extracted;
  }
  return {};
}

}  // namespace core::models
