/*
 * Reads and writes whole files, and opens folders and files only after checking the object behind
 * the descriptor. Plain reads and writes report a bare errno, while the guarded openers return an
 * OpenError that is either a system failure or a refusal. The guarded path runs from folder to
 * file: open_own_file first gets the folder from open_own_dir, then opens the name inside it and
 * checks what it got. A descriptor that fails a check is closed before the error is returned; one
 * that passes belongs to the caller.
 */
#include "app/settings/file-io.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"

namespace files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLink = "it is a symbolic link";

core::Err<OpenError> refused(const fs::path& path, std::string reason) {
  return core::err(OpenError{path, 0, std::move(reason)});
}

// The errnum must not be 0, or the error would count as a refusal.
core::Err<OpenError> failed(const fs::path& path, int errnum) {
  return core::err(OpenError{path, errnum, core::errno_text(errnum)});
}

// Why another user could swap or read what we keep there.
std::optional<std::string> not_ours(const struct stat& st) {
  if (st.st_uid == ::geteuid()) return std::nullopt;
  return fmt::format("it belongs to another user (uid {})", st.st_uid);
}

// Leaves the descriptor open for the caller to close. The size from fstat only reserves memory;
// the loop reads until read returns 0, so a file that grows or reports size 0 is still read to its
// end.
core::Result<std::string, int> read_all(int fd) {
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::err(errno);
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string OpenError::message() const {
  if (refused()) return fmt::format("refused {}: {}", path.string(), reason);
  return fmt::format("{}: {}", path.string(), reason);
}

core::Result<std::string, int> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::err(errno);
  auto data = read_all(fd);
  ::close(fd);
  return data;
}

core::Result<void, int> write_in_place(const fs::path& path, std::string_view contents, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::err(errno);
  // A write may take fewer bytes than asked: if 4 of 10 go through, the view shrinks to the last 6
  // and the loop goes on. Empty contents skip the loop and leave an empty file.
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may set errno itself.
      int saved = errno;
      ::close(fd);
      return core::err(saved);
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return core::err(errno);
  return {};
}

core::Result<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::err(ec.message());
  return {};
}

core::Result<int, OpenError> open_own_dir(const fs::path& dir) {
  // The parent of a bare name such as "a.txt" is an empty path, which open rejects; "." names the
  // same folder.
  const fs::path named = dir.empty() ? fs::path(".") : dir;
  int fd = ::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int errnum = errno;
    struct stat st {};
    // ENOTDIR can mean a link or a plain file in the way, so lstat tells them apart: only the link
    // is a refusal.
    if ((errnum == ELOOP || errnum == ENOTDIR) && ::lstat(named.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return refused(named, std::string(kLink));
    }
    return failed(named, errnum);
  }
  struct stat st {};
  std::optional<std::string> why;
  // Asks about the opened descriptor, not the path, so renaming the folder meanwhile cannot change
  // the answer.
  if (::fstat(fd, &st) != 0) {
    const int errnum = errno;
    ::close(fd);
    return failed(named, errnum);
  }
  if ((why = not_ours(st))) {
    ::close(fd);
    return refused(named, std::move(*why));
  }
  return fd;
}

core::Result<int, OpenError> open_private_dir(const fs::path& dir) {
  std::error_code made;
  fs::create_directories(dir, made);
  auto opened = open_own_dir(dir);
  if (!opened) {
    // A link or a file in the way fails the creation too: the refusal says more.
    if (made && !opened.error().refused()) return core::err(OpenError{dir, made.value(), made.message()});
    return opened;
  }
  // Runs only after the ownership check. A folder found at 0755, for example, ends at 0700.
  if (::fchmod(*opened, 0700) != 0) {
    const int errnum = errno;
    ::close(*opened);
    return failed(dir, errnum);
  }
  return opened;
}

core::Result<void, OpenError> make_private_dir(const fs::path& dir) {
  auto opened = open_private_dir(dir);
  if (!opened) return core::err(std::move(opened).error());
  ::close(*opened);
  return {};
}

core::Result<int, OpenError> open_own_file(const fs::path& path, int flags, unsigned mode) {
  // Held until the file is open, so the name is looked up in the very folder that was checked.
  auto dir = open_own_dir(path.parent_path());
  if (!dir) return core::err(std::move(dir).error());
  // Non-blocking: a fifo in the file's place must not hang the open.
  const int fd = ::openat(*dir, path.filename().c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  const int errnum = errno;
  ::close(*dir);
  if (fd < 0) {
    if (errnum == ELOOP) return refused(path, std::string(kLink));
    return failed(path, errnum);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int stat_errnum = errno;
    ::close(fd);
    return failed(path, stat_errnum);
  }
  // A folder there is the user's own mistake, not a trap: said as the system says it.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return failed(path, EISDIR);
  }
  // The kind is checked before the owner, so another user's fifo is reported as not a regular
  // file.
  std::optional<std::string> why = S_ISREG(st.st_mode) ? not_ours(st) : "it is not a regular file";
  if (why) {
    ::close(fd);
    return refused(path, std::move(*why));
  }
  return fd;
}

core::Result<std::string, OpenError> read_own_file(const fs::path& path) {
  auto fd = open_own_file(path, O_RDONLY);
  if (!fd) return core::err(std::move(fd).error());
  auto data = read_all(*fd);
  ::close(*fd);
  if (!data) return failed(path, data.error());
  return std::move(data).value();
}

}  // namespace files
