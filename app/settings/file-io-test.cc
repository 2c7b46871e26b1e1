// Another user's traps in a shared sticky folder, where the program's XDG
// folders are: its "quorvane" folder made first (world-writable, or a link to
// a folder of someone else's), and links or files of theirs planted under the
// names of the program's files. Each is refused with the name of what was
// refused, and no file outside the program's own folder changes. Run as root
// (who may open and chmod anything) and as a plain user. Needs root, to plant
// files of another user's and to become the plain user.
#include "app/settings/file-io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "app/settings/atomic-write.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::own;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Numbers only: owning files and running as a uid needs no account.
constexpr uid_t kOther = 4251;  // who planted the traps
constexpr uid_t kUser = 4252;   // the plain user the program runs as

struct Outcome {
  std::string dir, read, append, write;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "\n  dir:    " << o.dir << "\n  read:   " << o.read << "\n  append: " << o.append
             << "\n  write:  " << o.write;
}

template <class R>
std::string said(const R& result) {
  if (result.ok()) return "ok";
  return result.error().message();
}

// What each way of reaching the program's folder and file gives, tried as
// `uid` in a child process.
Outcome try_as(uid_t uid, const fs::path& dir, const fs::path& file) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {"pipe failed", "", "", ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(1);
    }
    std::string out = said(files::make_private_dir(dir)) + '\0' + said(files::read_own_file(file)) + '\0';
    auto appended = files::open_own_file(file, O_WRONLY | O_APPEND | O_CREAT);
    if (appended.ok()) {
      (void)!::write(*appended, "appended\n", 9);
      ::close(*appended);
    }
    out += said(appended) + '\0' + said(files::atomic_write(file, "ours\n")) + '\0';
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> parts;
  for (std::size_t start = 0, end; (end = got.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(got.substr(start, end - start));
  }
  if (parts.size() != 4) return {"the child failed", got, "", ""};
  return {parts[0], parts[1], parts[2], parts[3]};
}

struct Stat {
  uid_t owner;
  unsigned mode;
  bool operator==(const Stat&) const = default;
};

Stat stat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
  return {st.st_uid, static_cast<unsigned>(st.st_mode & 07777)};
}

// The shared folder, the program's folder and file in it, and what lies
// outside: a file and a folder of the runner's, and a folder of the other
// user's with a file in it.
struct Layout {
  explicit Layout(const TempDir& tmp)
      : shared(tmp.path()), dir(shared / "quorvane"), file(dir / "settings.json"), tmp_file(dir / "settings.json.tmp"),
        victim_file(shared / "victim.txt"), victim_dir(shared / "victim-folder"), theirs(shared / "theirs") {}
  fs::path shared, dir, file, tmp_file, victim_file, victim_dir, theirs;
};

struct Trap {
  const char* name;
  std::function<void(const Layout&, uid_t runner)> plant;
  std::function<Outcome(const Layout&)> expected;
};

std::string refused(const fs::path& path, const std::string& why) { return fmt::format("refused {}: {}", path.string(), why); }

const std::string kLink = "it is a symbolic link";
const std::string kTheirs = fmt::format("it belongs to another user (uid {})", kOther);

void our_folder(const Layout& l, uid_t runner) {
  fs::create_directory(l.dir);
  own(l.dir, runner, 0700);
}

