#pragma once
// The program's frame: the command line, start-up, set-up and the user
// actions. Start-up and set-up live in lib-startup.cc and lib-setup.cc, the
// actions in lib-actions.cc.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "build-info.h"
#include "core/result.h"

namespace lib {

inline constexpr std::string_view kLogTarget = "quorvane_lib";
inline constexpr std::string_view kVersion = build_info::kVersion;
inline constexpr std::string_view kAppId = "com.quorvane.app";

// What the command line, a second launch, the tray, the `dictation` command
// and the shortcuts ask for.
enum class Action : std::uint8_t {
  Run = 0,
  Toggle = 1,
  WriteLikeMe = 2,
  Start = 3,
  Stop = 4,
  Open = 5,
  PasteLast = 6,
  CopyLast = 7,
  Quit = 8,
};

// "Run", "Toggle", ... as log lines show it.
std::string_view debug_name(Action action);

// The 25 lines of the help text, each ended by a line feed.
std::string_view usage_text();

// A forwarded command line that does not parse: no word for a help word,
// else the unrecognised word.
struct ParseError {
  std::optional<std::string> word;
};

// The words of a command line without the program path.
core::Result<Action, ParseError> parse_command_words(const std::vector<std::string>& words);

// What `main` does with its words.
struct CommandLine {
  // RepeatWatcher: the program runs the launcher so, never a user (kept out of the help).
  enum class Kind { Run, Version, Usage, UnknownWord, McpServer, McpCheck, RepeatWatcher };
  Kind kind = Kind::Run;
  Action action = Action::Run;
  std::string word;  // UnknownWord
};
CommandLine read_command_line(const std::vector<std::string>& words);

// The program after its command line was read, in the start module; never
// returns. A second launch hands its words to the first instance and exits;
// the first instance loads the application module and runs it.
[[noreturn]] void run(Action action);

// What every launch does before the single-instance guard: the move from the
// former name, the AppImage move, file modes, logging and the display backend.
void prepare_process();

// "Quorvane 0.1.9 starting (session x11, GDK_BACKEND=)", by the instance that
// runs: a second launch shares its log file.
void log_start_line();

// Flushes the standard streams and ends the process without running static
// destructors (worker threads may still run).
[[noreturn]] void exit_now(int status);

// SIGTERM, SIGINT and SIGHUP run the quit action on the main loop.
void quit_on_signals();

// Rename, else copy (keeping the permission bits) and remove the source.
std::error_code move_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Directories and files of this program only: each path's parent gets 0700
// when it is one of our own "quorvane" folders, and the file 0600 when it
// exists and is a regular file of ours in a folder of ours; links are not
// followed. Errors are ignored; nothing is created.
void restrict_permissions(const std::vector<std::filesystem::path>& paths);

// On a Wayland session GDK_BACKEND becomes x11 unless GDK_BACKEND or
// QUORVANE_NATIVE_WAYLAND is present.
void choose_gdk_backend();

// An AppImage started from the Downloads folder moves to ~/Applications.
// Messages go to standard error; logging does not exist yet.
void move_appimage_out_of_downloads();

// "second instance: [\"quorvane\", \"toggle\"]": the words in debug form.
std::string debug_words(const std::vector<std::string>& words);

}  // namespace lib
