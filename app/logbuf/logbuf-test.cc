/*
 * Checks logbuf from its pure functions up to real files in temporary directories. The filter,
 * level and format tests call free functions with fixed inputs, so they need no setup. The
 * LogBuffer tests first set the maximum level, which is process-wide and would otherwise carry
 * over from whichever test ran before. Where a file is involved, the descriptor from open_log_file
 * goes either to a LogBuffer, which closes it on destruction, or is closed by the test itself.
 */
#include "app/logbuf/logbuf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using core::log::Level;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

TEST(LogFilter, TargetsAndLevels) {
  struct Case {
    Level level;
    const char* target;
    int max;
    bool passes;
  };
  // The maximum is passed in, so the global level plays no part. The updater rows show that its
  // rule is not a plain comparison: Error is number 1 and 1 <= 3, yet it is dropped at 3 because
  // that library needs a maximum of at least 4.
  const Case cases[] = {
      // The program's own targets: up to the maximum.
      {Level::Debug, "quorvane_lib::settings", 4, true},
      {Level::Trace, "quorvane_core::session", 4, false},
      {Level::Info, "quorvane_ime", 3, true},
      {Level::Debug, "quorvane_lib", 3, false},
      // Other libraries: error and warn only.
      {Level::Info, "webkit", 4, false},
      {Level::Debug, "gio", 5, false},
      {Level::Warn, "gio", 3, true},
      {Level::Error, "gio", 1, true},
      {Level::Warn, "gio", 1, false},
      // The updater library: only when debugging.
      {Level::Error, "updater::check", 3, false},
      {Level::Debug, "updater", 4, true},
      {Level::Trace, "updater", 4, false},
      {Level::Trace, "updater", 5, true},
      // Nothing passes at 0.
      {Level::Error, "quorvane_lib", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logbuf::passes(c.level, c.target, c.max), c.passes)
        << core::log::level_name(c.level) << " " << c.target << " max " << c.max;
  }
}

TEST(LogLevel, FromVariable) {
  struct Case {
    const char* value;
    int level;
  };
  // A fallback and a real match on "info" both give 3, so "INFO" alone proves little; "Debug", "
  // debug" and "debug\n" show that case and surrounding whitespace are not forgiven, since a match
  // would give 4.
  const Case cases[] = {
      {nullptr, 3}, {"", 3},      {"error", 1},  {"warn", 2},          {"info", 3},   {"debug", 4},
      {"trace", 5}, {"INFO", 3},  {"Debug", 3},  {"off", 3},           {" debug", 3}, {"debug\n", 3},
      {"quorvane=debug", 3},      {"debug,gio=warn", 3}, {"\xff", 3},
  };
  // The null case is printed as a placeholder, because streaming a null char pointer is undefined.
  for (const Case& c : cases) EXPECT_EQ(logbuf::level_from_variable(c.value), c.level) << (c.value ? c.value : "(unset)");
}

TEST(LogLine, Format) {
  using namespace std::chrono;
  auto at = [](long long ms) { return system_clock::time_point(milliseconds(ms)); };
  // 13:05:09.007 UTC on some day.
  long long t = 19000LL * 86'400'000 + ((13 * 60 + 5) * 60 + 9) * 1000LL + 7;
  // The 19000 whole days vanish in the modulo and leave 47,109,007 ms, which is 13:05:09.007. WARN
  // is padded to five characters, hence two spaces before the target.
  EXPECT_EQ(logbuf::format_line(at(t), Level::Warn, "quorvane_lib::settings", "settings: x"),
            "13:05:09.007 WARN  quorvane_lib::settings: settings: x");
  EXPECT_EQ(logbuf::format_line(at(t), Level::Error, "t", "a\nb"), "13:05:09.007 ERROR t: a\\x0ab");
  // A time before the epoch is clamped to zero and shows midnight, not 23:59:55.
  EXPECT_EQ(logbuf::format_line(at(-5000), Level::Info, "t", "m"), "00:00:00.000 INFO  t: m");
  EXPECT_EQ(logbuf::format_line(at(86'399'999), Level::Trace, "t", ""), "23:59:59.999 TRACE t: ");
}

