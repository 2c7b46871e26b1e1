// The real program's command line: what it prints and how it exits.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/lib/lib.h"
#include "app/mcp/bridge.h"
#include "tests/support/test-support.h"

namespace {

using testing_support::TempDir;
using Outcome = testing_support::Captured;

// Runs build/quorvane (or another copy) with the words in an environment of
// its own: a temporary HOME and no display, no session bus.
Outcome run_program(const std::vector<std::string>& words, const TempDir& home,
                    std::string program = (testing_support::binary_dir() / "quorvane").string(),
                    const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> args{std::move(program)};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<std::string> env = {
      "HOME=" + home.path().string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_STATE_HOME=" + (home / "state").string(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
      "PATH=/usr/bin:/bin",
  };
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return testing_support::run_captured(args, env);
}

TEST(ProgramTest, ExitStatusesAndWhatEachPrints) {
  TempDir home;
  const std::string usage(lib::usage_text());
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, "quorvane 0.1.9\n", ""},
      {{"bogus", "-V"}, 0, "quorvane 0.1.9\n", ""},
      {{"--help"}, 0, usage + "\n", ""},
      {{"toggle", "help", "bogus"}, 0, usage + "\n", ""},
      {{"bogus"}, 2, "", "quorvane: unknown argument: bogus\n\n" + usage + "\n"},
      {{""}, 2, "", "quorvane: unknown argument: \n\n" + usage + "\n"},
      {{"toggle", "mcp"}, 2, "", "quorvane: unknown argument: mcp\n\n" + usage + "\n"},
      // The repeat watcher's word, typed by hand: nothing is watched or changed.
      {{"--repeat-watch"}, 2, "", "quorvane: --repeat-watch is started by Quorvane itself while a shortcut is held\n"},
      {{"--repeat-watch", "toggle"}, 2, "", "quorvane: unknown argument: --repeat-watch\n\n" + usage + "\n"},
      {{"mcp"}, 1, "", "quorvane mcp: connection closed: initialize request\n"},
      {{"mcp", "--check"}, 1, "", "quorvane mcp: " + std::string(mcp::kNotRunning) + "\n"},
  };
  for (const Case& c : cases) {
    Outcome outcome = run_program(c.words, home);
    std::string shown = c.words.front();
    EXPECT_EQ(outcome.status, c.status) << shown;
    EXPECT_EQ(outcome.out, c.out) << shown;
    EXPECT_EQ(outcome.err, c.err) << shown;
  }
}

// Without a display the terminal and the log both say what is missing and
// how to start the program.
TEST(ProgramTest, WithoutADisplayTheApplicationSaysWhereToStartIt) {
  TempDir home;
  Outcome outcome = run_program({"toggle"}, home);
  EXPECT_EQ(outcome.status, 101);
  const std::string said = "No graphical session was found (DISPLAY is not set). Start Quorvane from your "
                           "desktop's menu or a terminal in the desktop, or name the display: DISPLAY=:0 quorvane";
  EXPECT_NE(outcome.err.find(said), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("error while building"), std::string::npos) << outcome.err;
  // Logging had started: the start line is in the log file too.
  std::string log = testing_support::read_file(home / "state/quorvane/quorvane.log");
  EXPECT_NE(log.find("Quorvane 0.1.9 starting (session x11, GDK_BACKEND=)"), std::string::npos) << log;
  EXPECT_NE(log.find(said), std::string::npos) << log;

  // A display that is named but answers nothing (no X server on :4097).
  TempDir named;
  outcome = run_program({"toggle"}, named, (testing_support::binary_dir() / "quorvane").string(), {"DISPLAY=:4097"});
  EXPECT_EQ(outcome.status, 101);
  EXPECT_NE(outcome.err.find("Quorvane could not open the display :4097: no graphical session answers there. Start "
                             "Quorvane from your desktop's menu"),
            std::string::npos)
      << outcome.err;
  // The data folder was made private before anything could write there.
  struct stat info {};
  ASSERT_EQ(::stat((home / "data/quorvane").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// The text entries of one tag (DT_NEEDED, DT_RUNPATH, ...) in an ELF64 file's
// dynamic section, through its section headers; none for another file. Reads
// the header, the section headers, the dynamic sections and their strings
// only: a Debug build folder holds gigabytes.
std::vector<std::string> dynamic_strings(const std::filesystem::path& path, Elf64_Sxword tag) {
  std::ifstream in(path, std::ios::binary);
  auto read_at = [&in](std::uint64_t offset, void* into, std::size_t size) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
    return in.gcount() == static_cast<std::streamsize>(size);
  };
  std::vector<std::string> found;
  Elf64_Ehdr header{};
  if (!read_at(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
    return found;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!read_at(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return found;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) continue;
    std::vector<Elf64_Dyn> entries(section.sh_size / sizeof(Elf64_Dyn));
    const Elf64_Shdr& text = sections[section.sh_link];
    std::string strings(text.sh_size, '\0');
    if (!read_at(section.sh_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn)) ||
        !read_at(text.sh_offset, strings.data(), strings.size())) {
      continue;
    }
    for (const Elf64_Dyn& entry : entries) {
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == tag && entry.d_un.d_val < strings.size()) found.emplace_back(strings.c_str() + entry.d_un.d_val);
    }
  }
  return found;
}

std::vector<std::string> needed_libraries(const std::filesystem::path& path) { return dynamic_strings(path, DT_NEEDED); }

TEST(ProgramTest, TheLauncherNeedsLibcAndTheStartModuleGioBesides) {
  const std::filesystem::path build = testing_support::binary_dir();
  const std::vector<std::string> libc = {"libc.so", "libm.so", "ld-linux"};
  std::vector<std::string> gio = libc;
  gio.insert(gio.end(), {"libgio-2.0.so", "libgobject-2.0.so", "libglib-2.0.so"});
  struct Case {
    std::filesystem::path file;
    std::vector<std::string> allowed;
  } cases[] = {{build / "quorvane", libc}, {build / "lib/libquorvane-start.so", gio}};
  for (const Case& c : cases) {
    std::vector<std::string> needed = needed_libraries(c.file);
    ASSERT_FALSE(needed.empty()) << c.file;
    for (const std::string& library : needed) {
      EXPECT_TRUE(std::any_of(c.allowed.begin(), c.allowed.end(),
                              [&](const std::string& prefix) { return library.starts_with(prefix); }))
          << c.file << " needs " << library;
    }
  }
  // The application module is the one that brings the toolkit.
  std::vector<std::string> app = needed_libraries(build / "lib/libquorvane-app.so");
  EXPECT_TRUE(std::any_of(app.begin(), app.end(), [](const std::string& l) { return l.starts_with("libwebkit2gtk"); }));
}

// An empty entry in a library search path means the current folder: a
// program started from a folder holding a libc.so.6 would load that one.
TEST(ProgramTest, NoBuiltProgramOrModuleLooksForLibrariesInTheCurrentFolder) {
  const std::filesystem::path build = testing_support::binary_dir();
  int checked = 0;
  for (const char* folder : {"", "lib", "tests", "bench"}) {
    if (!std::filesystem::is_directory(build / folder)) continue;
    for (const auto& file : std::filesystem::directory_iterator(build / folder)) {
      if (!file.is_regular_file()) continue;
      for (Elf64_Sxword tag : {DT_RUNPATH, DT_RPATH}) {
        for (const std::string& path : dynamic_strings(file.path(), tag)) {
          ++checked;
          const std::string entries = ":" + path + ":";
          EXPECT_EQ(entries.find("::"), std::string::npos) << file.path() << " searches \"" << path << "\"";
        }
      }
    }
  }
  EXPECT_GT(checked, 2) << "no search paths found in " << build;

  // Started from such a folder, the launcher still answers.
  TempDir home;
  TempDir trap;
  testing_support::write_file(trap / "libc.so.6", "not a library");
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(trap.path());
  Outcome outcome = run_program({"--version"}, home);
  std::filesystem::current_path(was);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "quorvane 0.1.9\n");
}

