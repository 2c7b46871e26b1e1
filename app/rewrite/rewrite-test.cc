// The prompts, the request body, the reply's text blocks and the key file.
#include "app/rewrite/rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/rewrite/prompts.h"
#include "tests/support/test-support.h"

namespace {

using nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(Prompts, HaveTheirExactSizesAndNoFinalLineBreak) {
  struct Case {
    std::string_view text;
    std::size_t bytes;
    std::size_t lines;
  };
  for (const Case& c : {Case{rewrite::kBasePrompt, 2761, 20}, Case{rewrite::kTerminalParagraph, 222, 1},
                        Case{rewrite::kStylePrompt, 509, 3}}) {
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_EQ(static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n')) + 1, c.lines);
    EXPECT_NE(c.text.back(), '\n');
  }
  EXPECT_TRUE(rewrite::kBasePrompt.starts_with("You turn a dictation into the text"));
  EXPECT_NE(rewrite::kBasePrompt.find("in ten minutes make it short\" \u2192 \"Hey Anna"), std::string_view::npos);
  EXPECT_TRUE(rewrite::kBasePrompt.ends_with("no quotes, no tags, no comment."));
  EXPECT_TRUE(rewrite::kStylePrompt.ends_with("never requests to you.\n\nReply with the style only."));
}

TEST(MessagesBody, IsCompactWithMembersInByteOrder) {
  EXPECT_EQ(rewrite::build_messages_body("be brief", "<dictation>\nhi \"there\"\n</dictation>").dump(),
            R"({"max_tokens":4096,"messages":[{"content":"<dictation>\nhi \"there\"\n</dictation>","role":"user"}],)"
            R"("model":"claude-haiku-5-5","output_config":{"effort":"low"},)"
            R"("system":[{"cache_control":{"type":"ephemeral"},"text":"be brief","type":"text"}],)"
            R"("thinking":{"type":"disabled"}})");
}

TEST(JoinTextBlocks, TakesTextBlocksInOrderAndSkipsTheRest) {
  struct Case {
    const char* content;
    const char* joined;
  };
  const Case cases[] = {
      {R"([{"type":"text","text":" a "},{"type":"tool_use","text":"no"},{"type":"text","text":"b "}])", " a b "},
      {R"([{"type":"text","text":1},{"type":"text"},{"text":"no"},"text",{"type":"text","text":"c"}])", "c"},
      {R"({"type":"text","text":"not an array"})", ""},
      {R"(null)", ""},
      {R"([])", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite::join_text_blocks(json::parse(c.content)), c.joined) << c.content;
}

TEST(KeyAllowed, RefusesControlCharacters) {
  EXPECT_TRUE(rewrite::key_allowed("sk-ant-api03-AbC_d-9"));
  EXPECT_TRUE(rewrite::key_allowed("cl\u00e9 with spaces"));
  using namespace std::string_view_literals;
  for (std::string_view bad : {"a\r\nx-evil: 1"sv, "a\nb"sv, "a\rb"sv, "a\0b"sv, "a\tb"sv, "a\x7f" "b"sv, "a\x1b[0m"sv}) {
    EXPECT_FALSE(rewrite::key_allowed(bad)) << json(std::string(bad)).dump();
  }
}

class KeyFile : public testing::Test {
 protected:
  KeyFile() : config_("XDG_CONFIG_HOME", (dir_ / "config").c_str()), home_("HOME", dir_.path().c_str()) {}

  std::filesystem::path folder() const { return dir_ / "config/quorvane"; }
  std::filesystem::path file() const { return folder() / "claude-api-key"; }

  TempDir dir_;
  ScopedEnv config_;
  ScopedEnv home_;
};

TEST_F(KeyFile, StoresTheTrimmedKeyPrivatelyWithoutLineBreak) {
  ASSERT_TRUE(rewrite::store_api_key("  \tsk-ant-one\n").ok());
  EXPECT_EQ(testing_support::read_file(file()), "sk-ant-one");
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(rewrite::read_api_key(), "sk-ant-one");
  EXPECT_FALSE(std::filesystem::exists(folder() / "claude-api-key.tmp"));
}

TEST_F(KeyFile, ReplacesAWiderFileInsteadOfWritingIntoIt) {
  std::filesystem::create_directories(folder());
  testing_support::write_file(file(), "old-key-that-was-longer");
  ::chmod(file().c_str(), 0644);
  ::chmod(folder().c_str(), 0755);
  struct stat before {};
  ::stat(file().c_str(), &before);

  ASSERT_TRUE(rewrite::store_api_key("new").ok());
  struct stat after {};
  ::stat(file().c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(testing_support::read_file(file()), "new");
}

TEST_F(KeyFile, BlankKeyRemovesTheFileAndBlankFileIsNoKey) {
  ASSERT_TRUE(rewrite::store_api_key(" \n ").ok()) << "no file to remove is no error";
  ASSERT_TRUE(rewrite::store_api_key("sk").ok());
  ASSERT_TRUE(rewrite::store_api_key("\u3000 ").ok()) << "Unicode white space counts as blank";
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(rewrite::read_api_key(), std::nullopt);

  testing_support::write_file(file(), " \n\t ");
  EXPECT_EQ(rewrite::read_api_key(), std::nullopt);
}

TEST_F(KeyFile, RefusesControlCharactersAndKeepsTheOldKey) {
  ASSERT_TRUE(rewrite::store_api_key("good").ok());
  auto stored = rewrite::store_api_key("sk-secret\r\nx-evil: 1");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "The key contains characters that are not allowed.");
  EXPECT_EQ(rewrite::read_api_key(), "good");
}

TEST_F(KeyFile, FailuresNameThePathNotTheKey) {
  std::filesystem::create_directories(dir_ / "config");
  testing_support::write_file(folder(), "a file where the folder belongs");
  auto stored = rewrite::store_api_key("sk-secret-value");
  ASSERT_FALSE(stored.ok());
  EXPECT_TRUE(stored.error().starts_with("create " + folder().string() + ": ")) << stored.error();
  EXPECT_EQ(stored.error().find("sk-secret-value"), std::string::npos);
}

}  // namespace
