// The front end's control sampler in the real WebKitGTK through our shell,
// served with the real policy: proves the script, the style sheet and the
// fonts load, and leaves a screenshot to look at.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/context/assets-test-support.h"
#include "app/shell/shell.h"
#include "tests/support/desktop-session.h"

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
    if (!fs::exists(ui / "node_modules/.bin/vite")) testing_support::skip("ui packages not installed (make test installs them)");
    std::string command = "cd '" + ui.string() + "' && node_modules/.bin/vite build --mode harness --logLevel warn";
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

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!report && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(report) << "the page never reported";
  EXPECT_GT((*report)["controls"].get<int>(), 0) << "the script did not render the sampler";
  EXPECT_NE((*report)["font"].get<std::string>().find("Atkinson Hyperlegible Next"), std::string::npos);
  int loaded = 0;
  for (const auto& face : (*report)["faces"]) loaded += face.get<std::string>().ends_with(" loaded");
  EXPECT_GE(loaded, 1) << (*report)["faces"].dump();

  // Let the last frame paint, then keep a picture of it.
  auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (std::chrono::steady_clock::now() < settle) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  fs::path shots = testing_support::binary_dir() / "ui-screenshots";
  fs::create_directories(shots);
  std::string command = "import -window root '" + (shots / "webkitgtk-sampler.png").string() + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "screenshot failed";
}

}  // namespace
