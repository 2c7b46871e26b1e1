#include "app/settings/atomic-write.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/settings/file-io.h"
#include "core/error.h"

namespace files {

std::string WriteError::message() const {
  switch (stage) {
    case Stage::CreateDir: return fmt::format("create {}: {}", path.string(), reason);
    case Stage::OpenTemp: return fmt::format("write {}: {}", path.string(), reason);
    case Stage::Write: return reason;
    case Stage::Rename: return fmt::format("rename to {}: {}", path.string(), reason);
  }
  return reason;
}

std::filesystem::path temp_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

core::Result<void, WriteError> atomic_write(const std::filesystem::path& target, std::string_view contents,
                                            const WriteOptions& options) {
  return atomic_write_from(
      target,
      [contents](const PieceWriter& write) -> core::Result<void, std::string> {
        write(contents);
        return {};
      },
      options);
}

core::Result<void, WriteError> atomic_write_from(const std::filesystem::path& target, const Producer& produce,
                                                 const WriteOptions& options) {
  using Stage = WriteError::Stage;
  std::filesystem::path dir = target.parent_path();
  if (!dir.empty() && options.private_dir) {
    if (auto made = make_private_dir(dir); !made) return core::err(WriteError{Stage::CreateDir, dir, made.error()});
  }
  std::filesystem::path tmp = temp_path(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  if (fd < 0) return core::err(WriteError{Stage::OpenTemp, tmp, core::errno_text(errno)});
  // A temporary file left behind by someone else may carry another mode, and
  // the umask may have narrowed ours.
  (void)::fchmod(fd, options.mode);
  auto give_up = [&](Stage stage, const std::filesystem::path& path, std::string reason) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::err(WriteError{stage, path, std::move(reason)});
  };
  auto fail = [&](Stage stage, const std::filesystem::path& path, int errnum) {
    return give_up(stage, path, core::errno_text(errnum));
  };
  int write_error = 0;
  PieceWriter write = [fd, &write_error](std::string_view piece) {
    while (write_error == 0 && !piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno != EINTR) write_error = errno;
      if (n > 0) piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return write_error == 0;
  };
  auto produced = produce(write);
  if (write_error != 0) return fail(Stage::Write, tmp, write_error);
  if (!produced) return give_up(Stage::Write, tmp, produced.error());
  // Best effort unless asked: the rename below still gives all-or-nothing.
  if (::fsync(fd) != 0 && options.durable) return fail(Stage::Write, tmp, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(Stage::Rename, target, errno);
  ::close(fd);
  if (options.durable) {
    int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      (void)::fsync(dir_fd);
      ::close(dir_fd);
    }
  }
  return {};
}

}  // namespace files
