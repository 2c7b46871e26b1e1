/*
 * Ties an flock on a directory descriptor to fd_, where -1 means nothing is held; closing the
 * descriptor releases the lock.
 */
#include "core/folder-lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace core {

FolderLock::FolderLock(int dir_fd) : fd_(dir_fd) {
  if (fd_ < 0) return;
  // A signal can break the wait, so EINTR tries again; another failure gives up the descriptor.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(std::exchange(fd_, -1));
    return;
  }
}

FolderLock::FolderLock(const std::filesystem::path& dir)
    : FolderLock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

}  // namespace core
