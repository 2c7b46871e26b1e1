/*
 * Pins down how command words are read, both at start-up and when a second launch forwards them to
 * the running instance. Tables of word lists go through read_command_line and parse_command_words,
 * and each row states the full expected result. The two readers share most rules but differ on
 * version, mcp and the repeat watcher's word, which is why each has its own table. The help text
 * and the log form of a word list are compared literally.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/lib/lib.h"

namespace {

using lib::Action;
using lib::CommandLine;

// The help text as users read it, line by line.
constexpr const char* kUsageLines[] = {
    "Quorvane: local, offline dictation. Talk, and it types.",
    "",
    "Usage: quorvane [COMMAND]",
    "",
    "Commands (sent to the running Quorvane, which is started if needed):",
    "  toggle       Start dictation, or stop it. If text is waiting for another",
    "               field of the same app, put it there instead.",
    "  write-like-me",
    "               Like toggle, but Claude rewrites the dictation in your style",
    "               (turn on \"Write like me\" in Settings first)",
    "  start        Start dictation",
    "  stop         Stop dictation",
    "  open         Open the Quorvane window (settings, past dictations)",
    "  settings     Same as open",
    "  paste-last   Type the last dictation into the focused field",
    "  copy-last    Copy the last dictation to the clipboard",
    "  quit         Quit Quorvane",
    "  mcp          Serve MCP on stdin/stdout, so AI tools (Claude Code, ...) can use",
    "               the running Quorvane. Turn on \"Let AI tools use Quorvane\" in",
    "               Settings first. `mcp --check` tests the connection.",
    "",
    "Options:",
    "  --autostart  Started at login",
    "  -h, --help   Show this help",
    "  -V, --version",
};

// The expected text is kept here as a second copy, so a change to the help has to be made in both
// places. Each line gets its own newline, which also requires one after the last line.
TEST(CommandLineTest, UsageTextIsTheTwentyFiveLines) {
  std::string expected;
  for (const char* line : kUsageLines) expected += std::string(line) + "\n";
  EXPECT_EQ(lib::usage_text(), expected);
  // Descriptions start in column 16.
  std::istringstream lines{std::string(lib::usage_text())};
  for (std::string line; std::getline(lines, line);) {
    // Picks the lines that carry a word and its description: "  toggle       Start" has its word
    // at index 2, a space at index 14 and the S at index 15. Continuation lines have a space at
    // index 2 and are passed over; the write-like-me and --version lines have no description
    // beside them.
    if (line.starts_with("  ") && line.size() > 15 && line[2] != ' ' && line.find("write-like-me") == std::string::npos &&
        line.find("--version") == std::string::npos) {
      EXPECT_NE(line[15], ' ') << line;
      EXPECT_EQ(line[14], ' ') << line;
    }
  }
}

// The defaults are what results other than a command or an unknown word carry. Rows leave them
// out, yet they are still compared: a Usage row also demands that the action is Run.
struct Case {
  std::vector<std::string> words;
  CommandLine::Kind kind;
  Action action = Action::Run;
  std::string word = "";
};

TEST(CommandLineTest, MainReadsEveryWord) {
  using K = CommandLine::Kind;
  // The rows that mix words fix the precedence. The last command wins, so start stop quit gives
  // Quit. A version word wins from any position, even after bogus. Help and unknown words are
  // judged from left to right: --help bogus is Usage, bogus --help is UnknownWord. The word mcp
  // counts only in first place.
  const Case cases[] = {
      {{}, K::Run},
      {{"toggle"}, K::Run, Action::Toggle},
      {{"write-like-me"}, K::Run, Action::WriteLikeMe},
      {{"start"}, K::Run, Action::Start},
      {{"stop"}, K::Run, Action::Stop},
      {{"open"}, K::Run, Action::Open},
      {{"settings"}, K::Run, Action::Open},
      {{"paste-last"}, K::Run, Action::PasteLast},
      {{"copy-last"}, K::Run, Action::CopyLast},
      {{"quit"}, K::Run, Action::Quit},
      {{"start", "stop", "quit"}, K::Run, Action::Quit},
      {{"open", "settings"}, K::Run, Action::Open},
      {{"--autostart"}, K::Run, Action::Run},
      {{"--appimage-extract-and-run", "toggle"}, K::Run, Action::Toggle},
      {{"--appimage"}, K::Run},
      {{"-V"}, K::Version},
      {{"bogus", "--version"}, K::Version},
      {{"mcp", "--help", "--version"}, K::Version},
      {{"-h"}, K::Usage},
      {{"help"}, K::Usage},
      {{"toggle", "--help"}, K::Usage},
      {{"--help", "bogus"}, K::Usage},
      {{"bogus", "--help"}, K::UnknownWord, Action::Run, "bogus"},
      {{""}, K::UnknownWord, Action::Run, ""},
      {{"Toggle"}, K::UnknownWord, Action::Run, "Toggle"},
      {{"toggle", "mcp"}, K::UnknownWord, Action::Run, "mcp"},
      {{"--autostar"}, K::UnknownWord, Action::Run, "--autostar"},
      {{"mcp"}, K::McpServer},
      {{"mcp", "bogus"}, K::McpServer},
      {{"mcp", "--help"}, K::McpServer},
      {{"mcp", "bogus", "--check"}, K::McpCheck},
      // The repeat watcher's word counts alone only.
      {{"--repeat-watch"}, K::RepeatWatcher},
      {{"--repeat-watch", "toggle"}, K::UnknownWord, Action::Run, "--repeat-watch"},
      {{"toggle", "--repeat-watch"}, K::UnknownWord, Action::Run, "--repeat-watch"},
      {{"--repeat-watch", "-V"}, K::Version},
  };
  for (const Case& c : cases) {
    // Label for failure messages; the quotes around each word keep an empty one visible.
    std::string shown = "[" + [&] {
      std::string joined;
      for (const auto& w : c.words) joined += "'" + w + "' ";
      return joined;
    }() + "]";
    CommandLine line = lib::read_command_line(c.words);
    EXPECT_EQ(line.kind, c.kind) << shown;
    EXPECT_EQ(line.action, c.action) << shown;
    EXPECT_EQ(line.word, c.word) << shown;
  }
}

TEST(CommandLineTest, ForwardedWordsKnowNeitherVersionNorMcp) {
  // A row with an action expects success. Without one, `word` is the word the error must name, and
  // nullopt there stands for a request for help.
  struct Forwarded {
    std::vector<std::string> words;
    std::optional<Action> action;
    std::optional<std::string> word;  // the parse error's word
  } cases[] = {
      {{}, Action::Run, {}},
      {{"--autostart"}, Action::Run, {}},
      {{"start", "stop"}, Action::Stop, {}},
      {{"settings"}, Action::Open, {}},
      {{"--appimage-mount", "copy-last"}, Action::CopyLast, {}},
      {{"--help"}, std::nullopt, std::nullopt},
      {{"toggle", "help", "bogus"}, std::nullopt, std::nullopt},
      {{"--version"}, std::nullopt, "--version"},
      {{"-V"}, std::nullopt, "-V"},
      {{"mcp"}, std::nullopt, "mcp"},
      {{"--repeat-watch"}, std::nullopt, "--repeat-watch"},
      {{"bogus", "--help"}, std::nullopt, "bogus"},
      {{""}, std::nullopt, ""},
  };
  for (const Forwarded& c : cases) {
    auto parsed = lib::parse_command_words(c.words);
    std::string shown = c.words.empty() ? "(none)" : c.words.front();
    if (c.action) {
      // ASSERT leaves the test before value() is called on an error; the branch below guards
      // error() in the same way.
      ASSERT_TRUE(parsed.ok()) << shown;
      EXPECT_EQ(parsed.value(), *c.action) << shown;
    } else {
      ASSERT_FALSE(parsed.ok()) << shown;
      // Compares the optionals themselves, so a help request and an unknown word cannot pass for
      // each other.
      EXPECT_EQ(parsed.error().word, c.word) << shown;
    }
  }
}

TEST(CommandLineTest, SecondInstanceWordsInDebugForm) {
  EXPECT_EQ(lib::debug_words({"/usr/bin/quorvane", "toggle"}), R"(["/usr/bin/quorvane", "toggle"])");
  // The expected text is a raw string: the newline in the input must come out as a backslash
  // followed by n, which keeps the log entry on one line.
  EXPECT_EQ(lib::debug_words({"a\"b", "c\\d", "line\n"}), R"(["a\"b", "c\\d", "line\n"])");
  EXPECT_EQ(lib::debug_words({}), "[]");
}

}  // namespace
