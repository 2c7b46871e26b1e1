/*
 * Replaces the AppImage with the contents of an already verified download, in one of two ways
 * chosen by the release form. A plain AppImage is checked for a gzip header and copied; an archive
 * is searched through libarchive and its AppImage unpacked. Both paths stream pieces into
 * files::atomic_write_from() with the same options and read from the caller's descriptor, which
 * they leave open. The caller has to verify the download first, as no signature is checked here.
 */
#include "app/updates/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string_view>

#include "app/settings/atomic-write.h"
#include "app/updates/release-file.h"

namespace updates {
namespace {

// Mode 0755 gives the new file its execute bits, without which the AppImage could not be started.
constexpr files::WriteOptions kAppImageWrite{.mode = 0755, .private_dir = false, .durable = true};
constexpr std::size_t kPiece = 64 * 1024;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Turns the writer's error type into the text that the updater's results carry.
core::Result<void, std::string> written(const core::Result<void, files::WriteError>& write) {
  if (!write) return core::err(write.error().message());
  return {};
}

core::Result<void, std::string> install_appimage(const std::filesystem::path& target, int fd) {
  bool gzip = false;
  // Looks at the first piece only: returning false ends the reading. 1f 8b are the two bytes that
  // open a gzip stream, and a file of fewer than two bytes counts as not compressed.
  auto read = read_pieces(fd, [&](std::string_view start) {
    gzip = start.size() >= 2 && start[0] == '\x1f' && start[1] == '\x8b';
    return false;
  });
  if (!read) return read;
  if (gzip) return core::err(std::string("the update is signed as an AppImage but is a compressed archive"));
  return written(files::atomic_write_from(
      target,
      [fd](const files::PieceWriter& write) { return read_pieces(fd, write); },
      kAppImageWrite));
}

core::Result<void, std::string> install_from_archive(const std::filesystem::path& target, int fd) {
  // Reading the file earlier, as verification does, moves the descriptor's offset, and libarchive
  // starts from the current one.
  if (::lseek(fd, 0, SEEK_SET) != 0) return download_io_failure("reading");
  // Owns the reader, so every return below frees it. The descriptor is not closed with it.
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  auto failure = [a](std::string_view what) {
    // libarchive may have no message set, and formatting a null pointer as text must be avoided.
    const char* text = archive_error_string(a);
    return core::err(fmt::format("the update archive {}: {}", what, text ? text : "unknown error"));
  };
  if (archive_read_open_fd(a, fd, kPiece) != ARCHIVE_OK) return failure("cannot be opened");
  archive_entry* entry = nullptr;
  while (true) {
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so only worse results end the search.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return failure("cannot be read");
    // libarchive reads a tar without compression just as well.
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
      return core::err(std::string("the update archive is not gzip-compressed"));
    }
    const char* name = archive_entry_pathname(entry);
    // Only the entry's name counts; its folders in the archive are ignored.
    std::string_view path = name ? name : "";
    std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // "dist/Quorvane.AppImage" has the base name "Quorvane.AppImage" and is taken; a folder or
    // symbolic link of that name is skipped. The first match returns, so later ones are not looked
    // at.
    if (archive_entry_filetype(entry) != AE_IFREG || !base.ends_with(".AppImage")) continue;
    return written(files::atomic_write_from(
        target,
        [&](const files::PieceWriter& write) -> core::Result<void, std::string> {
          std::array<char, kPiece> buffer;
          while (true) {
            la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
            // Damage inside the compressed data can show up only here, after part of the entry has
            // been written, so the error is returned to the atomic write.
            if (n < 0) return failure("cannot be read");
            if (n == 0) return {};
            if (!write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return {};
          }
        },
        kAppImageWrite));
  }
  return core::err(std::string("the update archive holds no AppImage"));
}

}  // namespace

core::Result<void, std::string> install_download(const std::filesystem::path& target, int download_fd,
                                                 ReleaseForm form) {
  // The form comes from the signed file name, and each branch checks that the content agrees with
  // it.
  if (form == ReleaseForm::Archive) return install_from_archive(target, download_fd);
  return install_appimage(target, download_fd);
}

}  // namespace updates
