/*
 * Appends the key's file name to the settings' configuration directory.
 */
#include "app/rewrite/key-path.h"

#include "app/settings/settings.h"

namespace rewrite {

std::filesystem::path key_path() { return settings::config_dir() / "claude-api-key"; }

}  // namespace rewrite
