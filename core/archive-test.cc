/*
 * Tests unpack_archive on archives built for the purpose in temporary folders. The first test
 * mixes wanted, unwanted and escaping entries in one archive and compares the whole resulting
 * tree, so an extra file fails it just as a missing one does. The others cover overwriting an
 * existing file and the errors for damaged or absent archives.
 */
#include "core/archive.h"

#include <gtest/gtest.h>

#include <map>

#include "core/archive-test-support.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::noise;
using testing_support::read_file;
using testing_support::TarEntry;
using testing_support::TempDir;
using testing_support::write_tar_bz2;
using Type = TarEntry::Type;

// Paths below the archive's top folder, so "top/tokens.txt" matches the last one.
const std::vector<std::string> kRequired = {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx",
                                            "tokens.txt"};

// Every file below `root`, by relative path, with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // is_directory follows links, so the link test comes first: a link to a folder must show up as
    // "<link>" instead of dropping out of the map.
    if (item.is_symlink() || !item.is_directory()) {
      files[fs::relative(item.path(), root).string()] = item.is_symlink() ? "<link>" : read_file(item.path());
    }
  }
  return files;
}

TEST(ArchiveTest, ExtractsOnlyTheModelFilesAndTestRecordingsInsideTheDestination) {
  TempDir tmp;
  fs::path archive = tmp / "model.tar.bz2";
  std::string encoder = noise(700000, 1);  // several decoder blocks
  // The order of the last two entries matters: the link "up" comes before a file below it. If the
  // link were created, that file would be written three folders higher.
  write_tar_bz2(archive, {
      {"top/", "", Type::Directory},
      {"top/encoder.int8.onnx", encoder},
      {"top/decoder.int8.onnx", "decoder"},
      {"top//joiner.int8.onnx", "joiner"},
      {"top/tokens.txt", "tokens"},
      {"top/test_wavs/", "", Type::Directory},
      {"top/test_wavs/0.wav", "wav0"},
      {"top/test_wavs/sub/1.wav", "wav1"},
      {"top/test_wavs/caf\xe9.wav", "latin1"},
      // Not wanted: other files, wrong depth, no top folder.
      {"top/README.md", "readme"},
      {"top/model.onnx", "full precision"},
      {"top/nested/tokens.txt", "nested"},
      {"tokens.txt", "no top folder"},
      {"top/test_wavs", "file named like the folder"},
      // Hostile: leaving the destination, or replacing what was extracted.
      {"top/../evil.txt", "escaped"},
      {"top/test_wavs/../../escape.wav", "escaped"},
      {"/test_wavs/absolute.wav", "absolute"},
      {"top/./tokens.txt", "dot component"},
      {"top/test_wavs/passwd.wav", "", Type::Symlink, "/etc/passwd"},
      {"top/test_wavs/hard.wav", "", Type::Hardlink, "top/tokens.txt"},
      {"top/test_wavs/up", "", Type::Symlink, "../../.."},
      {"top/test_wavs/up/through-link.wav", "inside"},
  });

  fs::path out = tmp / "out";
  fs::path dest = out / ".tmp-model";
  fs::create_directories(dest);
  auto result = core::models::unpack_archive(archive, dest, kRequired);
  ASSERT_TRUE(result.ok()) << result.error().message();

  // The lone byte 0xE9 is not valid UTF-8, so that name comes back with U+FFFD in its place. "up"
  // is a real folder here, made for the file below it because the link itself was skipped.
  std::map<std::string, std::string> want = {
      {"encoder.int8.onnx", encoder},
      {"decoder.int8.onnx", "decoder"},
      {"joiner.int8.onnx", "joiner"},
      {"tokens.txt", "tokens"},
      {"test_wavs/0.wav", "wav0"},
      {"test_wavs/sub/1.wav", "wav1"},
      {"test_wavs/caf\xEF\xBF\xBD.wav", "latin1"},
      {"test_wavs/up/through-link.wav", "inside"},
  };
  EXPECT_EQ(tree(dest), want);
  // Nothing landed beside the destination or above it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  // The two items are the archive itself and "out".
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
  // symlink_status does not follow links, so a link to a folder would fail this.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest / "test_wavs/up")));
}

TEST(ArchiveTest, ExistingFilesAreReplacedWhole) {
  TempDir tmp;
  fs::path archive = tmp / "a.tar.bz2";
  write_tar_bz2(archive, {{"top/tokens.txt", "new"}});
  // The old content is longer than the new, so a file that was overwritten but not truncated would
  // keep a visible tail.
  testing_support::write_file(tmp / "dest/tokens.txt", "a much longer old content");
  ASSERT_TRUE(core::models::unpack_archive(archive, tmp / "dest", kRequired).ok());
  EXPECT_EQ(read_file(tmp / "dest/tokens.txt"), "new");
}

TEST(ArchiveTest, UnreadableArchivesAreIoErrors) {
  TempDir tmp;
  fs::path good = tmp / "good.tar.bz2";
  // The noise keeps the compressed file large, so that half of it is still a real beginning of an
  // archive.
  write_tar_bz2(good, {{"top/encoder.int8.onnx", noise(300000, 2)}, {"top/tokens.txt", "tokens"}});
  std::string bytes = read_file(good);

  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"cut short", bytes.substr(0, bytes.size() / 2)},
      {"not bzip2", "this is not an archive at all, only text that goes on for a while......"},
      {"corrupted", [&] {
         std::string b = bytes;
         // Inverting 64 bytes a third of the way in leaves the bzip2 signature at the start
         // intact, so the damage has to be found while decoding.
         for (std::size_t i = b.size() / 3; i < b.size() / 3 + 64; ++i) b[i] = static_cast<char>(~b[i]);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = tmp / (std::string(c.name) + ".tar.bz2");
    testing_support::write_file(path, c.content);
    auto result = core::models::unpack_archive(path, tmp / "dest", kRequired);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), core::ErrorKind::Io);
    EXPECT_FALSE(result.error().detail().empty());
  }

  auto missing = core::models::unpack_archive(tmp / "none.tar.bz2", tmp / "dest", kRequired);
  ASSERT_FALSE(missing.ok());
  // This error comes from opening the file, before libarchive is involved, hence the system's own
  // text.
  EXPECT_EQ(missing.error().message(), "io: No such file or directory");
}

}  // namespace
