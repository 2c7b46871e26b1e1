// The front end's control sampler in the real WebKitGTK through our shell,
// served with the real policy: proves the script, the style sheet and the
// fonts load, and leaves a picture of the web view to look at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/context/assets-test-support.h"
#include "app/shell/shell.h"
#include "app/shell/tray.h"
#include "app/windows/capture-test-support.h"
#include "tests/support/desktop-session.h"
#include "tests/support/image-check.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src 'none'";

std::optional<std::string> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream body;
  body << in.rdbuf();
  return body.str();
}

fs::path harness_dir() {
  fs::path ui = testing_support::source_dir() / "ui";
  fs::path built = ui / ".harness-dist";
  if (!fs::exists(built / "index.html")) {
    if (!fs::exists(ui / "node_modules/vite/bin/vite.js")) testing_support::skip("ui packages not installed (make test installs them)");
    // vite.js run by the configured node: the .bin script would ask PATH for one.
    std::string command = "cd '" + ui.string() + "' && '" + testing_support::node_program().string() +
                          "' node_modules/vite/bin/vite.js build --mode harness --logLevel warn";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "building the harness page failed";
  }
  return built;
}

TEST(ShellUiDesktopTest, SamplerRendersWithFontsAndStyles) {
  fs::path root = harness_dir();
  ASSERT_TRUE(fs::exists(root / "index.html"));
  std::vector<std::string> hashes;
  for (const auto& entry : fs::directory_iterator(root / "assets")) {
    if (entry.path().extension() == ".js") hashes.push_back(assets::testing::sha256_source(*read(entry.path())));
  }
  ASSERT_FALSE(hashes.empty());

  testing_support::shared_desktop();
  shell::Config config;
  config.app_id = "com.quorvane.uitest";
  config.version = "0.1.9";
  config.content_security_policy = kPolicy;
  config.asset = [&](std::string_view path) { return read(root / std::string(path.substr(1))); };
  config.script_hashes = [&](std::string_view) { return hashes; };
  config.allow_shell_command = [](std::string_view, std::string_view) { return true; };
  shell::Shell shell(config);

  std::optional<json> report;
  ASSERT_TRUE(shell.open_display().ok());
  shell.set_command_handler([&](shell::Invocation call, shell::Reply reply) {
    if (call.command != "report") return false;
    report = call.args;
    reply(nlohmann::ordered_json(nullptr));
    return true;
  });

  shell::WindowOptions options;
  options.label = "settings";
  options.title = "sampler";
  options.path = "index.html?view=sampler";
  options.width = 720;
  options.height = 800;
  // A user script is not bound by the page's policy: it reports what loaded.
  options.init_script = R"JS(
    window.addEventListener('load', () => setTimeout(() => document.fonts.ready.then(() => {
      const faces = [];
      document.fonts.forEach(f => faces.push(f.family.replace(/"/g, '') + ' ' + f.status));
      const body = getComputedStyle(document.body);
      window.webkit.messageHandlers.quorvane.postMessage({cmd: 'report', args: {
        faces, font: body.fontFamily, background: body.backgroundColor,
        controls: document.querySelectorAll('.vx-row').length}});
    }), 500));
  )JS";
  ASSERT_TRUE(shell.open_window(options).ok());

  ASSERT_TRUE(testing_support::pump_until([&] { return report.has_value(); })) << "the page never reported";
  EXPECT_GT((*report)["controls"].get<int>(), 0) << "the script did not render the sampler";
  EXPECT_NE((*report)["font"].get<std::string>().find("Atkinson Hyperlegible Next"), std::string::npos);
  int loaded = 0;
  for (const auto& face : (*report)["faces"]) loaded += face.get<std::string>().ends_with(" loaded");
  EXPECT_GE(loaded, 1) << (*report)["faces"].dump();

  // The web view's own picture, taken once the page has painted: a grab of the
  // screen can catch a page that has not drawn yet.
  auto capture = windows::testing::capture_once_drawn("settings");
  ASSERT_TRUE(capture.ok()) << capture.error();
  ASSERT_TRUE(capture.value().png);
  const std::string& png = *capture.value().png;
  auto image = shell::decode_png(reinterpret_cast<const unsigned char*>(png.data()), png.size());
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image.value().width, 720);
  EXPECT_TRUE(testing_support::not_blank(image.value().rgba, image.value().width, image.value().height));
  fs::path shots = testing_support::binary_dir() / "ui-screenshots";
  fs::create_directories(shots);
  testing_support::write_file(shots / "webkitgtk-sampler.png", png);
}

}  // namespace
