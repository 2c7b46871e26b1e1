/*
 * Turns one settings record into JSON and back, and moves it between memory and disk. One table
 * pairs keys with pointers to members, so the two writers and the reader loop over the same rows
 * and the member's type picks the conversion. Loading passes the bytes through the strict parser,
 * the record reader and then the install id rule, and a failure on the way ends in the defaults
 * instead of an error. Saving writes the record as given, without applying that rule, and returns
 * a failure to its caller.
 */
#include "app/settings/settings.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <algorithm>
#include <mutex>
#include <variant>

#include "app/settings/atomic-write.h"
#include "app/settings/backup.h"
#include "app/settings/file-io.h"
#include "app/settings/uuid.h"
#include "core/ascii.h"
#include "core/error.h"
#include "core/log.h"
#include "core/unicode.h"

namespace settings {
namespace {

namespace fs = std::filesystem;
using strict_json::Kind;
using strict_json::invalid_type;
using strict_json::Value;

using Member = std::variant<std::string Settings::*, bool Settings::*, ShortcutMode Settings::*,
                            OverlayPosition Settings::*, std::optional<std::uint64_t> Settings::*>;

// One row of the table. A new setting needs a member in Settings, a row and a larger array size; a
// new member type also needs an alternative in Member and a branch in both visitors, because the
// last branch of each takes whatever type is left.
struct Field {
  std::string_view key;
  Member member;
};

// Every writer and reader walks this table: its order is the file's order.
const std::array<Field, 17> kFields{{
    {"shortcut", &Settings::shortcut},
    {"mode", &Settings::mode},
    {"model_id", &Settings::model_id},
    {"word_fixes", &Settings::word_fixes},
    {"input_device", &Settings::input_device},
    {"launch_at_login", &Settings::launch_at_login},
    {"overlay_position", &Settings::overlay_position},
    {"onboarding_done", &Settings::onboarding_done},
    {"history_keep", &Settings::history_keep},
    {"only_my_voice", &Settings::only_my_voice},
    {"usage_stats", &Settings::usage_stats},
    {"install_id", &Settings::install_id},
    {"mcp_enabled", &Settings::mcp_enabled},
    {"pill_close", &Settings::pill_close},
    {"write_like_me", &Settings::write_like_me},
    {"write_like_me_keys", &Settings::write_like_me_keys},
    {"write_like_me_style", &Settings::write_like_me_style},
}};

void append_value(std::string& out, const Settings& s, const Member& member) {
  std::visit(
      [&](auto pointer) {
        const auto& value = s.*pointer;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          strict_json::append_string(out, value);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
          // No limit is written as null and not left out: a missing key would read back as the
          // default of 20.
          out += value ? std::to_string(*value) : "null";
        } else {
          // Both enums land here, and overloading picks the to_string. The word written has to be
          // one the matching from_word function accepts, or the next load would refuse the file.
          strict_json::append_string(out, to_string(value));
        }
      },
      member);
}

// A refusal for one member, without position; the text reader adds it.
std::optional<std::string> read_member(Settings& s, const Member& member, const Value& value) {
  // Each branch assigns the target only after its checks pass, so a refused value leaves the
  // member as it was.
  return std::visit(
      [&](auto pointer) -> std::optional<std::string> {
        auto& target = s.*pointer;
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) return invalid_type(value, "a string");
          target = value.text;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!value.is_bool()) return invalid_type(value, "a boolean");
          target = value.boolean;
        } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
          if (value.is_null()) {
            target.reset();
          } else if (auto n = value.as_u64()) {
            target = *n;
          } else if (value.is_number() && value.is_integer() && value.is_negative()) {
            // A negative integer such as -5 has the right kind but lies outside the range, so the
            // refusal quotes the number instead of naming a wrong type.
            return fmt::format("invalid value: integer `{}`, expected u64", value.text);
          } else {
            return invalid_type(value, "u64");
          }
        } else if constexpr (std::is_same_v<T, ShortcutMode>) {
          if (!value.is_string()) return invalid_type(value, "a string");
          auto mode = shortcut_mode_from_word(value.text);
          if (!mode) return unknown_mode_text(value.text);
          target = *mode;
        } else {
          if (!value.is_string()) return invalid_type(value, "a string");
          auto position = overlay_position_from_word(value.text);
          if (!position) return unknown_position_text(value.text);
          target = *position;
        }
        return std::nullopt;
      },
      member);
}

