#pragma once
// Random identifiers.
#include <string>

namespace uuid {

// A version-4 UUID from the system CSPRNG, in its 36-character lower-case
// hyphenated form.
std::string v4();

}  // namespace uuid
