/*
 * Builds a tar file on disk from a list of entries with libarchive's writer. write_tar sets
 * compression and format, opens the output, then writes a header and any data per entry; a
 * libarchive call that reports failure frees the writer and throws. Entry paths are handed over as
 * they stand, so a test can store doubled slashes, ".." or a leading slash. noise supplies
 * repeatable content that stays large once compressed.
 */
#pragma once
// Test helper: writes tar archives, compressed or not, with any entries, hostile ones too.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

struct TarEntry {
  enum class Type { File, Directory, Symlink, Hardlink };
  std::string path;
  std::string content = {};  // of a file
  Type type = Type::File;
  std::string link = {};  // target of a link
};

enum class TarFilter { Bzip2, Gzip, None };

inline void write_tar(const std::filesystem::path& out, const std::vector<TarEntry>& entries, TarFilter filter) {
  archive* a = archive_write_new();
  // Anything but ARCHIVE_OK counts as failure, warnings included. The message is built before the
  // free because the error string belongs to the writer.
  auto check = [&](int r, const char* what) {
    if (r != ARCHIVE_OK) {
      std::string text = std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "?");
      archive_write_free(a);
      throw std::runtime_error(text);
    }
  };
  if (filter == TarFilter::Gzip) {
    check(archive_write_add_filter_gzip(a), "gzip");
  } else if (filter == TarFilter::Bzip2) {
    check(archive_write_add_filter_bzip2(a), "bzip2");
  }
  check(archive_write_set_format_ustar(a), "ustar");
  check(archive_write_open_filename(a, out.c_str()), "open");
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header carries the size ahead of the data, so it must equal the bytes written
        // further down.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_copy_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Type::Hardlink:
        // A hard link is stored as a regular entry plus a link target; no data follows it.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_copy_hardlink(entry, e.link.c_str());
        break;
    }
    int r = archive_write_header(a, entry);
    // Freed before the check, so that a throw does not leak the entry.
    archive_entry_free(entry);
    check(r, "header");
    if (e.type == TarEntry::Type::File && !e.content.empty()) {
      if (archive_write_data(a, e.content.data(), e.content.size()) != static_cast<la_ssize_t>(e.content.size())) {
        check(ARCHIVE_FATAL, "data");
      }
    }
  }
  // Closing writes out what is still buffered and the archive's end, so a failure here means an
  // incomplete file.
  check(archive_write_close(a), "close");
  archive_write_free(a);
}

inline void write_tar_bz2(const std::filesystem::path& out, const std::vector<TarEntry>& entries) {
  write_tar(out, entries, TarFilter::Bzip2);
}

// Deterministic bytes that do not compress away.
inline std::string noise(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Adding 1 gives seed 0 a nonzero start; from zero the shifts below would yield only zeros.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace testing_support
