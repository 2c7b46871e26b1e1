// The environment probe, its warnings, and the engine script lookup.
#include "ime/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ime/engine-search.h"
#include "ime/testing/private-bus.h"
#include "tests/support/test-support.h"

namespace ime::supervisor {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Paired by index with `values` in probe_with(), so a name added, dropped or moved here needs the
// same change there. Otherwise one variable silently receives another's value.
const char* const kVariables[] = {"XDG_SESSION_TYPE", "WAYLAND_DISPLAY", "DISPLAY",      "XDG_CURRENT_DESKTOP",
                                  "GTK_IM_MODULE",    "QT_IM_MODULE",    "XMODIFIERS"};

// One row of input for the tables below. A null field means the variable is unset, while "" means
// it is set but empty; the probe has to cope with both. Designated initializers must follow the
// order of declaration, so a new field's position matters to the existing rows.
struct Env {
  const char* session_type = nullptr;
  const char* wayland_display = nullptr;
  const char* display = nullptr;
  const char* desktop = nullptr;
  const char* gtk = nullptr;
  const char* qt = nullptr;
  const char* xmodifiers = nullptr;
};

// Runs the real probe with all seven variables put under control, including those a case leaves
// null. Without that, the desktop on which the tests run would leak into the results.
ImeEnvironment probe_with(const Env& env) {
  const char* values[] = {env.session_type, env.wayland_display, env.display, env.desktop,
                          env.gtk,          env.qt,              env.xmodifiers};
  static testing::PrivateBus bus;  // the probe asks the session bus; never one started on demand
  // The settings have to stay in force until probe_environment() has returned, so they are held
  // here for the whole function and not just for one pass of the loop.
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  scoped.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str()));
  for (std::size_t i = 0; i < std::size(kVariables); ++i) scoped.push_back(std::make_unique<ScopedEnv>(kVariables[i], values[i]));
  return probe_environment();
}

