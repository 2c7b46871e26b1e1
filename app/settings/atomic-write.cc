#include "app/settings/atomic-write.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/settings/file-io.h"
#include "core/error.h"

namespace files {
namespace {

namespace fs = std::filesystem;

// The temporary file, made new: O_EXCL and O_NOFOLLOW never write through
// what someone planted under its name. One of ours that a killed write left
// is removed; anything else stays and the write is refused.
core::Result<int, OpenError> create_temp(int dir_fd, const fs::path& tmp, unsigned mode) {
  const std::string name = tmp.filename().string();
  for (int attempt = 0;; ++attempt) {
    int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    const int errnum = errno;
    struct stat st {};
    if (errnum != EEXIST || attempt > 0 || ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return core::err(OpenError{tmp, errnum, core::errno_text(errnum)});
    }
    if (S_ISDIR(st.st_mode)) return core::err(OpenError{tmp, EISDIR, core::errno_text(EISDIR)});
    if (S_ISLNK(st.st_mode)) return core::err(OpenError{tmp, 0, "it is a symbolic link"});
    if (!S_ISREG(st.st_mode)) return core::err(OpenError{tmp, 0, "it is not a regular file"});
    if (st.st_uid != ::geteuid()) {
      return core::err(OpenError{tmp, 0, fmt::format("it belongs to another user (uid {})", st.st_uid)});
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      const int unlink_errnum = errno;
      return core::err(OpenError{tmp, unlink_errnum, core::errno_text(unlink_errnum)});
    }
  }
}

core::Result<int, WriteError> open_target_dir(const fs::path& dir, const fs::path& tmp, bool private_dir) {
  using Stage = WriteError::Stage;
  if (!private_dir || dir.empty()) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return core::err(WriteError{Stage::OpenTemp, tmp, core::errno_text(errno)});
    return fd;
  }
  auto opened = open_private_dir(dir);
  if (opened) return *opened;
  OpenError error = std::move(opened).error();
  return core::err(WriteError{error.refused() ? Stage::Refused : Stage::CreateDir, error.path, error.reason});
}

}  // namespace

std::string WriteError::message() const {
  switch (stage) {
    case Stage::CreateDir: return fmt::format("create {}: {}", path.string(), reason);
    case Stage::Refused: return fmt::format("refused {}: {}", path.string(), reason);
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
  const fs::path tmp = temp_path(target);
  // Every step goes through the directory's descriptor: a folder swapped for
  // a link after the check changes nothing.
  auto dir = open_target_dir(target.parent_path(), tmp, options.private_dir);
  if (!dir) return core::err(std::move(dir).error());
  const int dir_fd = *dir;
  const std::string tmp_name = tmp.filename().string();
  const std::string target_name = target.filename().string();
  auto created = create_temp(dir_fd, tmp, options.mode);
  if (!created) {
    ::close(dir_fd);
    OpenError error = std::move(created).error();
    return core::err(WriteError{error.refused() ? Stage::Refused : Stage::OpenTemp, tmp, error.reason});
  }
  const int fd = *created;
  // The umask may have narrowed the mode.
  (void)::fchmod(fd, options.mode);
  auto give_up = [&](Stage stage, const std::filesystem::path& path, std::string reason) {
    ::close(fd);
    ::unlinkat(dir_fd, tmp_name.c_str(), 0);
    ::close(dir_fd);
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
  if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, target_name.c_str()) != 0) return fail(Stage::Rename, target, errno);
  ::close(fd);
  if (options.durable) (void)::fsync(dir_fd);
  ::close(dir_fd);
  return {};
}

}  // namespace files
