/*
 * Checks the parts of the tray that need no desktop: the status and toggle texts, the frame chosen
 * for a level, the embedded pictures and the shortcut shown in the menu. The functions are called
 * directly with plain values or a bare AppState, without a main loop. The last test also fixes a
 * locking rule between the settings and the shortcut status.
 */
#include "app/lib/tray.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/lib/actions.h"
#include "tests/support/test-support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;

TEST(TrayTest, StatusAndToggleTexts) {
  // Not listening wins over the other arguments: the time is ignored even though it is switched
  // on.
  EXPECT_EQ(lib::tray_status_text(false, true, 65), "Quorvane: Ready");
  EXPECT_EQ(lib::tray_status_text(true, false, 65), "Quorvane: Listening");
  EXPECT_EQ(lib::tray_status_text(true, true, 0), "Quorvane: Listening, 0:00");
  EXPECT_EQ(lib::tray_status_text(true, true, 65), "Quorvane: Listening, 1:05");
  // Minutes are not wrapped into hours.
  EXPECT_EQ(lib::tray_status_text(true, true, 3725), "Quorvane: Listening, 62:05");

  EXPECT_EQ(lib::tray_toggle_text(false, "Ctrl+Alt+Space"), "Start dictation  (Ctrl+Alt+Space)");
  EXPECT_EQ(lib::tray_toggle_text(true, "Ctrl+Alt+Space"), "Stop dictation  (Ctrl+Alt+Space)");
  EXPECT_EQ(lib::tray_toggle_text(false, ""), "Start dictation");
}

TEST(TrayTest, FramesByLevel) {
  // The cases sit on the borders: 0.12, 0.35 and 0.6 each belong to the higher frame, so 0.119
  // still gives 0 and 0.12 gives 1.
  struct Case {
    float level;
    int frame;
  } cases[] = {{0.0f, 0}, {0.1f, 0}, {0.119f, 0}, {0.12f, 1}, {0.3f, 1}, {0.35f, 2},
               {0.5f, 2}, {0.6f, 3}, {0.9f, 3},   {1.0f, 3}};
  for (const Case& c : cases) EXPECT_EQ(lib::tray_frame(c.level), c.frame) << c.level;
}

// The colour of the first opaque pixel.
std::array<int, 3> glyph_colour(const shell::Image& image) {
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    // Only full opacity counts, which skips the blended pixels at the edges. If there is none, the
    // -1 values returned below match no expected colour and the test fails.
    if (image.rgba[i + 3] == 255) return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]};
  }
  return {-1, -1, -1};
}

TEST(TrayTest, IconSetsFollowTheTheme) {
  const std::array<int, 3> white{255, 255, 255};
  const std::array<int, 3> dark{0x15, 0x1D, 0x1B};
  // Only the exact text "light" selects the dark glyph. Unset, empty, "Light" and "dark" all give
  // white.
  struct Case {
    const char* theme;
    std::array<int, 3> colour;
  } cases[] = {{nullptr, white}, {"light", dark}, {"Light", white}, {"dark", white}, {"", white}};
  for (const Case& c : cases) {
    ScopedEnv theme("QUORVANE_TRAY_THEME", c.theme);
    // Here -1 stands for the idle picture, and 0 to 3 are the listening frames.
    for (int frame = -1; frame < 4; ++frame) {
      shell::Image image = frame < 0 ? lib::tray_icon(lib::TrayIconKind::Idle, 0)
                                     : lib::tray_icon(lib::TrayIconKind::Listening, frame);
      EXPECT_EQ(image.width, 44);
      EXPECT_EQ(image.height, 44);
      EXPECT_EQ(image.rgba[3], 0) << "the corners are transparent";
      EXPECT_EQ(glyph_colour(image), c.colour) << (c.theme ? c.theme : "(unset)") << " frame " << frame;
    }
  }
  // Ten different pictures.
  std::set<std::vector<unsigned char>> pictures;
  // "white" is no special value; it selects the white set like the other texts that are not
  // "light". Two sets of five pictures make ten, and the set would merge equal ones.
  for (const char* theme : {"light", "white"}) {
    ScopedEnv set("QUORVANE_TRAY_THEME", theme);
    pictures.insert(lib::tray_icon(lib::TrayIconKind::Idle, 0).rgba);
    for (int frame = 0; frame < 4; ++frame) pictures.insert(lib::tray_icon(lib::TrayIconKind::Listening, frame).rgba);
  }
  EXPECT_EQ(pictures.size(), 10u);
}

TEST(TrayTest, ShortcutLabelPrefersTheTriggerThenTheGnomeBinding) {
  lib::AppState state;
  state.settings.shortcut = "Ctrl+Alt+D";
  EXPECT_EQ(lib::tray_shortcut_label(state), "Ctrl+Alt+D");
  state.shortcut.gnome_binding = "<Control><Alt>g";
  EXPECT_EQ(lib::tray_shortcut_label(state), "<Control><Alt>g");
  // The trigger is stored but not yet registered, so the GNOME binding still wins.
  state.shortcut.trigger = "Ctrl+Alt+Space";
  EXPECT_EQ(lib::tray_shortcut_label(state), "<Control><Alt>g") << "a trigger counts once registered";
  state.shortcut.registered = true;
  EXPECT_EQ(lib::tray_shortcut_label(state), "Ctrl+Alt+Space");
}

TEST(TrayTest, ShortcutLabelWaitsForTheSettingsWithoutHoldingTheShortcutStatus) {
  lib::AppState state;
  state.settings.shortcut = "Ctrl+Alt+D";
  std::unique_lock settings_lock(state.settings_mutex);
  auto label = std::async(std::launch::async, [&] { return lib::tray_shortcut_label(state); });
  // The timeout shows that the other thread is now blocked on the settings lock, which is the
  // moment to probe the second lock.
  ASSERT_EQ(label.wait_for(100ms), std::future_status::timeout) << "it needs the setting";
  // The other order (settings, then shortcut status) must get through.
  std::unique_lock shortcut_lock(state.shortcut_mutex, std::try_to_lock);
  // Not an ASSERT: leaving here would destroy the future while the settings are still locked, and
  // its destructor would wait forever for the blocked thread.
  EXPECT_TRUE(shortcut_lock.owns_lock()) << "the label holds the shortcut status while it waits: a deadlock";
  // The label needs the shortcut status as well, so both locks must be free before get() below.
  if (shortcut_lock.owns_lock()) shortcut_lock.unlock();
  settings_lock.unlock();
  EXPECT_EQ(label.get(), "Ctrl+Alt+D");
}

}  // namespace
