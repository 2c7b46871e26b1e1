#pragma once
// Semantic versions (major.minor.patch, an optional pre-release after "-",
// optional build metadata after "+") and their order of precedence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
};

// None for a text that is not a semantic version.
std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive as a has lower, equal or higher precedence than
// b; build metadata does not count.
int compare(const Version& a, const Version& b);

}  // namespace updates
