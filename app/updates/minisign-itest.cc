// minisign signatures made by the real minisign tool, checked by our reader.
#include "app/updates/minisign.h"

#include <gtest/gtest.h>

#include "app/updates/test-support.h"
#include "core/download-io.h"

namespace {

using testing_support::TempDir;
using updates::testing::base64;
using updates::testing::from_base64;
using namespace updates::minisign;

// Rows count from 0, so index 1 of a .minisig text is its signature row. Each round steps past one
// newline, and the file must hold at least `index` of them: a failed find gives npos, and npos + 1
// wraps to 0, the start of the text.
std::string line(const std::string& file, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

// Collects just the rows that end in a newline, so text after the last one is dropped. `index` is
// not checked and must name a collected row.
std::string replace_line(const std::string& file, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(file.substr(start, end - start));
  }
  lines[index] = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Two key pairs from the real tool: check() verifies with the public key of key_, and other_ plays
// the stranger. dir_ is declared first because both key folders are made inside it.
class Minisign : public testing::Test {
 protected:
  Minisign() : key_(updates::testing::make_signing_key(dir_ / "key")), other_(updates::testing::make_signing_key(dir_ / "other")) {
    testing_support::write_file(file_, "#!/bin/sh\necho new\n");
  }

  // Writes `message` to a file of its own, so a signature made over file_ can be tried against
  // other bytes. Parse and verify errors come back through the same result, which lets one table
  // of cases cover both.
  core::Result<void, std::string> check(const std::string& signature_b64, const std::string& message) {
    auto key = parse_public_key(key_.public_base64());
    EXPECT_TRUE(key.ok());
    auto signature = parse_signature(signature_b64);
    if (!signature) return core::err(signature.error());
    std::filesystem::path download = dir_ / "download";
    testing_support::write_file(download, message);
    core::models::UniqueFd fd(::open(download.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return verify_file(*key, *signature, fd.get());
  }

  TempDir dir_;
  updates::testing::SigningKey key_;
  updates::testing::SigningKey other_;
  std::filesystem::path file_ = dir_ / "Quorvane.AppImage";
  // Must stay equal to the bytes the constructor writes to file_, or good signatures would fail.
  std::string message_ = "#!/bin/sh\necho new\n";
};

TEST_F(Minisign, AcceptsPrehashedAndLegacySignatures) {
  std::string prehashed = key_.sign(file_);
  // Overwrites the .minisig file of the call above, whose contents are already in `prehashed`.
  std::string legacy = key_.sign(file_, true);
  EXPECT_TRUE(parse_signature(prehashed)->prehashed);
  EXPECT_FALSE(parse_signature(legacy)->prehashed);
  for (const std::string& signature : {prehashed, legacy}) {
    auto checked = check(signature, message_);
    EXPECT_TRUE(checked.ok()) << checked.error();
  }
}

TEST_F(Minisign, RefusesAlteredFilesCommentsAndOtherKeys) {
  std::string good = from_base64(key_.sign(file_));
  std::string by_other = from_base64(other_.sign(file_));
  // The other key's signature under our key id: only the signature itself can tell.
  std::string theirs = from_base64(line(by_other, 1));
  // In the decoded row, bytes 0 and 1 are the algorithm and bytes 2 to 9 the key id. With our id
  // copied in, same_key() passes and the Ed25519 check has to refuse.
  theirs.replace(2, 8, from_base64(line(good, 1)).substr(2, 8));
  std::string forged = replace_line(by_other, 1, base64(theirs));

  struct Case {
    const char* what;
    std::string signature;
    std::string message;
    std::string error;
  };
  const Case cases[] = {
      {"a changed file", base64(good), message_ + " ", "the update's signature does not match the downloaded file"},
      {"a changed file, legacy signature", key_.sign(file_, true), message_ + " ",
       "the update's signature does not match the downloaded file"},
      {"a changed trusted comment", base64(replace_line(good, 2, "trusted comment: timestamp:1 file:other")), message_,
       "the update signature's trusted comment was altered"},
      {"another key", base64(by_other), message_, "the update is signed with the key "},
      {"another key under our key id", base64(forged), message_,
       "the update's signature does not match the downloaded file"},
      {"not a signature", base64("hello\n"), message_, "the update signature is not a minisign signature"},
      {"not Base64", "%%%", message_, "the update signature is not a minisign signature"},
  };
  for (const Case& c : cases) {
    auto checked = check(c.signature, c.message);
    ASSERT_FALSE(checked.ok()) << c.what;
    // A prefix is compared because the message about another key goes on with ids that differ from
    // run to run.
    EXPECT_TRUE(checked.error().starts_with(c.error)) << c.what << ": " << checked.error();
  }
}

TEST(MinisignKey, ReadsTheBuildsKeyAndRefusesOthers) {
  // The build's key file names its id; ours prints the same.
  auto key = parse_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTg1REM4QjkyOTU0MEUxRQpSV1FlRGxRcHVjaGRHT09nWlJaTEYzVWk5"
      "VzlXSjBVamVZY1dUaENNWmxlL1NCWWFmdG9zWlZNNAo=");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key_id_text(key->key_id), "185DC8B929540E1E");
  // Four Base64 characters give at most three bytes, far from the 42 that a key row must decode
  // to.
  EXPECT_FALSE(parse_public_key(base64("untrusted comment: x\nRWQ=\n")).ok());
  EXPECT_FALSE(parse_public_key("not base64").ok());
}

}  // namespace
