#include "app/settings/history-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace settings::history {

namespace {

// Bytes of the file's end a mark keeps: part of the last line, ids and times
// among them.
constexpr std::uint64_t kTailBytes = 256;

// `size` bytes from `at`, fewer when the file ends first.
std::string read_at(int fd, std::uint64_t at, std::uint64_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The open regular file's mark; none for another kind of file.
std::optional<FileMark> mark_open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t tail = std::min(size, kTailBytes);
  return FileMark{st.st_dev, st.st_ino, size, read_at(fd, size - tail, tail)};
}

// The file opened without following a link, closed at the end of the scope.
class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<FileMark> mark_of(const std::filesystem::path& path) {
  OpenFile file(path);
  return file.fd() < 0 ? std::nullopt : mark_open(file.fd());
}

std::optional<FileChange> read_change(const std::filesystem::path& path, const std::optional<FileMark>& known) {
  OpenFile file(path);
  if (file.fd() < 0) return std::nullopt;
  std::optional<FileMark> now = mark_open(file.fd());
  if (!now) return std::nullopt;
  const bool same = known && known->device == now->device && known->inode == now->inode &&
                    known->size <= now->size &&
                    read_at(file.fd(), known->size - known->tail.size(), known->tail.size()) == known->tail;
  if (same && known->size == now->size) return std::nullopt;
  FileChange change;
  change.replaced = !same;
  const std::uint64_t from = same ? known->size : 0;
  const std::string bytes = read_at(file.fd(), from, now->size - from);
  change.lines = parse_history_lines(bytes);
  change.now = std::move(*now);
  return change;
}

}  // namespace settings::history
