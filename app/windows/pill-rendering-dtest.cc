// The pill's picture with its web view painting without GL, as the program
// builds it, against the same page at the same level ring drawn through GL:
// the same but for anti-aliasing. The pictures stay in
// build/ui-screenshots to be looked at.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/context/context.h"
#include "app/controller/status.h"
#include "app/lib/window-pictures-test-support.h"
#include "app/shell/shell.h"
#include "app/windows/windows.h"
#include "app/windows/capture-test-support.h"
#include "tests/support/desktop-session.h"
#include "tests/support/main-loop.h"

namespace {

using namespace std::chrono_literals;
using namespace lib::testing;

// Pixels of which some colour channel differs by more than a tenth.
int differing_pixels(const shell::Image& a, const shell::Image& b) {
  int differing = 0;
  for (std::size_t i = 0; i + 3 < a.rgba.size() && i + 3 < b.rgba.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(a.rgba[i + c] - b.rgba[i + c]) > 25) {
        ++differing;
        break;
      }
    }
  }
  return differing;
}

// The web view's own picture of the pill, as the control socket takes it,
// once two in a row agree: the ring's transitions have ended. Saved as
// `name`.png.
shell::Image settled_picture(const std::string& name) {
  shell::Image last;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto capture = windows::testing::capture_on_worker("overlay").first;
    if (!capture.ok() || !capture.value().png) continue;
    const std::string& png = *capture.value().png;
    auto image = shell::decode_png(reinterpret_cast<const unsigned char*>(png.data()), png.size());
    if (!image.ok()) continue;
    bool settled = changed_share(image.value(), last) == 0.0;
    last = std::move(image.value());
    if (settled) {
      testing_support::write_file(screenshots() / (name + ".png"), png);
      break;
    }
  }
  return last;
}

WebKitSettings* overlay_settings() {
  return webkit_web_view_get_settings(shell::Shell::instance()->web_view("overlay"));
}

void set_policy(WebKitHardwareAccelerationPolicy policy) {
  webkit_settings_set_hardware_acceleration_policy(overlay_settings(), policy);
}

TEST(PillRenderingDesktopTest, PaintedWithoutGlThePillLooksAsComposited) {
  testing_support::shared_desktop();
  shell::Config config = lib::shell_config(lib::build_context(assets::AssetProvider()));
  // Levels sent at once: a picture counts once two in a row agree, which two
  // taken while the shell still gathers the ring's levels would.
  config.gathered_events.clear();
  shell::Shell shell(config);
  ASSERT_TRUE(shell.open_display().ok());

  // Words with a steady caret and the level bars: nothing on the pill moves
  // once the ring's transitions have ended.
  status::Status listening;
  listening.phase = status::Phase::Listening;
  listening.session_active = true;
  listening.target_client = "gtk3-im:gedit";
  const status::Transcript words{"hello world", "one two"};
  bool placed = false;
  shell.set_command_handler([&](shell::Invocation call, shell::Reply reply) {
    if (call.command == "get_status") {
      reply(status::status_to_value(listening));
    } else if (call.command == "get_transcript") {
      reply(nlohmann::ordered_json::parse(status::serialize_transcript(words)));
    } else {
      // As the program does: the window shows nothing of itself before.
      if (call.command == "overlay_hit_area") {
        const auto& area = call.args;
        windows::set_overlay_input_shape(lib::App{}, area["x"].get<double>(), area["y"].get<double>(),
                                         area["width"].get<double>(), area["height"].get<double>());
        placed = true;
      }
      reply(nlohmann::ordered_json(nullptr));
    }
    return true;
  });
  auto overlay = windows::create_overlay(lib::App{});
  ASSERT_TRUE(overlay.ok()) << overlay.error();
  // The overlay's own policy, which the painted pictures are drawn under.
  const WebKitHardwareAccelerationPolicy built = webkit_settings_get_hardware_acceleration_policy(overlay_settings());
  ASSERT_EQ(built, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << "the overlay composites through GL";
  windows::show_overlay(lib::App{});
  ASSERT_TRUE(testing_support::pump_until([&] { return placed; }, 60s)) << "the pill never drew";

  const std::array<std::array<double, 7>, 3> rings = {{
      {0, 0, 0, 0, 0, 0, 0},
      {0.1, 0.3, 0.5, 0.7, 0.9, 1.0, 0.6},
      {1, 1, 1, 1, 1, 1, 1},
  }};
  // The ring is stirred first under each policy, so that the picture taken
  // is one drawn after the policy changed.
  auto picture = [&](WebKitHardwareAccelerationPolicy policy, const std::array<double, 7>& ring,
                     const std::string& name) {
    set_policy(policy);
    for (int i = 0; i < 7; ++i) shell.emit("quorvane://level", {{"level", 0.5}});
    settled_picture("pill-ring-stirred");
    for (double level : ring) shell.emit("quorvane://level", {{"level", level}});
    return settled_picture(name);
  };
  std::vector<shell::Image> painted_rings;
  for (std::size_t r = 0; r < rings.size(); ++r) {
    const std::string name = "pill-ring-" + std::to_string(r);
    shell::Image painted = picture(built, rings[r], name + "-no-gl");
    shell::Image composited = picture(WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS, rings[r], name + "-gl");

    ASSERT_EQ(painted.width, 480) << name;
    ASSERT_EQ(painted.height, 100) << name;
    ASSERT_EQ(composited.width, painted.width) << name;
    ASSERT_EQ(composited.height, painted.height) << name;
    EXPECT_TRUE(testing_support::not_blank(painted.rgba, painted.width, painted.height, 0.05)) << name;
    // Anti-aliased edges of the pill, the bars and the glyphs: about one
    // pixel in a hundred.
    int differing = differing_pixels(painted, composited);
    EXPECT_LE(differing, painted.width * painted.height / 50) << name;
    std::printf("%s: %d of %d pixels differ by more than 10%%\n", name.c_str(), differing,
                painted.width * painted.height);
    painted_rings.push_back(std::move(painted));
  }
  // Each ring is drawn: the bars at rest and at full height differ.
  EXPECT_GT(differing_pixels(painted_rings.front(), painted_rings.back()), 100);
}

}  // namespace