const Trap kTraps[] = {
    {"their folder, open to all, with their settings",
     [](const Layout& l, uid_t) {
       fs::create_directory(l.dir);
       own(l.dir, kOther, 0777);
       write_file(l.file, "{\"word_fixes\": \"hello => PLANTED\"}");
       own(l.file, kOther, 0666);
     },
     [](const Layout& l) {
       const std::string no = refused(l.dir, kTheirs);
       return Outcome{no, no, no, no};
     }},
    {"a link in the folder's place to a folder of the runner's",
     [](const Layout& l, uid_t) {
       fs::create_directory_symlink(l.victim_dir, l.dir);
       own(l.dir, kOther, 0);
     },
     [](const Layout& l) {
       const std::string no = refused(l.dir, kLink);
       return Outcome{no, no, no, no};
     }},
    {"a link in the folder's place to a folder of theirs",
     [](const Layout& l, uid_t) {
       fs::create_directory_symlink(l.theirs, l.dir);
       own(l.dir, kOther, 0);
     },
     [](const Layout& l) {
       const std::string no = refused(l.dir, kLink);
       return Outcome{no, no, no, no};
     }},
    {"our folder, the file a link to a file of the runner's",
     [](const Layout& l, uid_t runner) {
       our_folder(l, runner);
       fs::create_symlink(l.victim_file, l.file);
     },
     // A rename replaces the link itself.
     [](const Layout& l) { return Outcome{"ok", refused(l.file, kLink), refused(l.file, kLink), "ok"}; }},
    {"our folder, the file theirs",
     [](const Layout& l, uid_t runner) {
       our_folder(l, runner);
       write_file(l.file, "{\"word_fixes\": \"hello => PLANTED\"}");
       own(l.file, kOther, 0666);
     },
     [](const Layout& l) { return Outcome{"ok", refused(l.file, kTheirs), refused(l.file, kTheirs), "ok"}; }},
    {"our folder, the temporary file a link to a file of the runner's",
     [](const Layout& l, uid_t runner) {
       our_folder(l, runner);
       fs::create_symlink(l.victim_file, l.tmp_file);
       own(l.tmp_file, kOther, 0);
     },
     [](const Layout& l) { return Outcome{"ok", l.file.string() + ": No such file or directory", "ok", refused(l.tmp_file, kLink)}; }},
    {"our folder, the temporary file theirs",
     [](const Layout& l, uid_t runner) {
       our_folder(l, runner);
       write_file(l.tmp_file, "theirs");
       own(l.tmp_file, kOther, 0666);
     },
     [](const Layout& l) { return Outcome{"ok", l.file.string() + ": No such file or directory", "ok", refused(l.tmp_file, kTheirs)}; }},
};

TEST(OwnFiles, PlantedFoldersAndLinksAreRefusedAndNothingOutsideChanges) {
  if (::getuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  for (uid_t runner : {uid_t{0}, kUser}) {
    for (const Trap& trap : kTraps) {
      SCOPED_TRACE(fmt::format("{}, run as uid {}", trap.name, runner));
      TempDir tmp;
      const Layout l(tmp);
      ASSERT_EQ(::chmod(l.shared.c_str(), 01777), 0);
      write_file(l.victim_file, "precious\n");
      own(l.victim_file, runner, 0644);
      fs::create_directory(l.victim_dir);
      own(l.victim_dir, runner, 0755);
      fs::create_directory(l.theirs);
      own(l.theirs, kOther, 0755);
      trap.plant(l, runner);
      const Stat planted_dir = stat_of(l.dir);
      const Stat planted_file = stat_of(l.file);

      EXPECT_EQ(try_as(runner, l.dir, l.file), trap.expected(l));

      EXPECT_EQ(read_file(l.victim_file), "precious\n");
      EXPECT_EQ(stat_of(l.victim_file), (Stat{runner, 0644}));
      EXPECT_EQ(stat_of(l.victim_dir), (Stat{runner, 0755}));
      EXPECT_TRUE(fs::is_empty(l.victim_dir));
      EXPECT_EQ(stat_of(l.theirs), (Stat{kOther, 0755}));
      EXPECT_TRUE(fs::is_empty(l.theirs));
      if (planted_dir.owner == kOther) {
        EXPECT_EQ(stat_of(l.dir), planted_dir) << "their folder is left as found";
        if (planted_file.owner == kOther) {
          EXPECT_EQ(stat_of(l.file), planted_file);
        }
      }
    }
  }
}

TEST(OwnFiles, ATemporaryFileOfOursLeftByAKilledWriteIsReplaced) {
  TempDir tmp;
  const fs::path file = tmp / "quorvane" / "history.jsonl";
  fs::create_directories(file.parent_path());
  write_file(files::temp_path(file), "half a histo");
  ASSERT_TRUE(files::atomic_write(file, "whole\n").ok());
  EXPECT_EQ(read_file(file), "whole\n");
  EXPECT_FALSE(fs::exists(files::temp_path(file)));
  EXPECT_EQ(stat_of(file).mode, 0600u);
}

TEST(OwnFiles, AFifoInTheFilesPlaceIsRefusedWithoutWaiting) {
  TempDir tmp;
  const fs::path file = tmp / "quorvane" / "settings.json";
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(said(files::read_own_file(file)), refused(file, "it is not a regular file"));
}

}  // namespace
