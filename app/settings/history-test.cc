#include "app/settings/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "app/settings/held-file-test-support.h"
#include "tests/support/log-capture.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
namespace history = settings::history;
using history::HistoryEntry;
using settings::testing::HeldFile;
using testing::ElementsAre;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

HistoryEntry entry(std::string id, std::uint64_t started, std::string text = "hello") {
  HistoryEntry e;
  e.id = std::move(id);
  e.started_at_ms = started;
  e.duration_ms = 1500;
  e.text = std::move(text);
  e.words = 1;
  return e;
}

std::string line(const std::string& id, std::uint64_t started, const std::string& text = "hello") {
  return history::entry_to_json(entry(id, started, text)) + "\n";
}

template <class Entries>
std::vector<std::string> ids(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

class History : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path path = dir / "data" / "quorvane" / "history.jsonl";
  fs::path bak = dir / "data" / "quorvane" / "history.jsonl.bak";
};

TEST(HistoryFormat, LineIsCompactInKeyOrder) {
  HistoryEntry e = entry("1700000000000", 1700000000000, "line\none \"quoted\" \xC3\xA9\x01");
  e.words = 3;
  EXPECT_EQ(history::entry_to_json(e),
            R"({"id":"1700000000000","started_at_ms":1700000000000,"duration_ms":1500,)"
            R"("text":"line\none \"quoted\" é\u0001","words":3,"target_client":null,"undelivered":false})");
  e.target_client = "gtk3-im:gedit";
  e.undelivered = true;
  e.spoken = "as said";
  EXPECT_EQ(history::entry_to_json(e),
            R"({"id":"1700000000000","started_at_ms":1700000000000,"duration_ms":1500,)"
            R"("text":"line\none \"quoted\" é\u0001","words":3,"target_client":"gtk3-im:gedit","undelivered":true,)"
            R"("spoken":"as said"})");
  EXPECT_EQ(history::parse_entry(history::entry_to_json(e)), e);
  // Written only when set: a line without it reads as before.
  e.maybe_undelivered = true;
  const std::string line = history::entry_to_json(e);
  EXPECT_TRUE(line.ends_with(R"("spoken":"as said","maybe_undelivered":true})")) << line;
  EXPECT_EQ(history::parse_entry(line), e);
}

