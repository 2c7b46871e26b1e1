#pragma once
// An exclusive lock on a folder, held while the object lives. Programs of one
// user that share a folder (two logins with one home) take turns at its files
// this way; a lock of the same process taken through another descriptor waits
// too.
#include <filesystem>

namespace core {

class FolderLock {
 public:
  // Takes over `dir_fd`, an open folder, and waits for its lock.
  explicit FolderLock(int dir_fd);
  // Opens `dir` without following a link and waits for its lock.
  explicit FolderLock(const std::filesystem::path& dir);
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // False when the folder could not be opened or locked: nothing is held.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace core
