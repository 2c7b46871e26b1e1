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
  auto fail = [&](Stage stage, const std::filesystem::path& path, int errnum) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::err(WriteError{stage, path, core::errno_text(errnum)});
  };
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Stage::Write, tmp, errno);
    }
    done += static_cast<std::size_t>(n);
  }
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
