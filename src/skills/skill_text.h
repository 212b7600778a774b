#pragma once
// Text helpers of the skill commands (ICU). Pure; any thread.

#include <string>
#include <string_view>

namespace zelvo::skills {

// The text under the full Unicode lower-case mapping (root locale; "Straße" stays, "README" gives "readme").
// Ill-formed UTF-8 is replaced by U+FFFD first.
std::string unicode_lower(std::string_view utf8);

} // namespace zelvo::skills
