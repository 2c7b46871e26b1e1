// Model archive unpacking into a fresh folder inside a sandbox folder: nothing
// lands outside the destination, and only regular files and folders land in it.
#include <filesystem>
#include <string>

#include "core/archive.h"
#include "fuzz/fuzz-file.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemoryFile file;
  static const fuzz::ScratchFolder scratch("archive-fuzz");
  const fs::path& sandbox = scratch.path();
  static const fs::path destination = sandbox / "models" / "model";
  fs::remove_all(sandbox / "models");
  fs::create_directories(destination);
  (void)core::models::unpack_archive(file.hold(data, size), destination, {"model.onnx", "tokens.txt"});

  for (const auto& entry : fs::recursive_directory_iterator(sandbox)) {
    const fs::path& path = entry.path();
    FUZZ_CHECK(!entry.is_symlink());
    FUZZ_CHECK(entry.is_regular_file() || entry.is_directory());
    const bool inside = path.string().rfind(destination.string() + "/", 0) == 0;
    FUZZ_CHECK(inside || path == destination || path == destination.parent_path());
    if (entry.is_regular_file()) FUZZ_CHECK(fs::hard_link_count(path) == 1);
  }
  return 0;
}