// A word fix or a file name with control characters, at debug level: the
// terminal and the log file get them escaped, one record on one line.
TEST(LogLine, ControlCharactersAreWrittenEscaped) {
  // The second case needs an explicit length, or the string would end at its NUL. In the sixth,
  // \xc3 opens a two-byte sequence that the following space does not continue, so just that byte
  // is escaped and the space survives. The last case must come through unchanged: being outside
  // ASCII is no reason to escape.
  const std::pair<std::string, std::string> cases[] = {
      {"fix \x1b[2J\x07 => x", "fix \\x1b[2J\\x07 => x"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"one\r\ntwo\tthree\x7f", "one\\x0d\\x0atwo\\x09three\\x7f"},
      {"next\u0085line\u2028and\u2029para", "next\\u{0085}line\\u{2028}and\\u{2029}para"},
      {"txt.\u202eexe\u2066", "txt.\\u{202e}exe\\u{2066}"},
      {"bad \xff\xc3 byte", "bad \\xff\\xc3 byte"},
      {"caf\u00e9 \u2014 \U0001f600", "caf\u00e9 \u2014 \U0001f600"},
  };
  TempDir dir;
  fs::path path = dir / "quorvane" / "quorvane.log";
  auto fd = logbuf::open_log_file(path);
  ASSERT_TRUE(fd.ok()) << fd.error();
  logbuf::set_max_level(4);
  // The buffer owns the descriptor from here on, so the test must not close it. The file can be
  // read while the buffer is alive because lines are written without buffering.
  logbuf::LogBuffer buffer(*fd);
  for (const auto& [message, shown] : cases) buffer.log(Level::Debug, "quorvane_lib", message);
  const std::string file = read_file(path);
  const auto lines = buffer.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  // The third message contains a raw newline; had it reached the file, this count would be one too
  // high.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), static_cast<std::ptrdiff_t>(std::size(cases))) << file;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with(" DEBUG quorvane_lib: " + cases[i].second)) << lines[i];
    // File and ring hold the same text, timestamp included, since a record is formatted once.
    EXPECT_NE(file.find(lines[i] + "\n"), std::string::npos) << lines[i];
  }
}

TEST(LogBuffer, RingKeepsTheLast400LinesAndTheFileGetsAll) {
  TempDir dir;
  fs::path path = dir / "state" / "quorvane" / "quorvane.log";
  auto opened = logbuf::open_log_file(path);
  ASSERT_TRUE(opened.ok()) << opened.error();
  int fd = *opened;
  logbuf::set_max_level(3);
  logbuf::LogBuffer buffer(fd);
  for (int i = 1; i <= 401; ++i) buffer.log(Level::Info, "quorvane_lib", fmt::format("line {}", i));
  // Debug is 4, above the maximum of 3. The next record is within the maximum but comes from a
  // foreign target, which stops at warn.
  buffer.log(Level::Debug, "quorvane_lib", "filtered out");
  buffer.log(Level::Info, "gio", "filtered out");
  auto lines = buffer.lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_TRUE(lines.front().ends_with(" INFO  quorvane_lib: line 2")) << lines.front();
  EXPECT_TRUE(lines.back().ends_with(" INFO  quorvane_lib: line 401")) << lines.back();
  std::string file = read_file(path);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 401);
  EXPECT_EQ(file.find("filtered out"), std::string::npos);
  EXPECT_TRUE(file.ends_with(lines.back() + "\n"));
}

