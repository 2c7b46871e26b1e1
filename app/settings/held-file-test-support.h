#pragma once
// A file that a reader waits for, as on a slow disk: a FIFO at its path
// until release() hands over its contents and leaves a regular file with
// them in its place, so that later writes land in a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/test-support.h"

namespace settings::testing {

class HeldFile {
 public:
  HeldFile(std::filesystem::path path, std::string contents) : path_(std::move(path)), contents_(std::move(contents)) {
    ok_ = ::mkfifo(path_.c_str(), 0600) == 0;
  }
  bool ok() const { return ok_; }

  // Waits for the reader to open the file; a reader that is gone already
  // fails the test rather than hold it forever.
  void release() {
    int fd = -1;
    ASSERT_TRUE(testing_support::eventually(
        [&] { return (fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
        std::chrono::seconds(30)))
        << "nothing reads " << path_;
    ::fcntl(fd, F_SETFL, 0);
    ASSERT_EQ(::write(fd, contents_.data(), contents_.size()), static_cast<ssize_t>(contents_.size()));
    std::filesystem::path regular = path_;
    regular += ".regular";
    testing_support::write_file(regular, contents_);
    std::filesystem::rename(regular, path_);
    ::close(fd);
  }

 private:
  std::filesystem::path path_;
  std::string contents_;
  bool ok_ = false;
};

}  // namespace settings::testing
