#pragma once
// The test connector "echo": two tools that return their input unchanged, one that runs without approval ("auto")
// and one whose policy asks the user first ("ask"), so that end-to-end tests drive the tool-call road (policy,
// approval, result shaping) without touching the disk or the network. It holds no data and is always ready.
// Only the connector set build of test mode registers it.

#include "core/json.h"
#include "tools/registry/connector.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::echo {

inline constexpr std::string_view kEchoConnectorId = "echo";

// "auto" (auto_approve) and "ask" (ask), in this order: no title, read_only true, open_world absent, and the input
// schema {"properties": {"message": {"type": "string"}}, "type": "object"}.
std::vector<ToolDefinition> echo_tool_definitions();

// Thread-safe: it has no state.
class EchoConnector final : public Connector {
public:
    std::string_view id() const override { return kEchoConnectorId; }
    // Id "echo", display name "Echo (E2E)", version "1.0.0", no description, no icon, authentication none.
    ConnectorDescriptor descriptor() const override;
    std::vector<ToolDefinition> tools() const { return echo_tool_definitions(); }
    // The one list of echo_tool_definitions, made on first use.
    std::shared_ptr<const std::vector<ToolDefinition>> shared_tools() const override;
    // Every flag false, for every tool name.
    ToolExposure tool_exposure(std::string_view) const override { return {}; }
    // Input and result logged whole; plain for the file transport, previewed as they are.
    ToolHandling tool_handling(std::string_view, const core::Json&) const override { return {}; }

protected:
    // "auto" and "ask" (exact names) complete at once with {"echo": input}, the input whatever its shape; any
    // other name fails with ToolError unknown tool carrying the name.
    StartedCall start_call(std::string tool_name, core::Json input) const override;
};

} // namespace zelvo::tools::connectors::echo
