/*
 * Builds the tool for each operation of the operation table once per process, with each tool's
 * fingerprint at the same index, and hands that single list out under shared ownership to every
 * caller.
 */
#include "tools/connectors/luminance/tool_list.h"

#include "tools/registry/tool_registry.h"

#include <mutex>

namespace zelvo::tools::connectors::luminance {

std::shared_ptr<const LuminanceToolList> luminance_tool_list()
{
    static std::once_flag once;
    static std::shared_ptr<const LuminanceToolList> shared;
    // Concurrent first callers block until this lambda finishes; if it throws, the flag stays
    // unset and a later call builds the list again.
    std::call_once(once, [] {
        auto list = std::make_shared<LuminanceToolList>();
        const auto& operations = luminance_operations();
        list->tools.reserve(operations.size());
        list->fingerprints.reserve(operations.size());
        for (const auto& operation : operations) {
            list->tools.push_back(luminance_operation_tool(operation));
            // The fingerprint is pushed right after its tool, so index i of both vectors always
            // describes the same operation.
            list->fingerprints.push_back(tool_definition_fingerprint(list->tools.back()));
        }
        shared = std::move(list);
    });
    return shared;
}

std::shared_ptr<const std::vector<ToolDefinition>> luminance_shared_tools()
{
    auto list = luminance_tool_list();
    const auto* tools = &list->tools;
    // The aliasing constructor of shared_ptr: the result points at the tools vector but owns the
    // whole list, so the list outlives every holder of the vector.
    return { std::move(list), tools };
}

std::optional<std::string> luminance_tool_fingerprint(std::string_view tool_name)
{
    const auto list = luminance_tool_list();
    // A linear scan where the first tool with the name wins.
    for (std::size_t i = 0; i < list->tools.size(); ++i) {
        if (list->tools[i].name == tool_name)
            return list->fingerprints[i];
    }
    return std::nullopt;
}

} // namespace zelvo::tools::connectors::luminance
