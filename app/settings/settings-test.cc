/*
 * Pins down what the settings store writes, accepts, refuses and logs, down to exact bytes and
 * message texts. The file tests go through SettingsFile, which points XDG_CONFIG_HOME into a
 * temporary directory, so saving and loading work on real files there; the JSON tests hand strings
 * straight to the readers. Where log records are counted, the capture is made before the load and
 * the count covers that load alone. A new key, another key order or a changed default has to be
 * carried into both the indented and the compact expected text.
 */
#include "app/settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/strict-json.h"
#include "tests/support/log-capture.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using settings::Settings;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The whole file a save of the defaults must produce: key order, two-space indent and the final
// line feed all count. The test of refused files compares against it too, after a save has
// replaced them.
const char kDefaultsFile[] =
    "{\n"
    "  \"shortcut\": \"Ctrl+Alt+Space\",\n"
    "  \"mode\": \"toggle\",\n"
    "  \"model_id\": \"parakeet-tdt-0.6b-v2-int8\",\n"
    "  \"word_fixes\": \"cloud code => Claude Code\",\n"
    "  \"input_device\": \"\",\n"
    "  \"launch_at_login\": false,\n"
    "  \"overlay_position\": \"top-center\",\n"
    "  \"onboarding_done\": false,\n"
    "  \"history_keep\": 20,\n"
    "  \"only_my_voice\": false,\n"
    "  \"usage_stats\": false,\n"
    "  \"install_id\": \"\",\n"
    "  \"mcp_enabled\": false,\n"
    "  \"pill_close\": true,\n"
    "  \"write_like_me\": false,\n"
    "  \"write_like_me_keys\": \"Ctrl+Shift+Space\",\n"
    "  \"write_like_me_style\": \"\"\n"
    "}\n";

// Members are built in order: the variable needs home, and the paths repeat the place config_dir()
// derives from it. The directory itself is not created here, so a test that plants a file has to
// make it first or rely on write_file.
class SettingsFile : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").c_str()};
  fs::path dir = home.path() / "config" / "quorvane";
  fs::path file = dir / "settings.json";
  fs::path bak = dir / "settings.json.bak";
};

