// The settings reader: settings that read, written back in either form, read
// back the same, and writing them again gives the same bytes.
#include <string_view>

#include "app/settings/settings.h"
#include "fuzz/fuzz-file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = settings::settings_from_json_text(text);
  if (!read) return 0;
  const std::string pretty = settings::to_pretty_json(*read);
  auto again = settings::settings_from_json_text(pretty);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *read);
  FUZZ_CHECK(settings::to_pretty_json(*again) == pretty);
  auto compact = settings::settings_from_json_text(settings::to_compact_json(*read));
  FUZZ_CHECK(compact.ok() && *compact == *read);
  return 0;
}
