/*
 * Stores a download in a temporary file that has no name once it is created, and reads such files
 * back in pieces. The descriptor is the one handle to the data, so closing it frees the space.
 * Failures become error texts built from the system's error.
 */
#include "app/updates/release-file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace updates {

// errno must still be that of the failed call, so nothing that may change it can come in between.
core::Err<std::string> download_io_failure(std::string_view doing) {
  return core::err(fmt::format("{} the update download: {}", doing, std::strerror(errno)));
}

core::Result<ReleaseFile, std::string> ReleaseFile::create(const std::filesystem::path& dir) {
  // mkostemp() writes the chosen name over the X's, so this string must be writable, and unlink()
  // then gets the real name.
  std::string name = (dir / ".quorvane-update-XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return core::err(fmt::format("storing the update download in {}: {}", dir.string(), std::strerror(errno)));
  }
  ::unlink(name.c_str());
  return ReleaseFile(core::models::UniqueFd(fd));
}

core::Result<void, std::string> ReleaseFile::append(std::string_view piece) {
  if (auto wrote = core::models::write_all(fd_.get(), piece.data(), piece.size()); !wrote) {
    return core::err(fmt::format("storing the update download: {}", wrote.error().message()));
  }
  return {};
}

core::Result<void, std::string> read_pieces(int fd, const std::function<bool(std::string_view piece)>& take) {
  std::array<char, 64 * 1024> buffer;
  for (off_t at = 0;;) {
    // pread() takes its own offset and leaves the descriptor's position alone, so reading does not
    // move the place where appends go on.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return download_io_failure("reading");
    // Zero bytes mean the end of the file; an empty file succeeds without a call of `take`.
    if (n == 0 || !take(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return {};
    at += n;
  }
}

}  // namespace updates
