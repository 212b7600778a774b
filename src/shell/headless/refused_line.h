#pragma once
// The id of an input line the headless backend refuses as a call, so that its error reply can name the call.
// Private to the headless backend.

#include "core/json.h"

#include <optional>
#include <string_view>

namespace zelvo::shell::headless {

// The member "id" of a line that is meant to be a JSON object but was refused, found without building the object:
// one pass over the text, no recursion and no copy of nested values, so a hostile line costs time linear in its
// length. The id counts only when it is a scalar (number, string, true, false, null) and the member appears once
// in the part of the text that reads as an object; the text may be cut off or broken after it.
std::optional<core::Json> scan_scalar_id(std::string_view text);

} // namespace zelvo::shell::headless