TEST(HistoryFormat, EntryReadingRules) {
  struct Case {
    const char* line;
    bool good;
  };
  const Case cases[] = {
      {R"({"words":2,"id":"x","extra":[{}],"text":"t"})", true},
      {R"(  {"id":"x"}  )", true},
      {R"({})", true},
      {R"({"target_client":null,"spoken":null})", true},
      {R"({"id":"x","id":"y"})", false},
      {R"({"id":null})", false},
      {R"({"text":null})", false},
      {R"({"started_at_ms":-1})", false},
      {R"({"duration_ms":1.5})", false},
      {R"({"words":1e2})", false},
      {R"({"words":"3"})", false},
      {R"({"words":null})", false},
      {R"({"undelivered":0})", false},
      {R"({"undelivered":null})", false},
      {R"({"maybe_undelivered":1})", false},
      {R"({"target_client":5})", false},
      {R"({"id":"x"} x)", false},
      {R"([])", false},
      {"", false},
      {"plain text", false},
  };
  for (const Case& c : cases) EXPECT_EQ(history::parse_entry(c.line).has_value(), c.good) << c.line;
  auto missing = history::parse_entry(R"({"spoken":null})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, HistoryEntry{});
}

TEST_F(History, LoadingMakesIdsUniqueAndRewrites) {
  write_file(path, line("a", 1) + line("a", 1000) + line("1000", 7) + line("", 5) + line("5", 5) + line("5-1", 5) +
                       line("", 5));
  auto store = history::load_history(path, std::nullopt);
  // Oldest first: a clash or an empty id takes the start time as its base,
  // then base-1, base-2, ... whichever is free at that point.
  std::vector<std::string> expected{"a", "1000", "7", "5", "5-1", "5-2", "5-3"};
  auto listed = history::list_entries(*store);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(ids(listed), expected);
  auto reloaded = history::parse_history_lines(read_file(path));
  EXPECT_EQ(reloaded.entries.size(), 7u);
  EXPECT_EQ(reloaded.entries[2].id, "7");
}

// 20 000 lines that share a start time and have no id: each takes the next
// suffix, without searching again through all those before it (that once
// took minutes at start-up). Timed against as many lines with ids of their
// own in the same run, so a busy machine moves both alike; the search made
// the shared lines hundreds of times slower.
TEST_F(History, ManyLinesSharingAStartTimeLoadQuickly) {
  constexpr std::size_t kLines = 20'000;
  auto time_load = [&](const std::string& text) {
    write_file(path, text);
    const auto start = std::chrono::steady_clock::now();
    auto store = history::load_history(path, std::nullopt);
    return std::pair{std::chrono::steady_clock::now() - start, std::move(store)};
  };
  std::string own_ids;
  for (std::size_t i = 0; i < kLines; ++i) own_ids += line("own" + std::to_string(i), 7 + i);
  const auto own_took = time_load(own_ids).first;
  std::string text;
  for (std::size_t i = 0; i < kLines; ++i) text += line(i % 2 ? "" : "same", 7);
  auto [took, store] = time_load(text);
  EXPECT_LT(took, 20 * own_took + std::chrono::milliseconds(200));
  auto listed = history::list_entries(*store);
  ASSERT_EQ(listed.size(), kLines);
  EXPECT_EQ(listed.back().id, "same");
  EXPECT_EQ(listed[kLines - 2].id, "7");
  EXPECT_EQ(listed[kLines - 3].id, "7-1");
  EXPECT_EQ(listed.front().id, "7-" + std::to_string(kLines - 2));
}

TEST_F(History, UniqueFileIsNotRewritten) {
  std::string text = line("a", 1) + "\n\n" + line("b", 2);
  write_file(path, text);
  auto store = history::load_history(path, 20);
  EXPECT_EQ(read_file(path), text);  // blank lines stay until the next change
  EXPECT_THAT(ids(history::list_entries(*store)), ElementsAre("b", "a"));
}

TEST_F(History, AppendMakesIdsUnique) {
  write_file(path, line("A", 1) + line("A-1", 2));
  auto store = history::load_history(path, std::nullopt);
  ASSERT_TRUE(history::append_entry(*store, entry("A", 3)).ok());
  ASSERT_TRUE(history::append_entry(*store, entry("", 42)).ok());
  ASSERT_TRUE(history::append_entry(*store, entry("", 42)).ok());
  EXPECT_THAT(ids(history::list_entries(*store)), ElementsAre("42-1", "42", "A-2", "A-1", "A"));
  EXPECT_EQ(history::last_entry(*store)->id, "42-1");
  EXPECT_EQ(read_file(path), line("A", 1) + line("A-1", 2) + line("A-2", 3) + line("42", 42) + line("42-1", 42));
}

// A new entry is one more line at the end of the file, which is not written
// anew: adding costs the same however long the history is. Only a file that
// has lost a line or reaches twice its limit is written whole.
TEST_F(History, AppendAddsOneLineToTheFileAsItStands) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::uint64_t> keep;
    std::string after;
    bool in_place;
  };
  const Case cases[] = {
      {"one more line", line("a", 1), std::nullopt, line("a", 1) + line("b", 2), true},
      {"damaged lines were dropped at loading", line("a", 1) + "{broken\n", std::nullopt, line("a", 1) + line("b", 2),
       true},
      {"twice the limit: the oldest go", line("a", 1), 1, line("b", 2), false},
      {"no file yet", std::nullopt, std::nullopt, line("b", 2), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(path);
    if (k.before) write_file(path, *k.before);
    auto store = history::load_history(path, k.keep);
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    ASSERT_TRUE(history::append_entry(*store, entry("b", 2)).ok());
    EXPECT_EQ(read_file(path), k.after);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(existed && after.st_ino == before.st_ino, k.in_place);
  }

  // A line torn since (another writer stopped halfway) stays apart.
  fs::remove(path);
  write_file(path, line("a", 1));
  auto store = history::load_history(path, std::nullopt);
  write_file(path, line("a", 1) + "{\"id\":\"t");
  ASSERT_TRUE(history::append_entry(*store, entry("b", 2)).ok());
  EXPECT_EQ(read_file(path), line("a", 1) + "{\"id\":\"t\n" + line("b", 2));
  EXPECT_THAT(ids(history::list_entries(*history::load_history(path, std::nullopt))), ElementsAre("b", "a"));
}

