/*
 * Builds the application context from the embedded assets and checks what the shell will receive
 * from it: identity, update settings, content policy, window icon and command permissions.
 * Expected values are written out or worked out separately, for instance by splitting the served
 * policy into directives or decoding the icon file again. A deliberate change to the version, the
 * policy or the permission set therefore has to be repeated here. The icon test reads a file from
 * the source tree, so it needs that tree at run time.
 */
#include "app/context/context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "tests/support/test-support.h"

namespace {

TEST(ContextTest, IdentityVersionAndUpdater) {
  lib::Context context = lib::build_context(assets::AssetProvider());
  EXPECT_EQ(context.identifier, "com.quorvane.app");
  EXPECT_EQ(context.version.text(), "0.1.9");
  shell::Config config = lib::shell_config(context);
  EXPECT_EQ(config.app_id, "com.quorvane.app");
  EXPECT_EQ(config.version, "0.1.9");

  const auto& updater = context.plugins.at("updater");
  // The exact counts make an added plugin or an added updater setting fail until it is listed
  // here.
  ASSERT_EQ(context.plugins.size(), 1u);
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  std::string endpoint = updater.at("endpoints")[0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/latest.json")) << endpoint;
  EXPECT_EQ(endpoint.find('{'), std::string::npos) << "no placeholders";
  // A minisign public-key file: a comment line and the key line.
  std::string pubkey = updater.at("pubkey");
  // 152 characters of Base64 are 38 groups of four, so the decoded file has between 112 and 114
  // bytes, depending on the padding.
  EXPECT_EQ(pubkey.size(), 152u);
  gsize size = 0;
  guchar* decoded = g_base64_decode(pubkey.c_str(), &size);
  std::string file(reinterpret_cast<char*>(decoded), size);
  g_free(decoded);
  EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
  // Both lines end in a newline, the last one included.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
}

TEST(ContextTest, ServedPolicyAddsOnlyTheScriptHashes) {
  lib::Context context = lib::build_context(assets::AssetProvider());
  shell::Config config = lib::shell_config(context);
  std::vector<std::string> hashes = config.script_hashes("/index.html");
  std::string policy = shell::served_policy(config.content_security_policy, hashes);
  std::map<std::string, std::string> directives;  // name -> the whole directive
  std::istringstream parts(policy);
  // Splits at the semicolons and uses the first word as the key: " connect-src 'none'" is stored
  // under "connect-src" without its leading space. A blank part would add an entry with an empty
  // name and upset the count below.
  for (std::string part; std::getline(parts, part, ';');) {
    part.erase(0, part.find_first_not_of(' '));
    directives[part.substr(0, part.find(' '))] = part;
  }
  // The served directive is compared as one string, so the hashes must follow 'self' in the order
  // the callback returns them.
  std::string script_src = "script-src 'self'";
  for (const std::string& hash : hashes) script_src += " " + hash;
  if (hashes.empty()) {
    // A page without scripts gets no script-src: default-src 'self' covers it.
    EXPECT_EQ(policy, lib::kContentSecurityPolicy);
  } else {
    EXPECT_EQ(directives["script-src"], script_src) << policy;
  }
  EXPECT_EQ(directives["style-src"], "style-src 'self' 'unsafe-inline'") << policy;
  EXPECT_EQ(directives["connect-src"], "connect-src 'none'") << policy;
  // Six directives with script-src, five without. The lookups above would insert a missing name,
  // but they would already have failed on its empty value.
  EXPECT_EQ(directives.size(), hashes.empty() ? 5u : 6u) << policy;
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos) << policy;
}

TEST(ContextTest, WindowIconIsTheDecodedPng) {
  lib::Context context = lib::build_context(assets::AssetProvider());
  // 32 by 32 pixels of four bytes each make 4096.
  ASSERT_EQ(context.window_icon_rgba.size(), 4096u);
  GError* error = nullptr;
  GdkPixbuf* png =
      gdk_pixbuf_new_from_file((testing_support::source_dir() / "icons/32x32.png").c_str(), &error);
  ASSERT_TRUE(png) << (error ? error->message : "");
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  const guchar* pixels = gdk_pixbuf_read_pixels(png);
  int stride = gdk_pixbuf_get_rowstride(png);
  // Compared row by row because the loaded picture may pad its rows, while the built-in icon packs
  // them at 32 * 4 = 128 bytes. Row 3 starts at byte 384 of the icon but at 3 * stride of the
  // picture.
  for (int y = 0; y < 32; ++y) {
    EXPECT_EQ(std::memcmp(pixels + y * stride, context.window_icon_rgba.data() + y * 128, 128), 0) << "row " << y;
  }
  g_object_unref(png);
}

TEST(PermissionsTest, DefaultCoreSetForTheFourWindowsOnly) {
  permissions::PermissionSet set = permissions::default_permission_set();
  // Counts commands, not grants, so a command added to or dropped from the default set changes
  // this number.
  EXPECT_EQ(set.allowed.size(), 92u);
  EXPECT_TRUE(set.denied.empty());
  EXPECT_FALSE(set.app_permissions);
  // The first five rows are granted. The next three each spoil one condition of a granted command:
  // an unknown label, a label in the wrong case, and a page that is not local. The rest are
  // commands refused even to a known, local window.
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:app|version", "settings", true, true},
      {"plugin:event|listen", "overlay", true, true},
      {"plugin:event|unlisten", "onboarding", true, true},
      {"plugin:app|version", "write-like-me", true, true},
      {"plugin:window|inner_size", "settings", true, true},
      {"plugin:app|version", "intruder", true, false},
      {"plugin:app|version", "Settings", true, false},
      {"plugin:app|version", "settings", false, false},
      {"plugin:clipboard-manager|write_text", "settings", true, false},
      {"plugin:updater|check", "settings", true, false},
      {"plugin:global-shortcut|register", "settings", true, false},
      {"plugin:window|close", "settings", true, false},
      {"plugin:window|set_size", "overlay", true, false},
      {"plugin:webview|create_webview_window", "settings", true, false},
  };
  for (const Case& c : cases) {
    // The label is passed twice, just as the shell's own callback does.
    EXPECT_EQ(set.allows(c.command, c.window, c.window, c.local), c.allowed) << c.command << " in " << c.window;
  }
  // The shell's check is the same set, for pages of our own scheme.
  shell::Config config = lib::shell_config(lib::build_context(assets::AssetProvider()));
  // The context was a temporary and is gone by now; the callback works because it has its own copy
  // of the permission set.
  EXPECT_TRUE(config.allow_shell_command("plugin:event|listen", "write-like-me"));
  EXPECT_FALSE(config.allow_shell_command("plugin:event|listen", "intruder"));
}

}  // namespace
