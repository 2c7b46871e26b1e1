/*
 * Builds the text of two desktop entries, one for start at login and one for the application menu,
 * and writes or removes them under the user's XDG directories. The program's path comes from
 * exec_path, goes through exec_command for quoting, and ends up in the Exec line that entry_text
 * assembles. Both entries share one file name and differ in folder and closing lines.
 * refresh_entries rebuilds the wanted texts and rewrites an entry only where a differing one is
 * already on disk, so it never creates an entry the user doesn't have.
 */
#include "app/settings/autostart.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/settings/dirs.h"
#include "app/settings/file-io.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"

extern const unsigned char quorvane_icon_32_png[];
extern const std::size_t quorvane_icon_32_png_size;
extern const unsigned char quorvane_icon_128_png[];
extern const std::size_t quorvane_icon_128_png_size;
extern const unsigned char quorvane_icon_256_png[];
extern const std::size_t quorvane_icon_256_png_size;

namespace settings::autostart {
namespace {

namespace fs = std::filesystem;

bool plain_word(std::string_view word) {
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// One embedded PNG. The size is its edge in pixels and picks the theme folder it is installed to,
// so it has to match the image.
struct Icon {
  int size;
  const unsigned char* data;
  std::size_t length;
};

std::array<Icon, 3> icons() {
  return {{{32, quorvane_icon_32_png, quorvane_icon_32_png_size},
           {128, quorvane_icon_128_png, quorvane_icon_128_png_size},
           {256, quorvane_icon_256_png, quorvane_icon_256_png_size}}};
}

// Both arguments go in verbatim: exec_line must already be escaped for a desktop entry, and tail
// must bring whole lines with their own newlines.
std::string entry_text(std::string_view exec_line, std::string_view tail) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quorvane\n"
      "Comment=Local dictation. Talk, and it types.\n"
      "Exec={}\n"
      "Icon=quorvane\n"
      "Terminal=false\n"
      "{}",
      exec_line, tail);
}

// Uses lstat, so a dangling symbolic link counts as existing and set_autostart(false) can still
// remove it. Any lstat failure reads as absence.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string exec_path() {
  // Checked first because the executable of a running AppImage lies in a temporary mount that is
  // gone after exit, so that path would be useless in an entry. A value that isn't valid UTF-8 is
  // passed over.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage && utf8::valid(appimage)) {
    return appimage;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) return utf8::lossy(self.native());
  return "quorvane";
}

std::string shell_quote(std::string_view word) {
  if (plain_word(word)) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Works in two layers. The first makes one quoted argument, the second escapes that for the
// entry's value. For example, /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b". An empty word
// comes out as a pair of quotes, so it still counts as an argument.
std::string desktop_exec_quote(std::string_view word) {
  std::string argument;
  if (!word.empty() && plain_word(word)) {
    argument = word;
  } else {
    argument = "\"";
    for (char c : word) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
      argument += c;
    }
    argument += '"';
  }
  // Field codes start with "%"; the value's own escapes come on top of the
  // quoting, so a backslash in the path is written as four.
  std::string out;
  for (char c : argument) {
    switch (c) {
      case '%': out += "%%"; break;
      case '\\': out += "\\\\"; break;
      // An entry's value ends with its line, so a raw newline in the path would cut Exec short and
      // turn the rest into a line of its own.
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string exec_command() {
  std::string program = exec_path();
  if (program.find('%') == std::string::npos) return desktop_exec_quote(program);
  // Desktops look for the program before they turn "%%" back into "%", so a
  // program whose path holds one is started through the shell.
  return "sh -c " + desktop_exec_quote("exec \"$0\" \"$@\"") + " " + desktop_exec_quote(program);
}

fs::path autostart_entry_path() {
  // With no home directory to be found, the path is relative to the working directory.
  return dirs::config_home().value_or(".config") / "autostart" / std::string(kEntryFileName);
}

fs::path app_menu_entry_path() {
  return dirs::data_home().value_or(".local/share") / "applications" / std::string(kEntryFileName);
}

std::string autostart_entry_text() {
  return entry_text(exec_command() + " --autostart",
                    "NoDisplay=false\n"
                    "X-GNOME-Autostart-enabled=true\n"
                    "X-GNOME-Autostart-Delay=2\n");
}

std::string app_menu_entry_text() {
  return entry_text(exec_command(),
                    "StartupWMClass=Quorvane\n"
                    "Categories=Utility;Accessibility;\n"
                    "Keywords=dictation;speech;voice;\n");
}

bool autostart_entry_exists() { return path_exists(autostart_entry_path()); }

core::Result<void, std::string> set_autostart(bool enable) {
  fs::path path = autostart_entry_path();
  if (enable) {
    if (auto made = files::make_dirs(path.parent_path()); !made) return made;
    if (auto written = files::write_in_place(path, autostart_entry_text()); !written) {
      return core::err(fmt::format("write {}: {}", path.string(), core::errno_text(written.error())));
    }
    core::log::info(kLogTarget, "autostart entry written: {}", path.string());
    return {};
  }
  // Turning it off when there is no entry is a success, so repeated calls are harmless.
  if (!path_exists(path)) return {};
  if (::unlink(path.c_str()) != 0) return core::err(fmt::format("remove {}: {}", path.string(), core::errno_text(errno)));
  core::log::info(kLogTarget, "autostart entry removed");
  return {};
}

core::Result<void, std::string> write_app_menu_entry() {
  auto data = dirs::data_home();
  // Stops here instead of using the relative fallback of app_menu_entry_path, so no icons or entry
  // land in the working directory.
  if (!data) return core::err(std::string("no data dir"));
  // Icons go first and the entry last. If an icon fails, an outdated entry stays as it was, still
  // differs, and the next refresh_entries tries again.
  for (const Icon& icon : icons()) {
    fs::path dir = *data / "icons/hicolor" / fmt::format("{}x{}", icon.size, icon.size) / "apps";
    if (auto made = files::make_dirs(dir); !made) {
      return core::err(fmt::format("create {}: {}", dir.string(), made.error()));
    }
    // The length is passed explicitly because PNG data contains zero bytes.
    std::string_view png(reinterpret_cast<const char*>(icon.data), icon.length);
    if (auto written = files::write_in_place(dir / "quorvane.png", png); !written) {
      return core::err(fmt::format("write icon: {}", core::errno_text(written.error())));
    }
  }
  fs::path path = app_menu_entry_path();
  if (auto made = files::make_dirs(path.parent_path()); !made) return made;
  if (auto written = files::write_in_place(path, app_menu_entry_text()); !written) {
    return core::err(fmt::format("write {}: {}", path.string(), core::errno_text(written.error())));
  }
  core::log::info(kLogTarget, "app menu entry written: {}", path.string());
  return {};
}

bool file_differs(const fs::path& path, std::string_view wanted) {
  auto text = files::read_file(path);
  // Text that can't be read or isn't UTF-8 reports no difference, which makes refresh_entries
  // leave that file alone.
  if (!text || !utf8::valid(*text)) return false;
  return *text != wanted;
}

// An entry the user deleted stays deleted, but hand edits to an existing one are overwritten. A
// failure on the menu entry returns before the autostart entry is looked at.
core::Result<void, std::string> refresh_entries() {
  if (file_differs(app_menu_entry_path(), app_menu_entry_text())) {
    if (auto written = write_app_menu_entry(); !written) return written;
  }
  if (file_differs(autostart_entry_path(), autostart_entry_text())) {
    if (auto written = set_autostart(true); !written) return written;
  }
  return {};
}

}  // namespace settings::autostart