// The reading rules on a parsed value. With `source`, refusals end in the
// position where they were found.
core::Result<Settings, std::string> read_record(const Value& value, std::optional<std::string_view> source) {
  // consumed is the offset in the source up to which the text had been read. A value that came
  // without text gets the bare message.
  auto at = [&](std::string message, std::size_t consumed) {
    if (source) message += strict_json::position_suffix(*source, consumed);
    return message;
  };
  if (!value.is_object()) return core::err(at(invalid_type(value, "struct Settings"), value.end));
  Settings s = default_settings();
  // Indexed like kFields, so only known keys are tracked; an unknown key matches no row and passes
  // here even when repeated.
  std::array<bool, kFields.size()> seen{};
  for (const strict_json::Member& m : value.members) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].key != m.key) continue;
      // Checked before the value is read, so a repeated key is refused whatever its value, and the
      // position is the end of the key, not of the value.
      if (seen[i]) return core::err(at(fmt::format("duplicate field `{}`", m.key), m.key_end));
      seen[i] = true;
      // The first refusal ends the reading and s is dropped, so no caller sees a half-filled
      // record.
      if (auto refusal = read_member(s, kFields[i].member, m.value)) {
        return core::err(at(*refusal, m.value.end));
      }
      break;
    }
  }
  return s;
}

// A function-local static is created on first use, and the language makes that creation
// thread-safe.
std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Settings default_settings() { return Settings{}; }

std::string to_pretty_json(const Settings& s) {
  std::string out = "{";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    out += i ? ",\n  " : "\n  ";
    strict_json::append_string(out, kFields[i].key);
    out += ": ";
    append_value(out, s, kFields[i].member);
  }
  out += "\n}";
  return out;
}

std::string to_compact_json(const Settings& s) {
  std::string out = "{";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (i) out += ',';
    strict_json::append_string(out, kFields[i].key);
    out += ':';
    append_value(out, s, kFields[i].member);
  }
  out += '}';
  return out;
}

core::Result<Settings, std::string> settings_from_json_text(std::string_view text) {
  auto parsed = strict_json::parse(text);
  if (!parsed) return core::err(parsed.error().describe());
  // The parser describes its own errors; the text goes along so that refusals of the record can be
  // placed in it too.
  return read_record(*parsed, text);
}

core::Result<Settings, std::string> settings_from_value(const Value& value) {
  return read_record(value, std::nullopt);
}

// An id already present is kept while usage_stats is on, so repeated calls change nothing.
// Switching it off drops the id, and switching it on again later gives a different one.
void normalize_install_id(Settings& s) {
  if (!s.usage_stats) {
    s.install_id.clear();
  } else if (s.install_id.empty()) {
    s.install_id = uuid::v4();
  }
}

// Gives none when the feature is off, the main shortcut is RightCmd, the keys are blank, or they
// equal the main shortcut. With the main shortcut "Ctrl+Alt+Space", keys of " ctrl+alt+space " are
// trimmed, match without regard to case and give none. The result is a copy because keys is only a
// view into s.
std::optional<std::string> write_like_me_shortcut(const Settings& s) {
  if (!s.write_like_me) return std::nullopt;
  std::string_view keys = core::unicode::trim(s.write_like_me_keys);
  if (s.shortcut == "RightCmd") return std::nullopt;
  if (keys.empty()) return std::nullopt;
  if (ascii::equal_ignoring_case(keys, s.shortcut)) return std::nullopt;
  return std::string(keys);
}

Settings load_settings() {
  fs::path path = settings_path();
  auto bytes = files::read_own_file(path);
  if (!bytes) {
    const files::OpenError& error = bytes.error();
    // No file is the first start; anything else (a folder there, no permission) is worth a word.
    if (error.refused()) {
      core::log::warn(kLogTarget, "settings: {}; using defaults", error.message());
    } else if (error.errnum != ENOENT) {
      core::log::warn(kLogTarget, "settings: cannot read {} ({}); using defaults", path.string(), error.reason);
    }
    // The defaults need no normalising: usage_stats is off and install_id is empty.
    return default_settings();
  }
  auto record = settings_from_json_text(*bytes);
  if (!record) {
    fs::path bak = files::next_backup_path(path);
    // Moving the file aside keeps its contents from being replaced by the next save. Pruning
    // follows only when a backup was really added.
    if (std::rename(path.c_str(), bak.c_str()) == 0) {
      files::prune_backups(path);
      core::log::warn(kLogTarget, "settings: {} is invalid ({}); using defaults; the file is kept as {}",
                      path.string(), record.error(), bak.string());
    } else {
      // errno is copied first, since the calls made while building the log line may change it.
      const int failed = errno;
      core::log::warn(kLogTarget, "settings: {} is invalid ({}); using defaults; moving it aside failed: {}",
                      path.string(), record.error(), core::errno_text(failed));
    }
    return default_settings();
  }
  Settings s = std::move(record).value();
  // An id made here exists only in memory until this record is saved.
  normalize_install_id(s);
  return s;
}

core::Result<void, std::string> save_settings(const Settings& s) {
  // Every save goes through the one temporary name.
  std::lock_guard lock(save_mutex());
  std::string contents = to_pretty_json(s);
  contents += '\n';
  auto written = files::atomic_write(settings_path(), contents);
  if (!written) return core::err(written.error().message());
  return {};
}

}  // namespace settings
