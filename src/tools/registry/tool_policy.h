#pragma once
// How the registry treats calls of one tool.

#include "core/json.h"
#include "core/result.h"

#include <string_view>

namespace zelvo::tools::registry {

enum class ToolPolicy {
    AutoApprove, // "auto_approve": runs without asking
    Ask, // "ask": every call waits for the user's approval
    Disable, // "disable": the tool is not offered
};

// The JSON name: "auto_approve", "ask" or "disable".
std::string_view tool_policy_name(ToolPolicy policy);

// Reads the name as a string, or an object whose only member is one of the names with the value null
// ({"ask": null}). Any other name is refused with "unknown variant `{name}`, expected one of `auto_approve`,
// `ask`, `disable`"; other shapes with a message naming what was found.
Result<ToolPolicy> tool_policy_from_json(const core::Json& value);

} // namespace zelvo::tools::registry
