#pragma once
// The user's directories by the XDG base-directory rules. Nothing is cached:
// every call looks at the environment again. Each caller decides what to use
// when a lookup finds nothing.
#include <filesystem>
#include <optional>

namespace dirs {

// HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home_dir();
// XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::optional<std::filesystem::path> config_home();
// XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<std::filesystem::path> data_home();
// XDG_STATE_HOME when it is an absolute path, else ~/.local/state.
std::optional<std::filesystem::path> state_home();
// TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace dirs
