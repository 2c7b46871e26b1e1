// The command words: what `main` does with them and what a forwarded command
// line means in the running instance.
#include <algorithm>

#include "app/lib/lib.h"
#include "app/shortcuts/repeat-watcher.h"
#include "core/quoted.h"

namespace lib {
namespace {

// Descriptions start at index 15 of their line, and cli-test.cc compares the whole text, so any
// edit here needs the same edit there.
constexpr std::string_view kUsage =
    "Quorvane: local, offline dictation. Talk, and it types.\n"
    "\n"
    "Usage: quorvane [COMMAND]\n"
    "\n"
    "Commands (sent to the running Quorvane, which is started if needed):\n"
    "  toggle       Start dictation, or stop it. If text is waiting for another\n"
    "               field of the same app, put it there instead.\n"
    "  write-like-me\n"
    "               Like toggle, but Claude rewrites the dictation in your style\n"
    "               (turn on \"Write like me\" in Settings first)\n"
    "  start        Start dictation\n"
    "  stop         Stop dictation\n"
    "  open         Open the Quorvane window (settings, past dictations)\n"
    "  settings     Same as open\n"
    "  paste-last   Type the last dictation into the focused field\n"
    "  copy-last    Copy the last dictation to the clipboard\n"
    "  quit         Quit Quorvane\n"
    "  mcp          Serve MCP on stdin/stdout, so AI tools (Claude Code, ...) can use\n"
    "               the running Quorvane. Turn on \"Let AI tools use Quorvane\" in\n"
    "               Settings first. `mcp --check` tests the connection.\n"
    "\n"
    "Options:\n"
    "  --autostart  Started at login\n"
    "  -h, --help   Show this help\n"
    "  -V, --version\n";

// Matches the whole word and its case: "Toggle" is not a command. The words open and settings
// share one action, so later code cannot tell them apart.
std::optional<Action> command_word(std::string_view word) {
  struct Entry {
    std::string_view word;
    Action action;
  };
  static constexpr Entry kWords[] = {
      {"toggle", Action::Toggle},        {"write-like-me", Action::WriteLikeMe}, {"start", Action::Start},
      {"stop", Action::Stop},            {"open", Action::Open},                 {"settings", Action::Open},
      {"paste-last", Action::PasteLast}, {"copy-last", Action::CopyLast},        {"quit", Action::Quit},
  };
  for (const Entry& entry : kWords) {
    if (entry.word == word) return entry.action;
  }
  return std::nullopt;
}

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help" || word == "help"; }

// Words that start-up passes along and that change nothing.
bool is_ignored_word(std::string_view word) { return word == "--autostart" || word.starts_with("--appimage"); }

}  // namespace

std::string_view debug_name(Action action) {
  switch (action) {
    case Action::Run: return "Run";
    case Action::Toggle: return "Toggle";
    case Action::WriteLikeMe: return "WriteLikeMe";
    case Action::Start: return "Start";
    case Action::Stop: return "Stop";
    case Action::Open: return "Open";
    case Action::PasteLast: return "PasteLast";
    case Action::CopyLast: return "CopyLast";
    case Action::Quit: return "Quit";
  }
  return "Run";
}

std::string_view usage_text() { return kUsage; }

// Expects the words without the program path. They are read from left to right and the last
// command wins: start stop gives Stop. The first help or unknown word ends the reading, so toggle
// help bogus is a help request and bogus is never looked at. Version words and mcp have no meaning
// here and come back as unknown.
core::Result<Action, ParseError> parse_command_words(const std::vector<std::string>& words) {
  Action action = Action::Run;
  for (const std::string& word : words) {
    if (auto chosen = command_word(word)) {
      action = *chosen;
    } else if (is_ignored_word(word)) {
      continue;
    } else if (is_help_word(word)) {
      // An error without a word is how callers recognise a request for help.
      return core::err(ParseError{});
    } else {
      return core::err(ParseError{word});
    }
  }
  return action;
}

// The order of the checks is the precedence: version, the repeat watcher, mcp, then the ordinary
// words. No words at all gives the default CommandLine, a plain run.
CommandLine read_command_line(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  // Looks at the whole list before anything else, so even mcp --help --version is a version
  // request.
  if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "--version" || w == "-V"; })) {
    return {CommandLine::Kind::Version, Action::Run, {}};
  }
  // Counts only when it stands alone. Beside another word it falls through to the loop below and
  // is reported as unknown.
  if (words.size() == 1 && words.front() == shortcuts::kRepeatWatchWord) {
    return {CommandLine::Kind::RepeatWatcher, Action::Run, {}};
  }
  // Only the first word makes this an mcp call; toggle mcp ends as an unknown word. Of the words
  // after it only --check matters, so mcp --help still selects the server.
  if (words.front() == "mcp") {
    bool check = std::find(words.begin(), words.end(), "--check") != words.end();
    return {check ? CommandLine::Kind::McpCheck : CommandLine::Kind::McpServer, Action::Run, {}};
  }
  CommandLine line;
  // Reads words as parse_command_words does, but reports help and unknown words as kinds of their
  // own.
  for (const std::string& word : words) {
    if (auto chosen = command_word(word)) {
      line.action = *chosen;
    } else if (is_ignored_word(word)) {
      continue;
    } else if (is_help_word(word)) {
      // A command read earlier is discarded: toggle --help comes back as Usage with the action
      // Run.
      return {CommandLine::Kind::Usage, Action::Run, {}};
    } else {
      return {CommandLine::Kind::UnknownWord, Action::Run, word};
    }
  }
  return line;
}

// Quotes and escapes each word, so blanks and line breaks inside one stay recognisable in the log.
// An empty list gives [].
std::string debug_words(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::quoted_literal(words[i]);
  }
  return out + "]";
}

}  // namespace lib