TEST_F(SettingsFile, DefaultsFileIsByteExact) {
  // sizeof counts the closing NUL, hence the minus one. The fixed length makes an accidental edit
  // of the expected text fail here, apart from any change in the writer.
  ASSERT_EQ(sizeof kDefaultsFile - 1, 494u);
  ASSERT_TRUE(settings::save_settings(settings::default_settings()).ok());
  EXPECT_EQ(read_file(file), kDefaultsFile);
  EXPECT_EQ(settings::load_settings(), settings::default_settings());
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

TEST_F(SettingsFile, ModesArePrivate) {
  fs::create_directories(dir);
  // The directory exists already and is too open: saving has to tighten it to 0700, not merely
  // create new ones that way.
  chmod(dir.c_str(), 0755);
  // A temporary file left behind with a wide mode must not widen the result.
  write_file(dir / "settings.json.tmp", "junk");
  chmod((dir / "settings.json.tmp").c_str(), 0644);
  ASSERT_TRUE(settings::save_settings(settings::default_settings()).ok());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsFile, RoundTripsEveryField) {
  Settings s;
  s.shortcut = "Super+KeyD";
  s.mode = settings::ShortcutMode::Hold;
  s.model_id = "parakeet-tdt-0.6b-v3-int8";
  s.word_fixes = "a => b\n\"quoted\" => \\back\\\ttab\x01";
  s.input_device = "USB Mikrofon \xC3\xA4";
  s.launch_at_login = true;
  s.overlay_position = settings::OverlayPosition::BottomRight;
  s.onboarding_done = true;
  // No limit is written as an explicit null. Leaving the key out would not survive the trip, since
  // a missing key reads back as the default of 20.
  s.history_keep = std::nullopt;
  s.only_my_voice = true;
  s.usage_stats = true;
  // Survives loading only because usage_stats is on above; with it off, load_settings empties the
  // id. Its form is not checked.
  s.install_id = "not-a-uuid-but-kept";
  s.mcp_enabled = true;
  s.pill_close = false;
  s.write_like_me = true;
  s.write_like_me_keys = "Ctrl+Alt+W";
  s.write_like_me_style = "short, friendly \xF0\x9F\x98\x80";
  ASSERT_TRUE(settings::save_settings(s).ok());
  EXPECT_EQ(settings::load_settings(), s);
  std::string text = read_file(file);
  EXPECT_THAT(text, testing::HasSubstr("  \"history_keep\": null,\n"));
  EXPECT_THAT(text, testing::HasSubstr(R"("a => b\n\"quoted\" => \\back\\\ttab\u0001")"));

  // The compact form goes through the same reader as the file, so both forms have to carry the
  // same values.
  auto compact = settings::settings_from_json_text(settings::to_compact_json(s));
  ASSERT_TRUE(compact.ok()) << compact.error();
  EXPECT_EQ(*compact, s);
}

TEST(SettingsJson, CompactFormHasNoWhitespace) {
  EXPECT_EQ(settings::to_compact_json(settings::default_settings()),
            R"({"shortcut":"Ctrl+Alt+Space","mode":"toggle","model_id":"parakeet-tdt-0.6b-v2-int8",)"
            R"("word_fixes":"cloud code => Claude Code","input_device":"","launch_at_login":false,)"
            R"("overlay_position":"top-center","onboarding_done":false,"history_keep":20,"only_my_voice":false,)"
            R"("usage_stats":false,"install_id":"","mcp_enabled":false,"pill_close":true,"write_like_me":false,)"
            R"("write_like_me_keys":"Ctrl+Shift+Space","write_like_me_style":""})");
}

// Missing keys take their defaults, unknown keys are skipped whatever their value, and key order
// and surrounding whitespace do not matter.
TEST(SettingsJson, AcceptedRecords) {
  Settings no_limit;
  no_limit.history_keep = std::nullopt;
  Settings hold;
  hold.mode = settings::ShortcutMode::Hold;
  Settings big_keep;
  // The largest 64-bit value. A double cannot hold it exactly, so the number has to be read as an
  // integer; one more is refused in RefusedRecords as a floating point value.
  big_keep.history_keep = 18446744073709551615ull;
  Settings zero_keep;
  zero_keep.history_keep = 0;
  Settings reordered;
  reordered.pill_close = false;
  reordered.shortcut = "F9";
  struct Case {
    const char* text;
    Settings expected;
  };
  const Case cases[] = {
      {"{}", Settings{}},
      {" \t\r\n{}\n\n", Settings{}},
      {R"({"history_keep": null})", no_limit},
      {R"({"mode": "hold", "extra": [1, {"x": null}], "also": 2.5e3})", hold},
      {R"({"history_keep": 18446744073709551615})", big_keep},
      {R"({"history_keep": 0})", zero_keep},
      {R"({"pill_close": false, "shortcut": "F9"})", reordered},
      // An unknown key may repeat: only known keys count as duplicates.
      {R"({"x": 1, "x": 2})", Settings{}},
  };
  for (const Case& c : cases) {
    auto read = settings::settings_from_json_text(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(SettingsJson, RefusedRecords) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"mode": "Hold"})", "unknown variant `Hold`, expected `toggle` or `hold` at line 1 column 15"},
      {R"({"overlay_position": "middle"})",
       "unknown variant `middle`, expected one of `top-center`, `bottom-center`, `top-right`, `bottom-right` at "
       "line 1 column 29"},
      {R"({"history_keep": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"history_keep": 2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 20"},
      {R"({"history_keep": 2e1})", "invalid type: floating point `20.0`, expected u64 at line 1 column 20"},
      {R"({"history_keep": 20.0})", "invalid type: floating point `20.0`, expected u64 at line 1 column 21"},
      {R"({"history_keep": "20"})", "invalid type: string \"20\", expected u64 at line 1 column 21"},
      {R"({"history_keep": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 37"},
      {R"({"shortcut": null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"mode": null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"launch_at_login": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 21"},
      {R"({"pill_close": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 21"},
      {R"({"mode": {"hold": null}})", "invalid type: map, expected a string at line 1 column 23"},
      {"{\n  \"mode\": \"hold\",\n  \"mode\": \"toggle\"\n}", "duplicate field `mode` at line 3 column 8"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[]", "invalid type: sequence, expected struct Settings at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto read = settings::settings_from_json_text(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

// A value already parsed has lost its place in the text, so the same refusal comes without the
// line and column ending.
TEST(SettingsJson, RecordFromValueHasNoPosition) {
  auto v = strict_json::parse(R"({"mode": "Hold"})");
  ASSERT_TRUE(v.ok());
  auto read = settings::settings_from_value(*v);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "unknown variant `Hold`, expected `toggle` or `hold`");
}

TEST_F(SettingsFile, MissingFileGivesDefaultsSilently) {
  LogCapture log;
  EXPECT_EQ(settings::load_settings(), settings::default_settings());
  EXPECT_TRUE(log.records().empty());
  // Loading must not create the directory either; that is left to saving.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SettingsFile, AFolderInPlaceOfTheFileGivesDefaultsWithAWarning) {
  fs::create_directories(file);
  LogCapture log;
  EXPECT_EQ(settings::load_settings(), settings::default_settings());
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, core::log::Level::Warn);
  EXPECT_EQ(log.records()[0].message,
            "settings: cannot read " + file.string() + " (Is a directory); using defaults");
  EXPECT_TRUE(fs::is_directory(file)) << "the folder is the user's: left alone";
}

TEST_F(SettingsFile, ALinkOrAnotherUsersFileIsNotReadAndSaidSo) {
  const fs::path planted = home.path() / "planted.json";
  write_file(planted, R"({"word_fixes": "hello => PLANTED"})");
  // Kept to show at the end of each case that the save did not write through the link.
  const std::string planted_bytes = read_file(planted);
  struct Case {
    const char* name;
    bool needs_root;  // to give a file to another user
    std::function<void()> plant;
    std::string why;
  } cases[] = {
      {"a link", false, [&] { fs::create_symlink(planted, file); }, "it is a symbolic link"},
      {"another user's file", true,
       [&] {
         fs::copy_file(planted, file);
         ASSERT_EQ(::chown(file.c_str(), 4253, 4253), 0);
       },
       "it belongs to another user (uid 4253)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a file away, so for other users this case is skipped and the link case
    // still runs.
    if (c.needs_root && ::getuid() != 0) continue;
    fs::create_directories(dir);
    c.plant();
    LogCapture log;
    EXPECT_EQ(settings::load_settings(), settings::default_settings());
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, core::log::Level::Warn);
    EXPECT_EQ(log.records()[0].message, "settings: refused " + file.string() + ": " + c.why + "; using defaults");
    // A save puts the user's own file in its place; what it pointed at stays.
    ASSERT_TRUE(settings::save_settings(settings::default_settings()).ok());
    // The save renames a finished temporary file onto the path, which replaces the link itself and
    // not the file it leads to.
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_file(file), kDefaultsFile);
    EXPECT_EQ(read_file(planted), planted_bytes);
    // Clears the directory, so the next case can plant its own file under the same name.
    fs::remove_all(dir);
  }
}

TEST_F(SettingsFile, DamagedFileIsSetAsideWithAWarning) {
  const std::string damaged[] = {
      R"({"mode": "Hold"})",
      R"({"history_keep": -1})",
      R"({"shortcut": "a", "shortcut": "b"})",
      R"({} x)",
      "{\"input_device\": \"Mikro\xfc\"}",  // Latin-1, not UTF-8
      "\xff\xfe{\x00}\x00",
  };
  fs::create_directories(dir);
  // Takes the plain .bak name, so the first damaged file has to go to .bak.1: numbering continues
  // past existing backups and overwrites none.
  write_file(bak, "older backup");
  // Each damaged file gets a backup of its own, named in the warning; the
  // newest five stay.
  std::vector<fs::path> kept;
  for (const std::string& text : damaged) {
    LogCapture log;
    write_file(file, text);
    EXPECT_EQ(settings::load_settings(), settings::default_settings()) << text;
    EXPECT_FALSE(fs::exists(file)) << text;
    const fs::path backup = bak.string() + "." + std::to_string(kept.size() + 1);
    EXPECT_EQ(read_file(backup), text);
    kept.push_back(backup);
    ASSERT_EQ(log.records().size(), 1u) << text;
    EXPECT_EQ(log.records()[0].level, core::log::Level::Warn);
    EXPECT_EQ(log.records()[0].target, "quorvane_lib::settings");
    EXPECT_THAT(log.records()[0].message, testing::StartsWith("settings: " + file.string() + " is invalid ("));
    // Only the start and the end are compared; the reason between the brackets differs for each
    // kind of damage.
    EXPECT_THAT(log.records()[0].message, testing::EndsWith("); using defaults; the file is kept as " + backup.string()));
  }
  // The older backup and six damaged files make seven, and five stay: .bak was dropped at the
  // sixth, .bak.1 at the seventh, leaving .bak.2 to .bak.6. That is why the loop starts at 1.
  EXPECT_FALSE(fs::exists(bak));
  EXPECT_FALSE(fs::exists(kept[0]));
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(read_file(kept[i]), damaged[i]);
}

TEST_F(SettingsFile, InstallIdFollowsUsageStats) {
  write_file(file, R"({"usage_stats": true})");
  Settings on = settings::load_settings();
  // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a
  // or b.
  EXPECT_THAT(on.install_id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // Loading makes up an id but does not store it; it lasts only once the settings are saved.
  EXPECT_NE(settings::load_settings().install_id, on.install_id);  // fresh each time it is missing

  // With statistics off, an id still in the file is dropped on loading.
  write_file(file, R"({"usage_stats": false, "install_id": "abc"})");
  EXPECT_EQ(settings::load_settings().install_id, "");

  write_file(file, R"({"usage_stats": true, "install_id": "kept as it is"})");
  EXPECT_EQ(settings::load_settings().install_id, "kept as it is");
}

// The second shortcut counts only when its feature is on, its keys are not blank after trimming,
// and they differ from the main shortcut. Trimming takes Unicode spaces too, such as the
// ideographic space in the second case. Case is ignored for key combinations, so ctrl+alt+space
// clashes with Ctrl+Alt+Space, but RightCmd has to match exactly: rightcmd is taken as an ordinary
// shortcut and does not block the second one.
TEST(Settings, WriteLikeMeShortcut) {
  struct Case {
    bool on;
    const char* shortcut;
    const char* keys;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {false, "Ctrl+Alt+Space", "Ctrl+Shift+Space", std::nullopt},
      {true, "Ctrl+Alt+Space", " \tCtrl+Shift+Space \xE3\x80\x80", "Ctrl+Shift+Space"},
      {true, "Ctrl+Alt+Space", "  ctrl+alt+space  ", std::nullopt},
      {true, "RightCmd", "Ctrl+Shift+Space", std::nullopt},
      {true, "rightcmd", "Ctrl+Shift+Space", "Ctrl+Shift+Space"},
      {true, "Ctrl+Alt+Space", "   ", std::nullopt},
      // The shortcut itself is not trimmed.
      {true, " Ctrl+Alt+Space", "Ctrl+Alt+Space", "Ctrl+Alt+Space"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.write_like_me = c.on;
    s.shortcut = c.shortcut;
    s.write_like_me_keys = c.keys;
    EXPECT_EQ(settings::write_like_me_shortcut(s), c.expected) << c.shortcut << " / " << c.keys;
  }
}

// Requests may name a variant as a string or as a map with one key, {"toggle": null}. The settings
// file is stricter and refuses the map, as RefusedRecords shows.
TEST(Settings, EnumReadersForRequests) {
  auto read_mode = [](const char* json) {
    auto v = strict_json::parse(json);
    // EXPECT and not ASSERT: a fatal GoogleTest assertion returns without a value, which a lambda
    // returning a string does not allow.
    EXPECT_TRUE(v.ok()) << json;
    auto r = settings::deserialize_shortcut_mode(*v);
    return r.ok() ? std::string(settings::to_string(*r)) : "error: " + r.error();
  };
  EXPECT_EQ(read_mode(R"("hold")"), "hold");
  EXPECT_EQ(read_mode(R"({"toggle": null})"), "toggle");
  EXPECT_EQ(read_mode(R"("Hold")"), "error: unknown variant `Hold`, expected `toggle` or `hold`");
  EXPECT_EQ(read_mode("5"), "error: invalid type: integer `5`, expected string or map");
  EXPECT_EQ(read_mode("true"), "error: invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(read_mode("[]"), "error: invalid type: sequence, expected string or map");
  EXPECT_EQ(read_mode("{}"), "error: invalid value: map, expected map with a single key");
  EXPECT_EQ(read_mode(R"({"hold": null, "toggle": null})"), "error: invalid value: map, expected map with a single key");

  auto v = strict_json::parse(R"("bottom-right")");
  auto position = settings::deserialize_overlay_position(*v);
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(settings::overlay_position_value(*position).dump(), R"("bottom-right")");
  auto bad = strict_json::parse(R"("Top-Center")");
  EXPECT_EQ(settings::deserialize_overlay_position(*bad).error(),
            "unknown variant `Top-Center`, expected one of `top-center`, `bottom-center`, `top-right`, `bottom-right`");
}

// The XDG base directory rules ignore a relative path and treat an empty variable as unset, so
// both fall back to .config under HOME.
TEST(Settings, ConfigDirFollowsXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf/quorvane"},
      {"relative/conf", "/home/u", "/home/u/.config/quorvane"},
      {"", "/home/u", "/home/u/.config/quorvane"},
      {nullptr, "/home/u", "/home/u/.config/quorvane"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(settings::config_dir(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST_F(SettingsFile, SaveErrorsNameTheStep) {
  // The configuration "directory" is a file: it cannot be created.
  write_file(home.path() / "config", "not a directory");
  auto saved = settings::save_settings(settings::default_settings());
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error(), testing::StartsWith("create " + dir.string() + ": "));
  // Frees the name, so the next save gets past creating the directory and fails at the rename.
  fs::remove(home.path() / "config");

  // The target is a directory: the rename fails, the temporary file stays.
  fs::create_directories(file);
  saved = settings::save_settings(settings::default_settings());
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error(), testing::StartsWith("rename to " + file.string() + ": "));
  fs::remove(file);
  // The temporary file left by the failed rename must not stop a later save.
  ASSERT_TRUE(settings::save_settings(settings::default_settings()).ok());
}

// Four threads save a and four save b, 20 times each. The texts are long, so writers sharing one
// temporary file without taking turns would mix their bytes, or rename the file away from under
// each other and fail.
TEST_F(SettingsFile, ConcurrentSavesNeverMixFiles) {
  Settings a;
  a.word_fixes = std::string(200000, 'a');
  Settings b;
  b.word_fixes = std::string(200000, 'b');
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!settings::save_settings(t % 2 ? a : b).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Settings loaded = settings::load_settings();
  // A mixed file that no longer parses would load as the defaults, equal to neither, and be set
  // aside; the missing backup confirms that did not happen.
  EXPECT_TRUE(loaded == a || loaded == b);
  EXPECT_FALSE(fs::exists(bak));
}

}  // namespace
