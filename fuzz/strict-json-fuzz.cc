// The strict JSON reader: every offset lies inside the text and inside its
// parent's, a fault's position is within the text, and each decoded string
// written back by append_string reads back the same.
#include <string_view>

#include "core/strict-json.h"
#include "fuzz/fuzz-file.h"

namespace {

void check_value(const strict_json::Value& value, std::size_t begin, std::size_t end) {
  FUZZ_CHECK(begin <= value.begin && value.begin < value.end && value.end <= end);
  if (value.is_string()) {
    auto again = strict_json::parse(strict_json::quote(value.text));
    FUZZ_CHECK(again.ok() && again->is_string() && again->text == value.text);
  }
  for (const strict_json::Value& item : value.items) check_value(item, value.begin, value.end);
  for (const strict_json::Member& member : value.members) {
    FUZZ_CHECK(value.begin < member.key_begin && member.key_begin < member.key_end && member.key_end < value.end);
    check_value(member.value, member.key_end, value.end);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = strict_json::parse(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().consumed <= size);
    FUZZ_CHECK(!parsed.error().describe().empty());
    return 0;
  }
  check_value(*parsed, 0, size);
  return 0;
}