// A full limit drops the oldest entry from the list at each new one, and from
// the file only once it holds twice the limit: a dictation costs one line
// whatever the limit. A new limit leaves only the kept entries in the file.
TEST_F(History, TrimsToTheLimit) {
  std::string text;
  for (int i = 1; i <= 30; ++i) text += line(std::to_string(i), i);
  write_file(path, text);
  auto store = history::load_history(path, 20);
  auto listed = history::list_entries(*store);
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed.front().id, "30");
  EXPECT_EQ(listed.back().id, "11");
  EXPECT_EQ(read_file(path), text);

  struct stat loaded {};
  ASSERT_EQ(::stat(path.c_str(), &loaded), 0);
  for (int i = 31; i <= 39; ++i) ASSERT_TRUE(history::append_entry(*store, entry(std::to_string(i), i)).ok());
  struct stat appended {};
  ASSERT_EQ(::stat(path.c_str(), &appended), 0);
  EXPECT_EQ(appended.st_ino, loaded.st_ino);
  EXPECT_EQ(history::parse_history_lines(read_file(path)).entries.size(), 39u);
  EXPECT_EQ(history::list_entries(*store).back().id, "20");
  EXPECT_EQ(ids(history::list_entries(*history::load_history(path, 20))), ids(history::list_entries(*store)));
  ASSERT_TRUE(history::append_entry(*store, entry("40", 40)).ok());
  auto compacted = history::parse_history_lines(read_file(path)).entries;
  ASSERT_EQ(compacted.size(), 20u);
  EXPECT_EQ(compacted.front().id, "21");

  // Twice the limit at loading: written at once.
  text.clear();
  for (int i = 1; i <= 40; ++i) text += line(std::to_string(i), i);
  write_file(path, text);
  store = history::load_history(path, 20);
  EXPECT_EQ(history::parse_history_lines(read_file(path)).entries.size(), 20u);

  ASSERT_TRUE(history::append_entry(*store, entry("41", 41)).ok());
  EXPECT_EQ(history::list_entries(*store).back().id, "22");
  ASSERT_TRUE(history::set_keep(*store, 3).ok());
  EXPECT_THAT(ids(history::list_entries(*store)), ElementsAre("41", "40", "39"));
  EXPECT_EQ(read_file(path), line("39", 39) + line("40", 40) + line("41", 41));
  ASSERT_TRUE(history::set_keep(*store, std::nullopt).ok());
  ASSERT_TRUE(history::append_entry(*store, entry("42", 42)).ok());
  EXPECT_EQ(history::list_entries(*store).size(), 4u);

  // A higher limit does not bring back, at the next start, what a lower one
  // dropped from the list but not yet from the file.
  write_file(path, line("a", 1) + line("b", 2) + line("c", 3));
  store = history::load_history(path, 2);
  ASSERT_TRUE(history::set_keep(*store, 10).ok());
  EXPECT_THAT(ids(history::list_entries(*history::load_history(path, 10))), ElementsAre("c", "b"));
}

