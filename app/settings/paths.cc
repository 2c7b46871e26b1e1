// Where the settings and the history live, apart from their stores: every
// launch, the second one too, needs the paths without the stores.
#include "app/settings/dirs.h"
#include "app/settings/history.h"
#include "app/settings/settings.h"

namespace settings {

std::filesystem::path config_dir() { return dirs::config_home().value_or(".config") / "quorvane"; }

std::filesystem::path settings_path() { return config_dir() / "settings.json"; }

std::filesystem::path history::history_path() {
  return dirs::data_home().value_or(".local/share") / "quorvane" / "history.jsonl";
}

}  // namespace settings
