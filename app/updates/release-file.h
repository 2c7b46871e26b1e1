#pragma once
// The release download on disk: an unnamed file beside the AppImage it will
// replace, so a release is never held in memory and nothing of it stays
// behind, whatever ends the process.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/download-io.h"
#include "core/result.h"

namespace updates {

class ReleaseFile {
 public:
  // Created in `dir` and unlinked at once.
  static core::Result<ReleaseFile, std::string> create(const std::filesystem::path& dir);

  int fd() const { return fd_.get(); }
  core::Result<void, std::string> append(std::string_view piece);

 private:
  explicit ReleaseFile(core::models::UniqueFd fd) : fd_(std::move(fd)) {}

  core::models::UniqueFd fd_;
};

// Hands the bytes of the file behind `fd`, from its start, to `take` piece by
// piece; stops early when `take` returns false.
core::Result<void, std::string> read_pieces(int fd, const std::function<bool(std::string_view piece)>& take);

// "{doing} the update download: {the system's error text}", from errno.
core::Err<std::string> download_io_failure(std::string_view doing);

}  // namespace updates
