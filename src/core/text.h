#pragma once
// Small text helpers for protocol texts (schemes, hosts, key names), which are ASCII by definition.

#include <string>
#include <string_view>

namespace zelvo::core {

// A copy with 'A'–'Z' turned into 'a'–'z'; every other byte (UTF-8 included) unchanged, whatever the locale.
std::string ascii_lower(std::string_view text);

} // namespace zelvo::core
