#pragma once
// A history file that its reader has to wait for, as behind a slow disk or
// another login busy at it: the file is in place, and its folder's lock is
// held (as another program of the user holds it while it changes the file)
// until release().
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/folder-lock.h"
#include "tests/support/test-support.h"

namespace settings::testing {

class HeldFile {
 public:
  HeldFile(const std::filesystem::path& path, const std::string& contents) {
    testing_support::write_file(path, contents);
    lock_.emplace(path.parent_path());
  }
  bool ok() const { return lock_ && lock_->held(); }

  void release() { lock_.reset(); }

 private:
  std::optional<core::FolderLock> lock_;
};

}  // namespace settings::testing
