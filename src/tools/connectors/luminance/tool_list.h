#pragma once
// The connector's tool list: the tool of every operation of the table (luminance_operation_tool, operations.h)
// and its fingerprint, for the registry.
//
// Thread-safe: the list is built by the first caller that needs it (callers that come at the same time wait for
// that one build) and then shared read-only for the life of the process.

#include "tools/connectors/luminance/operations.h"
#include "tools/registry/connector.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::luminance {

// The tools of all operations in table order, and each one's fingerprint (tool_definition_fingerprint) at the
// same position. Built on first use, then the same list for every caller.
struct LuminanceToolList {
    std::vector<ToolDefinition> tools;
    std::vector<std::optional<std::string>> fingerprints;
};
std::shared_ptr<const LuminanceToolList> luminance_tool_list();

// The tool list as one read-only vector (it shares ownership of luminance_tool_list), without a copy.
std::shared_ptr<const std::vector<ToolDefinition>> luminance_shared_tools();

// The fingerprint of the tool of that name; none for a name no operation has.
std::optional<std::string> luminance_tool_fingerprint(std::string_view tool_name);

} // namespace zelvo::tools::connectors::luminance