// A recognised XDG_SESSION_TYPE wins over the display variables: "tty" with DISPLAY=":0" stays
// Tty. Matching is case-sensitive, so "Wayland" falls through to DISPLAY and gives X11. An empty
// WAYLAND_DISPLAY counts as unset, and when nothing decides the result is Unknown.
TEST(ProbeEnvironment, SessionKind) {
  struct Case {
    Env env;
    SessionKind expected;
  } cases[] = {
      {{.session_type = "x11"}, SessionKind::X11},
      {{.session_type = "tty", .display = ":0"}, SessionKind::Tty},
      {{.session_type = "wayland"}, SessionKind::Wayland},
      // Not recognised: the display variables decide.
      {{.session_type = "Wayland", .display = ":0"}, SessionKind::X11},
      {{.session_type = "mir", .wayland_display = "wayland-0", .display = ":0"}, SessionKind::Wayland},
      {{.wayland_display = "", .display = ":1"}, SessionKind::X11},
      {{.session_type = ""}, SessionKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_with(c.env).session, c.expected);
}

// The value is a colon-separated list whose entries are compared whole and without regard to case.
// "ubuntu:GNOME" therefore matches on its second entry, while "GNOME-Classic" does not match at
// all.
TEST(ProbeEnvironment, GnomeDesktop) {
  struct Case {
    const char* desktop;
    bool gnome;
  } cases[] = {{"GNOME", true}, {"ubuntu:GNOME", true}, {"gnome", true}, {"GNOME-Classic", false},
               {"KDE", false},  {"", false},             {nullptr, false}};
  // Streaming a null char pointer is undefined, hence the word for the unset case.
  for (const auto& c : cases) EXPECT_EQ(probe_with({.desktop = c.desktop}).gnome, c.gnome) << (c.desktop ? c.desktop : "unset");
}

// Only the first conflict is reported, and GTK is looked at before QT: with fcitx and fcitx5 set,
// the GTK one is named. The value "wayland" is accepted for GTK only when the session is Wayland
// and the desktop is GNOME, so changing either one turns it into a conflict. XMODIFIERS counts
// only if it contains "@im=".
TEST(ProbeEnvironment, ConflictingFrameworkVariables) {
  struct Case {
    Env env;
    std::optional<std::string> conflict;
  } cases[] = {
      {{.gtk = "IBus"}, std::nullopt},
      {{.gtk = "fcitx"}, "GTK_IM_MODULE=fcitx"},
      {{.gtk = "fcitx", .qt = "fcitx5"}, "GTK_IM_MODULE=fcitx"},
      {{.gtk = "ibus", .qt = "fcitx5"}, "QT_IM_MODULE=fcitx5"},
      {{.session_type = "wayland", .desktop = "GNOME", .gtk = "wayland"}, std::nullopt},
      {{.session_type = "wayland", .desktop = "KDE", .gtk = "wayland"}, "GTK_IM_MODULE=wayland"},
      {{.session_type = "x11", .desktop = "GNOME", .gtk = "wayland"}, "GTK_IM_MODULE=wayland"},
      {{.gtk = ""}, std::nullopt},
      {{.xmodifiers = "@im=fcitx"}, "XMODIFIERS=@im=fcitx"},
      {{.xmodifiers = "@im=IBUS"}, std::nullopt},
      {{.xmodifiers = "fcitx"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_with(c.env).conflict, c.conflict);
}

// Two sessions of one user: the daemon of the other one owns the name on
// its own bus, and this session's bus is the one asked.
TEST(ProbeEnvironment, IbusDaemonIsTheOneOnThisSessionsBus) {
  testing::PrivateBus mine;
  testing::PrivateBus other;
  TempDir dir;
  process::Child daemon;
  {
    // The helper inherits the environment at the moment it starts, so this address decides on
    // which bus the fake daemon claims its name. The inner scope ends the override before the
    // probes below choose their own bus.
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", other.address().c_str());
    daemon = testing::start_helper("fake-ibus.py", {dir.path().string(), "0"});
  }
  GDBusConnection* other_bus = testing::connect_blocking(other.address());
  // Starting the helper does not mean it owns the name yet. Without this wait the positive check
  // further down would race with its start-up, and the negative one could pass for the wrong
  // reason.
  ASSERT_TRUE(testing::wait_for_name(other_bus, "org.freedesktop.IBus", std::chrono::seconds(10)));
  {
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", mine.address().c_str());
    EXPECT_FALSE(probe_environment().ibus_daemon_running);
    // rfind with position 0 can match only at the start, so a result of 0 means the warning begins
    // with this text. It is the front one because the daemon warning is added before the others.
    EXPECT_EQ(diagnosis_warnings(probe_environment()).front().rfind("ibus-daemon is not running", 0), 0u);
  }
  {
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", other.address().c_str());
    EXPECT_TRUE(probe_environment().ibus_daemon_running);
  }
  {
    // A bus that cannot be reached reads as "not running" and raises no error.
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    EXPECT_FALSE(probe_environment().ibus_daemon_running);
  }
  g_object_unref(other_bus);
}

// Builds a small imitation of /proc, with one folder per process holding a `comm` file. Ownership
// of the folder, not of the file, is what the scan compares with the uid.
TEST(ScanProcesses, CountsOnlyTheUsersOwnProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving entries to another user needs root";
  TempDir proc;
  auto add = [&](const std::string& pid, const std::string& comm, uid_t owner) {
    std::filesystem::create_directory(proc / pid);
    write_file(proc / pid / "comm", comm);
    // ASSERT_EQ returns from the enclosing function, here the lambda alone, which is why the
    // lambda has to return void. The test itself would go on after a failed chown.
    ASSERT_EQ(::chown((proc / pid).c_str(), owner, owner), 0);
  };
  const uid_t me = ::getuid();
  const uid_t other = me + 4242;
  add("100", "fcitx\n", other);  // another user's framework does not count
  add("101", "fcitx5\n", me);
  // The same command as 101 with extra spaces: after trimming, both are "fcitx5" and have to be
  // listed once.
  add("102", "  fcitx5 \n", me);
  add("103", "scim\n", me);
  add("104", "kime\n", other);
  add("self", "fcitx\n", me);  // not a process entry
  std::filesystem::create_directory(proc / "105");  // no comm file

  ProcessScan scan = scan_processes(proc.path(), me);
  // 100 and 104 drop out by owner, "self" by its name and 105 for want of a comm file. Of the
  // three left, two are equal, which leaves two names in sorted order.
  EXPECT_EQ(scan.other_frameworks, (std::vector<std::string>{"fcitx5", "scim"}));
  EXPECT_TRUE(scan_processes(proc / "missing", me).other_frameworks.empty());
}

TEST(DiagnosisWarnings, InOrderWithTheirTexts) {
  ImeEnvironment environment;
  environment.session = SessionKind::Wayland;
  environment.conflict = "GTK_IM_MODULE=fcitx";
  environment.other_frameworks = {"fcitx5", "scim"};
  auto warnings = diagnosis_warnings(environment);
  // One for the daemon, which is off by default, one for the conflict, one for each of the two
  // frameworks and one for Wayland without GNOME: 1 + 1 + 2 + 1 = 5.
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0],
            "ibus-daemon is not running: Quorvane cannot type. On GNOME it starts with the session; elsewhere run "
            "`ibus-daemon -drx` or select IBus in im-config.");
  EXPECT_EQ(warnings[1],
            "Another input method framework is configured (GTK_IM_MODULE=fcitx). Apps will talk to it instead of "
            "IBus, so Quorvane cannot type there. Switch to IBus (im-config -n ibus, or unset the variable).");
  EXPECT_EQ(warnings[2], "fcitx5 is running alongside IBus; apps using it will not receive Quorvane text.");
  EXPECT_EQ(warnings[3], "scim is running alongside IBus; apps using it will not receive Quorvane text.");
  EXPECT_EQ(warnings[4],
            "Wayland session on a non-GNOME compositor: IBus reaches Wayland-native apps only if the compositor "
            "bridges text-input to IBus (KDE needs the IBus Wayland virtual keyboard setting). Untested.");

  // Wayland alone is no reason to warn: with the daemon running and GNOME as the desktop, the list
  // is empty.
  environment = {};
  environment.ibus_daemon_running = true;
  environment.session = SessionKind::Wayland;
  environment.gnome = true;
  EXPECT_TRUE(diagnosis_warnings(environment).empty());
}

// The first part holds only on a machine that has no engine script in the fixed system places,
// since those are searched too.
TEST(EngineScript, SkipsPlacesThatAreNoRegularFileAndListsAllWhenNoneFits) {
  TempDir dir;
  ScopedEnv engine("QUORVANE_IME_ENGINE", dir.path().c_str());  // a directory
  ScopedEnv appdir("APPDIR", (dir / "app").c_str());
  auto places = engine_script_candidates();
  ASSERT_EQ(places.size(), 6u);
  EXPECT_EQ(places[0], dir.path());
  EXPECT_EQ(places[1], dir / "app" / "usr/share/quorvane/quorvane-ibus-engine.py");
  EXPECT_EQ(places[2].filename(), "quorvane-ibus-engine.py");
  // 18 is the length of "/../share/quorvane". Only the end of the folder is compared, because what
  // comes before it is not fixed by this test.
  EXPECT_EQ(places[2].parent_path().string().substr(places[2].parent_path().string().size() - 18),
            "/../share/quorvane");
  EXPECT_EQ(places[5], "/usr/local/share/quorvane/quorvane-ibus-engine.py");

  auto missing = find_engine_script();
  ASSERT_FALSE(missing.ok());
  std::string listed;
  for (const auto& place : places) listed += (listed.empty() ? "" : ", ") + place.string();
  EXPECT_EQ(missing.error().text(), "engine script not found (looked in: " + listed + ")");

  // The application folder's copy is found once it exists.
  std::filesystem::create_directories(dir / "app" / "usr/share/quorvane");
  // places[0] is still a directory and is passed over again, so the second place is the first that
  // fits.
  write_file(places[1], "# engine\n");
  auto found = find_engine_script();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), places[1]);
}

// A variable that is set but empty still takes the first slot. The fixed list has 15 names:
// python3 in /usr/bin, the 13 versions from 3.20 down to 3.8, and a bare python3 looked up on the
// PATH. That puts 3.8 at index 2 + 12 = 14.
TEST(PythonCandidates, ChosenInterpreterFirstThenTheFixedList) {
  ScopedEnv chosen("QUORVANE_PYTHON", "");
  auto names = python_candidates();
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names[0], "");
  EXPECT_EQ(names[1], "/usr/bin/python3");
  EXPECT_EQ(names[2], "/usr/bin/python3.20");
  EXPECT_EQ(names[14], "/usr/bin/python3.8");
  EXPECT_EQ(names[15], "python3");
  ScopedEnv unset("QUORVANE_PYTHON", nullptr);
  EXPECT_EQ(python_candidates().size(), 15u);
}

}  // namespace
}  // namespace ime::supervisor