// The start module moves the former name's folders; the autostart entry that
// the settings ask for is written by the application module, before logging
// starts.
TEST(ProgramTest, TheMoveFromTheFormerNameFinishesInTheApplicationModule) {
  TempDir home;
  testing_support::write_file(home / "config/ostrimo/settings.json", R"({"launch_at_login": true})");
  Outcome outcome = run_program({"toggle"}, home);
  EXPECT_EQ(outcome.status, 101);
  EXPECT_TRUE(outcome.err.starts_with("quorvane: moved from ostrimo: [")) << outcome.err;
  EXPECT_EQ(outcome.err.find("autostart entry"), std::string::npos) << "the move prints one line alone:\n"
                                                                     << outcome.err;
  EXPECT_TRUE(std::filesystem::exists(home / "config/quorvane/settings.json"));
  std::string entry = testing_support::read_file(home / "config/autostart/com.quorvane.app.desktop");
  EXPECT_NE(entry.find(" --autostart\n"), std::string::npos) << entry;
}

// An entry the application module cannot write is told on standard error
// beside the move's line, not dropped.
TEST(ProgramTest, AnEntryTheMoveCannotRemakeIsTold) {
  TempDir home;
  testing_support::write_file(home / "config/ostrimo/settings.json", R"({"launch_at_login": true})");
  testing_support::write_file(home / "config/autostart", "a file where the folder goes");
  Outcome outcome = run_program({"toggle"}, home);
  EXPECT_EQ(outcome.status, 101);
  EXPECT_TRUE(outcome.err.starts_with("quorvane: moved from ostrimo: [")) << outcome.err;
  EXPECT_NE(outcome.err.find("\nquorvane: autostart: "), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("autostart entry"), std::string::npos) << outcome.err;
}

TEST(ProgramTest, TheLauncherAnswersAloneAndSaysWhichModuleIsMissing) {
  TempDir home;
  // A copy without the lib folder beside it.
  const std::filesystem::path alone = home / "quorvane";
  std::filesystem::copy_file(testing_support::binary_dir() / "quorvane", alone);
  Outcome version = run_program({"--version"}, home, alone);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quorvane 0.1.9\n");
  EXPECT_EQ(run_program({"bogus"}, home, alone).status, 2);
  Outcome check = run_program({"mcp", "--check"}, home, alone);
  EXPECT_EQ(check.err, "quorvane mcp: " + std::string(mcp::kNotRunning) + "\n");

  Outcome start = run_program({"toggle"}, home, alone);
  EXPECT_EQ(start.status, 101);
  EXPECT_TRUE(start.err.starts_with("quorvane: cannot load libquorvane-start.so: ")) << start.err;
}

}  // namespace
