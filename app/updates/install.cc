#include "app/updates/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>

#include "app/settings/atomic-write.h"

namespace updates {
namespace {

constexpr files::WriteOptions kAppImageWrite{.mode = 0755, .private_dir = false, .durable = true};

bool is_gzip(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b'; }

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

core::Result<void, std::string> written(const core::Result<void, files::WriteError>& write) {
  if (!write) return core::err(write.error().message());
  return {};
}

core::Result<void, std::string> install_from_archive(const std::filesystem::path& target, std::string_view bytes) {
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  auto failure = [a](std::string_view what) {
    const char* text = archive_error_string(a);
    return core::err(fmt::format("the update archive {}: {}", what, text ? text : "unknown error"));
  };
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return failure("cannot be opened");
  archive_entry* entry = nullptr;
  while (true) {
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return failure("cannot be read");
    const char* name = archive_entry_pathname(entry);
    // Only the entry's name counts; its folders in the archive are ignored.
    std::string_view path = name ? name : "";
    std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (archive_entry_filetype(entry) != AE_IFREG || !base.ends_with(".AppImage")) continue;
    return written(files::atomic_write_from(
        target,
        [&](const files::PieceWriter& write) -> core::Result<void, std::string> {
          char buffer[64 * 1024];
          while (true) {
            la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
            if (n < 0) return failure("cannot be read");
            if (n == 0) return {};
            if (!write(std::string_view(buffer, static_cast<std::size_t>(n)))) return {};
          }
        },
        kAppImageWrite));
  }
  return core::err(std::string("the update archive holds no AppImage"));
}

}  // namespace

core::Result<void, std::string> install_download(const std::filesystem::path& target, std::string_view download) {
  if (is_gzip(download)) return install_from_archive(target, download);
  return written(files::atomic_write(target, download, kAppImageWrite));
}

}  // namespace updates