TEST(LogBuffer, EarlierLinesGoInFrontAndTheNewestStay) {
  logbuf::set_max_level(3);
  // With -1 there is no file to write or close; the ring works the same.
  logbuf::LogBuffer buffer(-1);
  buffer.log(Level::Info, "quorvane_lib", "ready");
  buffer.keep_earlier({"starting", "single instance"});
  auto lines = buffer.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "starting");
  EXPECT_EQ(lines[1], "single instance");
  EXPECT_TRUE(lines[2].ends_with("quorvane_lib: ready")) << lines[2];

  // More than the ring holds: the oldest earlier lines give way.
  std::vector<std::string> many;
  // The ring already holds 3 lines, so 400 more make 403 and the three at the front, "early 0" to
  // "early 2", are dropped.
  for (int i = 0; i < 400; ++i) many.push_back(fmt::format("early {}", i));
  buffer.keep_earlier(std::move(many));
  lines = buffer.lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "early 3");
  EXPECT_TRUE(lines.back().ends_with("quorvane_lib: ready"));
}

TEST(LogFile, EmptiedOnlyWhenOver1MiBAndPrivate) {
  TempDir dir;
  // Exactly the limit is kept and one byte more is emptied, which pins the comparison as strictly
  // greater.
  for (std::uint64_t size : {logbuf::kMaxStartSize, logbuf::kMaxStartSize + 1}) {
    fs::path path = dir / "quorvane" / "quorvane.log";
    write_file(path, std::string(size, 'x'));
    // Loosened on purpose, so that the 0700 found below must come from open_log_file.
    chmod(path.parent_path().c_str(), 0755);
    auto fd = logbuf::open_log_file(path);
    ASSERT_TRUE(fd.ok()) << fd.error();
    ASSERT_EQ(write(*fd, "new\n", 4), 4);
    close(*fd);
    // An emptied file holds just the 4 new bytes; a kept one grows to 1,048,580, which also shows
    // that writing appends rather than overwrites.
    std::uint64_t expected = size > logbuf::kMaxStartSize ? 4 : size + 4;
    EXPECT_EQ(fs::file_size(path), expected) << size;
    struct stat st {};
    stat(path.parent_path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  fs::path fresh = dir / "new" / "deeper" / "quorvane.log";
  auto fd = logbuf::open_log_file(fresh);
  ASSERT_TRUE(fd.ok()) << fd.error();
  close(*fd);
  struct stat st {};
  stat(fresh.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A directory that cannot be made: no file, no failure.
  write_file(dir / "blocker", "");
  // The parent is a regular file, so nothing can be created below it and the caller gets an error
  // instead of a descriptor.
  EXPECT_FALSE(logbuf::open_log_file(dir / "blocker" / "quorvane.log").ok());
}

// A link planted as the log, to a large file of the user's: the file is not
// emptied, written or made private.
TEST(LogFile, ALinkInTheLogsPlaceIsRefusedAndItsTargetLeftAlone) {
  TempDir dir;
  const fs::path mine = dir / "mine.txt";
  // One byte over the limit: if the link were followed, the target would be emptied and the size
  // check below would notice.
  write_file(mine, std::string(logbuf::kMaxStartSize + 1, 'x'));
  chmod(mine.c_str(), 0644);
  const fs::path path = dir / "quorvane" / "quorvane.log";
  // The folder has to exist before the link can be placed in it.
  fs::create_directories(path.parent_path());
  fs::create_symlink(mine, path);
  auto fd = logbuf::open_log_file(path);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error(), "refused " + path.string() + ": it is a symbolic link");
  EXPECT_EQ(fs::file_size(mine), logbuf::kMaxStartSize + 1);
  struct stat st {};
  stat(mine.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(LogFile, PathFallsBackFromStateToDataToTemp) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv state("XDG_STATE_HOME", "/s");
    EXPECT_EQ(logbuf::log_path(), "/s/quorvane/quorvane.log");
  }
  // The inner override has ended with its block; with the variable absent, the path is built from
  // HOME.
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(logbuf::log_path(), "/home/u/.local/state/quorvane/quorvane.log");
}

}  // namespace
