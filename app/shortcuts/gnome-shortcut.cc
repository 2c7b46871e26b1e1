#include "app/shortcuts/gnome-shortcut.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/settings/autostart.h"
#include "app/settings/file-io.h"
#include "app/shortcuts/accelerator.h"
#include "core/ascii.h"
#include "core/log.h"
#include "core/quoted.h"
#include "core/unicode.h"
#include "core/utf8.h"

extern char** environ;

namespace shortcuts {
namespace {

constexpr std::string_view kConflictSchemas[] = {
    "org.gnome.desktop.wm.keybindings",
    "org.gnome.shell.keybindings",
    "org.gnome.mutter.keybindings",
    "org.gnome.settings-daemon.plugins.media-keys",
};

struct Output {
  std::string out;
  std::string err;
  int status = 0;
};

// Runs the program with the arguments and collects both output streams; the
// error is the errno value when it cannot be started.
core::Result<Output, int> run_program(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return core::err(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int saved = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return core::err(saved);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return core::err(spawned);
  }
  Output result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

std::string clean(std::string_view text) { return std::string(core::unicode::trim(utf8::lossy(text))); }

std::string_view trim_chars(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string entry_schema(std::string_view path) { return fmt::format("{}:{}", kEntrySchema, path); }

std::string entry_path(unsigned n) { return fmt::format("{}/custom{}/", kEntryBase, n); }

bool owned_by_us(std::string_view command) {
  std::string folded = core::unicode::to_lower(command);
  bool names_us = folded.find("quorvane") != std::string::npos || folded.find("ostrimo") != std::string::npos;
  return names_us && folded.find("toggle") != std::string::npos;
}

core::Result<std::vector<std::string>, std::string> read_list() {
  auto listed = run_gsettings({"get", std::string(kListSchema), std::string(kListKey)});
  if (!listed) return core::err(std::move(listed.error()));
  return parse_gvariant_list(*listed);
}

}  // namespace

nlohmann::ordered_json to_json(const GnomeShortcutResult& r) {
  nlohmann::ordered_json j;
  j["path"] = r.path;
  j["binding"] = r.binding;
  j["command"] = r.command;
  j["conflicts"] = r.conflicts;
  j["conflicts_removed"] = r.conflicts_removed;
  return j;
}

core::Result<std::string, std::string> run_gsettings(const std::vector<std::string>& args) {
  auto ran = run_program("gsettings", args);
  if (!ran) return core::err(fmt::format("gsettings: {}", files::errno_text(ran.error())));
  if (!WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    return core::err(fmt::format("gsettings {}: {}", joined, clean(ran->err)));
  }
  return clean(ran->out);
}

std::vector<std::string> parse_gvariant_list(std::string_view text) {
  text = core::unicode::trim(text);
  while (text.starts_with("@as")) text.remove_prefix(3);
  text = core::unicode::trim(text);
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    piece = trim_chars(trim_chars(core::unicode::trim(piece), '\''), '"');
    if (!piece.empty()) items.emplace_back(piece);
  }
  return items;
}

std::string escape_gvariant(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string format_gvariant_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    for (char c : items[i]) {
      if (c == '\'') out += "\\'";
      else out += c;
    }
    out += '\'';
  }
  out += ']';
  return out;
}

std::optional<GnomeBinding> find_gnome_binding() {
  auto paths = read_list();
  if (!paths) return std::nullopt;
  for (const std::string& path : *paths) {
    auto command = run_gsettings({"get", entry_schema(path), "command"});
    if (!owned_by_us(command ? *command : std::string())) continue;
    auto binding = run_gsettings({"get", entry_schema(path), "binding"});
    return GnomeBinding{path, binding ? std::string(trim_chars(*binding, '\'')) : std::string()};
  }
  return std::nullopt;
}

std::string gnome_binding_key(std::string_view path) {
  auto command = run_gsettings({"get", entry_schema(path), "command"});
  return command ? *command : std::string();
}

std::vector<std::string> find_conflicts(std::string_view binding) {
  std::string folded = ascii::to_lower(binding);
  std::vector<std::string> found;
  for (std::string_view schema : kConflictSchemas) {
    auto listing = run_gsettings({"list-recursively", std::string(schema)});
    if (!listing) continue;
    std::string_view rest = *listing;
    while (!rest.empty()) {
      std::size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      std::size_t first = line.find(' ');
      if (first == std::string_view::npos) continue;
      std::size_t second = line.find(' ', first + 1);
      if (second == std::string_view::npos) continue;
      std::string_view schema_field = line.substr(0, first);
      std::string_view key = line.substr(first + 1, second - first - 1);
      std::string_view value = line.substr(second + 1);
      if (key == kListKey) continue;
      bool conflict = false;
      for (const std::string& element : parse_gvariant_list(value)) {
        if (ascii::to_lower(element) == folded) {
          conflict = true;
          break;
        }
      }
      if (!conflict) conflict = ascii::to_lower(trim_chars(value, '\'')) == folded;
      if (!conflict) continue;
      std::string name = fmt::format("{} {}", schema_field, key);
      if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(std::move(name));
    }
  }
  return found;
}

std::vector<std::string> drop_custom_schema_lines(std::vector<std::string> conflicts) {
  std::erase_if(conflicts, [](const std::string& name) { return name.starts_with(kEntrySchema); });
  return conflicts;
}

std::vector<std::string> drop_matching_bindings(const std::vector<std::string>& values, std::string_view binding) {
  std::string folded = ascii::to_lower(binding);
  std::vector<std::string> kept;
  for (const std::string& v : values) {
    if (ascii::to_lower(v) != folded) kept.push_back(v);
  }
  return kept;
}

core::Result<GnomeShortcutResult, std::string> add_gnome_shortcut(std::string_view shortcut,
                                                                  std::string_view program_path,
                                                                  bool remove_conflicts) {
  auto binding = to_gnome_binding(shortcut);
  if (!binding) return core::err(fmt::format("cannot convert shortcut {}", text::quoted_literal(shortcut)));
  // Each addition reads the entry list and may write it back: two at once
  // could both pick the same free entry or drop each other's path.
  static std::mutex adding;
  std::lock_guard lock(adding);
  std::string command = fmt::format("{} toggle", settings::autostart::shell_quote(program_path));

  auto paths = read_list();
  if (!paths) return core::err(std::move(paths.error()));
  std::string path;
  if (auto existing = find_gnome_binding()) {
    path = existing->path;
  } else {
    for (unsigned n = 0;; ++n) {
      path = entry_path(n);
      if (std::find(paths->begin(), paths->end(), path) == paths->end()) break;
    }
  }

  std::string schema = entry_schema(path);
  for (auto [key, value] : {std::pair<const char*, std::string_view>{"name", kEntryName},
                            {"command", command},
                            {"binding", *binding}}) {
    auto written = run_gsettings({"set", schema, key, escape_gvariant(value)});
    if (!written) return core::err(std::move(written.error()));
  }
  if (std::find(paths->begin(), paths->end(), path) == paths->end()) {
    paths->push_back(path);
    auto written =
        run_gsettings({"set", std::string(kListSchema), std::string(kListKey), format_gvariant_list(*paths)});
    if (!written) return core::err(std::move(written.error()));
  }

  GnomeShortcutResult result{path, *binding, command, drop_custom_schema_lines(find_conflicts(*binding)), false};
  if (remove_conflicts) {
    for (const std::string& name : result.conflicts) {
      std::size_t blank = name.find(' ');
      std::string conflict_schema = name.substr(0, blank);
      std::string key = blank == std::string::npos ? std::string() : name.substr(blank + 1);
      auto current = run_gsettings({"get", conflict_schema, key});
      if (!current) continue;
      std::string_view value = core::unicode::trim(*current);
      std::string replacement = value.starts_with('[') || value.starts_with("@as")
                                    ? format_gvariant_list(drop_matching_bindings(parse_gvariant_list(value), *binding))
                                    : "''";
      if (!run_gsettings({"set", conflict_schema, key, replacement})) continue;
      result.conflicts_removed = true;
      core::log::info(kGnomeLogTarget, "removed {} from {} {}", *binding, conflict_schema, key);
    }
  }
  core::log::info(kGnomeLogTarget, "GNOME custom shortcut {} \u2192 {} at {}", *binding, command, path);
  return result;
}

}  // namespace shortcuts