TEST_F(History, KeepZeroStoresNothing) {
  write_file(path, line("a", 1));
  auto store = history::load_history(path, 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(history::list_entries(*store).empty());
  EXPECT_FALSE(history::last_entry(*store));
  ASSERT_TRUE(history::append_entry(*store, entry("b", 2, "first")).ok());
  ASSERT_TRUE(history::append_entry(*store, entry("b", 3, "second")).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(history::list_entries(*store).empty());
  // Only the in-memory last entry is kept; with nothing stored its id stays.
  EXPECT_EQ(history::last_entry(*store)->text, "second");
  EXPECT_EQ(history::last_entry(*store)->id, "b");
}

TEST_F(History, SetKeepZeroRemovesTheFileButKeepsTheLastDictation) {
  auto store = history::load_history(path, 20);
  ASSERT_TRUE(history::append_entry(*store, entry("a", 1)).ok());
  ASSERT_TRUE(fs::exists(path));
  ASSERT_TRUE(history::set_keep(*store, 0).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(history::list_entries(*store).empty());
  EXPECT_EQ(history::last_entry(*store)->id, "a");
}

TEST_F(History, DeleteAndClear) {
  std::string text = line("a", 1) + "\n";  // a rewrite would drop the blank line
  write_file(path, text);
  auto store = history::load_history(path, 20);
  ASSERT_TRUE(history::delete_entry(*store, "missing").ok());
  EXPECT_EQ(read_file(path), text);
  ASSERT_TRUE(history::delete_entry(*store, "a").ok());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_FALSE(history::last_entry(*store));

  ASSERT_TRUE(history::append_entry(*store, entry("b", 2)).ok());
  ASSERT_TRUE(history::delete_entry(*store, "b").ok());
  EXPECT_FALSE(history::last_entry(*store));  // the last dictation goes too

  ASSERT_TRUE(history::append_entry(*store, entry("c", 3)).ok());
  ASSERT_TRUE(history::clear_history(*store).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(history::last_entry(*store));
  EXPECT_TRUE(history::clear_history(*store).ok());  // no file is fine
}

TEST_F(History, LastEntryAfterRestartIsTheNewestStored) {
  write_file(path, line("old", 1) + line("new", 2));
  auto store = history::load_history(path, 20);
  EXPECT_EQ(history::last_entry(*store)->id, "new");
}

TEST_F(History, SkipsBadLinesAndKeepsTheRest) {
  std::string text = "\n" + line("a", 1) + "   \n" + "plain text\n" + history::entry_to_json(entry("b", 2)) + "\r\n" +
                     "{\"id\":\"c\",\"text\":\"caf\xE9\"}\n" +  // Latin-1 byte: this line only is unreadable
                     history::entry_to_json(entry("d", 4));  // no final line feed
  write_file(path, text);
  testing_support::LogCapture log;
  auto store = history::load_history(path, 20);
  EXPECT_THAT(ids(history::list_entries(*store)), ElementsAre("d", "b", "a"));
  EXPECT_EQ(read_file(bak), text);  // the damaged lines are not lost
  EXPECT_THAT(log.messages(), ElementsAre("history: skipped 2 damaged line(s) of " + path.string() +
                                          "; the file as it was is kept in " + bak.string()));

  ASSERT_TRUE(history::append_entry(*store, entry("e", 5)).ok());
  EXPECT_EQ(read_file(path), line("a", 1) + line("b", 2) + line("d", 4) + line("e", 5));
  EXPECT_EQ(read_file(bak), text);
}

TEST_F(History, EachDamagedFileKeepsABackupOfItsOwn) {
  std::vector<std::string> damaged;
  for (int i = 0; i < 6; ++i) {
    damaged.push_back(line("a", 1) + "damage " + std::to_string(i) + "\n");
    write_file(path, damaged.back());
    testing_support::LogCapture log;
    auto store = history::load_history(path, 20);
    const fs::path backup = i == 0 ? bak : fs::path(bak.string() + "." + std::to_string(i));
    EXPECT_EQ(read_file(backup), damaged.back());
    EXPECT_THAT(log.messages(), ElementsAre("history: skipped 1 damaged line(s) of " + path.string() +
                                            "; the file as it was is kept in " + backup.string()));
  }
  // The oldest beyond five go; the newest stay untouched.
  EXPECT_FALSE(fs::exists(bak));
  for (int i = 1; i < 6; ++i) EXPECT_EQ(read_file(bak.string() + "." + std::to_string(i)), damaged[i]);

  // An unreadable file moves to a new name too.
  fs::remove(path);
  fs::create_directories(path);
  testing_support::LogCapture log;
  history::load_history(path, 20);
  EXPECT_TRUE(fs::is_directory(bak.string() + ".6"));
  EXPECT_EQ(read_file(bak.string() + ".5"), damaged[5]);
  EXPECT_THAT(log.messages(), ElementsAre(testing::EndsWith("moved it to " + bak.string() + ".6")));
}

// Starts that find the same damage, with no dictation between them, keep one
// copy of it: the file is written without the damage at the first, and a
// copy the newest backup already holds is not made again when that fails.
TEST_F(History, ADamagedFileIsBackedUpOnce) {
  const std::string damaged = line("a", 1) + "damage\n";
  for (bool rewrite_fails : {false, true}) {
    SCOPED_TRACE(rewrite_fails);
    fs::remove_all(path.parent_path());
    write_file(path, damaged);
    if (rewrite_fails) fs::create_directories(path.string() + ".tmp/blocker");
    for (int start = 0; start < 3; ++start) {
      auto store = history::load_history(path, 20);
      EXPECT_THAT(ids(history::list_entries(*store)), ElementsAre("a"));
    }
    EXPECT_EQ(read_file(bak), damaged);
    EXPECT_FALSE(fs::exists(bak.string() + ".1"));
    EXPECT_EQ(read_file(path), rewrite_fails ? damaged : line("a", 1));
  }
}

// A history that takes long to load at each start says so.
TEST_F(History, AVeryLargeFileIsNamedInTheLog) {
  write_file(path, line("a", 1, std::string(50 << 20, 'w')));
  testing_support::LogCapture log;
  auto store = history::load_history(path, std::nullopt);
  EXPECT_EQ(history::count_entries(*store), 1u);
  EXPECT_THAT(log.messages(), ElementsAre("history: " + path.string() +
                                          " is very large (50 MB, 1 dictation(s)) and slows every start; a limit in "
                                          "Settings, History keeps it small"));
}

TEST_F(History, BlankLinesAloneAreNotDamage) {
  write_file(path, line("a", 1) + "\n\r\n");
  auto store = history::load_history(path, 20);
  EXPECT_EQ(history::list_entries(*store).size(), 1u);
  EXPECT_FALSE(fs::exists(bak));
}

TEST_F(History, UnreadableFileIsSetAsideNotReplaced) {
  fs::create_directories(path);  // reading fails (a directory)
  write_file(path / "inside", "precious");
  auto store = history::load_history(path, 20);
  EXPECT_TRUE(history::list_entries(*store).empty());
  EXPECT_EQ(read_file(bak / "inside"), "precious");
  ASSERT_TRUE(history::append_entry(*store, entry("a", 1)).ok());
  EXPECT_EQ(read_file(path), line("a", 1));
}

TEST_F(History, FileAndFolderArePrivate) {
  fs::create_directories(path.parent_path());
  chmod(path.parent_path().c_str(), 0755);
  auto store = history::load_history(path, 20);
  ASSERT_TRUE(history::append_entry(*store, entry("a", 1)).ok());
  struct stat st {};
  stat(path.parent_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST_F(History, RewriteFailureKeepsMemoryAndOldFile) {
  auto store = history::load_history(path, 1);
  ASSERT_TRUE(history::append_entry(*store, entry("a", 1)).ok());
  ASSERT_TRUE(history::append_entry(*store, entry("b", 2)).ok());
  fs::create_directories(path.string() + ".tmp/blocker");  // the temporary file cannot be opened
  // Twice the limit, and the file cannot be written anew: the new entry is
  // one more line on the file as it was.
  ASSERT_TRUE(history::append_entry(*store, entry("c", 3)).ok());
  EXPECT_EQ(read_file(path), line("b", 2) + line("c", 3));
  auto deleted = history::delete_entry(*store, "c");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "Is a directory");  // the system's text alone
  EXPECT_TRUE(history::list_entries(*store).empty());
  EXPECT_EQ(read_file(path), line("b", 2) + line("c", 3));

  // The file lags behind: the next change writes it whole, not one line on.
  fs::remove_all(path.string() + ".tmp");
  ASSERT_TRUE(history::set_keep(*store, std::nullopt).ok());
  ASSERT_TRUE(history::append_entry(*store, entry("d", 4)).ok());
  EXPECT_EQ(read_file(path), line("d", 4));
}

// Two programs of one user share the file (two logins, one home). With a
// limit of 2 and the dictations taking turns, every rewrite (each program's
// second dictation on) keeps what the other added: the file's newest two are
// always the last two dictated, whoever dictated them, and so are each
// program's.
TEST_F(History, TwoProgramsSharingTheFileKeepEachOthersDictations) {
  std::shared_ptr<history::HistoryStore> programs[] = {history::load_history(path, 2),
                                                       history::load_history(path, 2)};
  std::vector<std::string> newest;  // newest first
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    const std::string id = (i % 2 ? "first-" : "second-") + std::to_string(i);
    history::HistoryStore& program = *programs[i % 2 ? 0 : 1];
    ASSERT_TRUE(history::append_entry(program, entry(id, i)).ok());
    newest.insert(newest.begin(), id);
    if (newest.size() > 2) newest.pop_back();
    auto in_file = history::parse_history_lines(read_file(path)).entries;
    history::trim_to_keep(in_file, 2);
    std::vector<std::string> file_newest = ids(in_file);
    std::reverse(file_newest.begin(), file_newest.end());
    EXPECT_EQ(file_newest, newest);
    EXPECT_EQ(ids(history::list_entries(program)), newest);
  }
}

// A rewrite cut short by a kill leaves its temporary file, dictated text in
// it; the next start removes it (a link planted there too, not what it points
// at) and keeps the history.
TEST_F(History, TheNextStartRemovesTheTemporaryFileOfACutRewrite) {
  const fs::path tmp = path.string() + ".tmp";
  const fs::path elsewhere = dir / "elsewhere";
  write_file(path, line("a", 1));
  write_file(elsewhere, "not the history's");
  for (bool link : {false, true}) {
    SCOPED_TRACE(link);
    if (link) {
      fs::create_symlink(elsewhere, tmp);
    } else {
      write_file(tmp, line("a", 1) + "{\"id\":\"b\",\"started_at_ms\":2,\"duration_ms\":1500,\"te");
    }
    auto store = history::load_history(path, 20);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_THAT(ids(history::list_entries(*store)), ElementsAre("a"));
  }
  EXPECT_EQ(read_file(elsewhere), "not the history's");
}

// Dictations that could not be written (a full disk) are tried once more at
// quit; when that fails too, the log says how many are lost.
TEST_F(History, UnwrittenDictationsAreTriedAgainAtQuit) {
  for (bool space_returns : {false, true}) {
    SCOPED_TRACE(space_returns);
    fs::remove_all(dir / "data");
    auto store = history::load_history(path, 20);
    ASSERT_TRUE(history::append_entry(*store, entry("a", 1)).ok());
    EXPECT_EQ(history::write_unwritten_at_quit(*store), 0u) << "all written";
    // Neither a line added nor the file written whole goes through.
    fs::remove(path);
    fs::create_directories(path / "blocker");
    ASSERT_FALSE(history::append_entry(*store, entry("b", 2)).ok());
    ASSERT_FALSE(history::append_entry(*store, entry("c", 3)).ok());
    if (space_returns) fs::remove_all(path);

    testing_support::LogCapture log;
    if (space_returns) {
      EXPECT_EQ(history::write_unwritten_at_quit(*store), 0u);
      EXPECT_EQ(read_file(path), line("a", 1) + line("b", 2) + line("c", 3));
      EXPECT_THAT(log.messages(), ElementsAre("history: wrote the 2 dictation(s) kept in memory"));
    } else {
      EXPECT_EQ(history::write_unwritten_at_quit(*store), 2u);
      EXPECT_THAT(log.messages(), ElementsAre(testing::StartsWith("history: 2 dictation(s) could not be written to " +
                                                                  path.string() + " and are lost: ")));
    }
  }
}

// What the History page is sent: a page of the entries whose text holds the
// search, newest first, with how many there are in all.
TEST_F(History, FindsAPageOfEntries) {
  std::string text;
  const char* texts[] = {"Été à Paris", "hello world", "Say HELLO", "nothing", "hello again"};
  for (int i = 0; i < 5; ++i) text += line(std::to_string(i), i, texts[i]);
  write_file(path, text);
  auto store = history::load_history(path, std::nullopt);
  struct Case {
    const char* query;
    std::size_t offset, limit;
    std::size_t matched;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"", 0, 2, 5, {"4", "3"}},
      {"", 3, 10, 5, {"1", "0"}},
      {"", 7, 10, 5, {}},
      {"  hello ", 0, 10, 3, {"4", "2", "1"}},
      {"hello w", 0, 10, 1, {"1"}},  // narrowed from the last search
      {"lo wo", 0, 10, 1, {"1"}},
      {"A", 0, 10, 3, {"4", "2", "0"}},  // in ASCII texts and in one that is not
      {"HELLO", 1, 1, 3, {"2"}},
      {"ÉTÉ", 0, 10, 1, {"0"}},
      {"zebra", 0, 10, 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    history::HistoryPage page = history::find_entries(*store, k.query, k.offset, k.limit);
    EXPECT_EQ(page.total, 5u);
    EXPECT_EQ(page.matched, k.matched);
    EXPECT_EQ(ids(page.entries), k.ids);
  }
  // A change is searched again.
  ASSERT_TRUE(history::append_entry(*store, entry("5", 5, "hello there")).ok());
  EXPECT_EQ(ids(history::find_entries(*store, "hello", 0, 10).entries), (std::vector<std::string>{"5", "4", "2", "1"}));
  ASSERT_TRUE(history::delete_entry(*store, "4").ok());
  EXPECT_EQ(ids(history::find_entries(*store, "hello", 0, 10).entries), (std::vector<std::string>{"5", "2", "1"}));
}

// The history read beside start-up, from a file whose folder the test holds
// locked as a slow disk or another login would: the store is there at once, and what needs the entries waits
// until the test lets the file through.
const std::string kFile = line("1000", 1000, "first words") + line("2000", 2000, "second words");

template <class T>
bool waiting(const std::future<T>& answer) {
  return answer.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

TEST(HistoryLoad, ReadsWaitForTheFileAndAnswerWithItsEntries) {
  TempDir dir;
  HeldFile file(dir / "history.jsonl", kFile);
  ASSERT_TRUE(file.ok());
  auto store = history::load_history_in_background(dir / "history.jsonl", std::nullopt);
  auto count = std::async(std::launch::async, [&] { return history::count_entries(*store); });
  auto last = std::async(std::launch::async, [&] { return history::last_entry(*store); });
  auto found = std::async(std::launch::async, [&] { return history::find_entries(*store, "Second", 0, 10); });
  auto newest = std::async(std::launch::async, [&] {
    return history::newest_entries(*store, 5, [](const HistoryEntry&) { return true; });
  });
  EXPECT_TRUE(waiting(count) && waiting(last) && waiting(found) && waiting(newest)) << "answered before the file";
  file.release();
  EXPECT_EQ(count.get(), 2u);
  auto newest_one = last.get();
  ASSERT_TRUE(newest_one);
  EXPECT_EQ(newest_one->text, "second words");
  history::HistoryPage page = found.get();
  EXPECT_EQ(page.total, 2u);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].id, "2000");
  EXPECT_EQ(newest.get().size(), 2u);
}

// A dictation finished while the file is read: kept after the file's
// entries, under an id none of them has, in memory and in the file.
TEST(HistoryLoad, AnEntryAddedMeanwhileComesAfterTheFileUnderAnIdOfItsOwn) {
  TempDir dir;
  HeldFile file(dir / "history.jsonl", kFile);
  ASSERT_TRUE(file.ok());
  auto store = history::load_history_in_background(dir / "history.jsonl", std::nullopt);
  auto added =
      std::async(std::launch::async, [&] { return history::append_entry(*store, entry("1000", 1000, "meanwhile")); });
  EXPECT_TRUE(waiting(added));
  file.release();
  EXPECT_TRUE(added.get().ok());
  EXPECT_THAT(ids(history::list_entries(*store)), ElementsAre("1000-1", "2000", "1000"));
  EXPECT_EQ(read_file(dir / "history.jsonl"), kFile + line("1000-1", 1000, "meanwhile"));
}

TEST(HistoryPath, UsesTheDataDirectory) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv data("XDG_DATA_HOME", "/d");
    EXPECT_EQ(history::history_path(), "/d/quorvane/history.jsonl");
  }
  ScopedEnv data("XDG_DATA_HOME", "not/absolute");
  EXPECT_EQ(history::history_path(), "/home/u/.local/share/quorvane/history.jsonl");
}

}  // namespace
