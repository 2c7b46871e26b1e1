// The settings properties and the event payload.
#include "app/analytics/analytics.h"

#include <gtest/gtest.h>

#include "app/voice/voice.h"
#include "tests/support/test-support.h"

namespace {

using nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Points the data and home folders at a temporary one, so that a voice fingerprint on the
// developer's machine cannot change the result. dir_ is declared first because both variables are
// set from its path.
class SettingsProperties : public testing::Test {
 protected:
  SettingsProperties() : data_("XDG_DATA_HOME", (dir_ / "data").c_str()), home_("HOME", dir_.path().c_str()) {}

  TempDir dir_;
  ScopedEnv data_;
  ScopedEnv home_;
};

TEST_F(SettingsProperties, DescribeTheDefaults) {
  // Comparing the whole text pins the names, the default values and the sorted order at once.
  EXPECT_EQ(analytics::settings_properties(settings::Settings{}).dump(),
            R"({"custom_microphone":false,"custom_shortcut":false,"history_keep":20,"launch_at_login":false,)"
            R"("mode":"toggle","model":"parakeet-tdt-0.6b-v2-int8","only_my_voice":false,)"
            R"("overlay_position":"top-center","pill_close":true,"word_fixes":1,"write_like_me":false})");
}

TEST_F(SettingsProperties, FollowTheirFields) {
  settings::Settings s;
  s.mode = settings::ShortcutMode::Hold;
  s.overlay_position = settings::OverlayPosition::BottomRight;
  s.history_keep = std::nullopt;
  s.input_device = "USB mic";
  s.launch_at_login = true;
  s.pill_close = false;
  s.write_like_me = true;
  // Three lines contain "=>": the first, the comment and the last. Comments count like rules,
  // while "=" and ">" on separate lines do not make an arrow.
  s.word_fixes = "a=>b\n# x => y is a comment\n\nno arrow here\n=\n>\nlast =>";
  json p = analytics::settings_properties(s);
  EXPECT_EQ(p["mode"], "hold");
  EXPECT_EQ(p["overlay_position"], "bottom-right");
  EXPECT_TRUE(p["history_keep"].is_null());
  EXPECT_EQ(p["custom_microphone"], true);
  EXPECT_EQ(p["launch_at_login"], true);
  EXPECT_EQ(p["pill_close"], false);
  EXPECT_EQ(p["write_like_me"], true);
  EXPECT_EQ(p["word_fixes"], 3);
  // An unlimited history is sent as null, so the member count stays at eleven.
  EXPECT_EQ(p.size(), 11u);
}

TEST_F(SettingsProperties, CustomShortcutIsAnyByteDifference) {
  // The comparison is exact: a different case or one trailing space already makes the shortcut
  // custom.
  for (auto [shortcut, custom] : std::initializer_list<std::pair<const char*, bool>>{
           {"Ctrl+Alt+Space", false}, {"ctrl+alt+space", true}, {"Ctrl+Alt+Space ", true}, {"Super+D", true}}) {
    settings::Settings s;
    s.shortcut = shortcut;
    EXPECT_EQ(analytics::settings_properties(s)["custom_shortcut"], custom) << shortcut;
  }
}

TEST_F(SettingsProperties, OnlyMyVoiceNeedsTheFingerprintFile) {
  settings::Settings s;
  s.only_my_voice = true;
  EXPECT_EQ(analytics::settings_properties(s)["only_my_voice"], false);
  // This also creates the parent folders. They stay after the remove below, ready for the file
  // that write_file puts there.
  std::filesystem::create_directories(voice::fingerprint_path());
  EXPECT_EQ(analytics::settings_properties(s)["only_my_voice"], false) << "a folder is not the file";
  std::filesystem::remove(voice::fingerprint_path());
  testing_support::write_file(voice::fingerprint_path(), "{}");
  EXPECT_EQ(analytics::settings_properties(s)["only_my_voice"], true);
  s.only_my_voice = false;
  EXPECT_EQ(analytics::settings_properties(s)["only_my_voice"], false);
}

TEST(Payload, HasFourMembersAndTheCommonPropertiesUnderTheEventsOwn) {
  // The event's own "os" replaces the common "linux", which shows that own properties win.
  json payload = analytics::build_payload("id-1", "model_selected", {{"model", "m"}, {"os", "mine"}, {"a", 1}});
  // Only the length of the key is checked. It is then erased so that the exact text below does not
  // depend on the build's key.
  EXPECT_EQ(payload["api_key"].get<std::string>().size(), 48u);
  payload.erase("api_key");
  EXPECT_EQ(payload.dump(), R"({"distinct_id":"id-1","event":"model_selected","properties":{"$lib":"quorvane",)"
                            R"("$process_person_profile":false,"a":1,"app_version":"0.1.9","model":"m","os":"mine"}})");

  // Null, text and an array are not objects, so each leaves just the four common properties.
  for (const json& odd : {json(), json("text"), json::array({1, 2})}) {
    EXPECT_EQ(analytics::build_payload("id", "e", odd)["properties"],
              (json{{"$lib", "quorvane"}, {"app_version", "0.1.9"}, {"os", "linux"}, {"$process_person_profile", false}}))
        << odd.dump();
  }
}

}  // namespace
