/*
 * Checks the SHA-256 hashing against fixed digests for an empty and a three-byte file, against a
 * missing file's error text, and against the openssl program for a file longer than one read.
 */
#include "core/download.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/archive-test-support.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Keeps what precedes the first space of the first output line, which is the digest. An empty
// result means that the program gave no output.
std::string openssl_sha256(const fs::path& path) {
  std::string command = "openssl dgst -sha256 -r '" + path.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  std::string out = fgets(line, sizeof line, pipe) ? line : "";
  pclose(pipe);
  return out.substr(0, out.find(' '));
}

TEST(DownloadTest, Sha256OfWholeFiles) {
  TempDir tmp;
  write_file(tmp / "empty", "");
  write_file(tmp / "abc", "abc");
  EXPECT_EQ(*core::models::sha256_file(tmp / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*core::models::sha256_file(tmp / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto missing = core::models::sha256_file(tmp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "io: No such file or directory");

  // Across several reads, with a short last one.
  testing_support::require_program("openssl");
  // With reads of 1048576 bytes, this size gives three full ones and a last one of 7.
  write_file(tmp / "big", testing_support::noise(3 * 1048576 + 7, 5));
  EXPECT_EQ(*core::models::sha256_file(tmp / "big"), openssl_sha256(tmp / "big"));
}

}  // namespace
