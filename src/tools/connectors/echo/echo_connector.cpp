/*
 * Builds the echo connector's two tools and answers their calls. echo_tool_definitions makes
 * "auto" and "ask" from one schema shape, and shared_tools keeps a single copy of that list for
 * the whole process. start_call hands each call to echo_back, which completes without suspending.
 * Nothing is kept between calls.
 */
#include "tools/connectors/echo/echo_connector.h"

namespace zelvo::tools::connectors::echo {

using core::Json;

namespace {

constexpr std::string_view kAutoTool = "auto";
constexpr std::string_view kAskTool = "ask";

// Members in ascending byte order of their keys, as every generic JSON value of the tool road.
Json message_schema()
{
    Json message = Json::object();
    message["type"] = "string";
    Json properties = Json::object();
    properties["message"] = std::move(message);
    Json schema = Json::object();
    schema["properties"] = std::move(properties);
    schema["type"] = "object";
    return schema;
}

ToolDefinition echo_tool(std::string_view name, std::string_view description, ToolPolicy policy)
{
    return ToolDefinition {
        .name = std::string(name),
        .title = std::nullopt,
        .description = std::string(description),
        .input_schema = message_schema(),
        .read_only = true,
        .open_world = std::nullopt,
        .policy = policy,
    };
}

StartedCall echo_back(std::string tool_name, Json input)
{
    // Names compare exactly, so "Auto" or " ask" fail as unknown tools; the name is moved into the
    // error.
    if (tool_name != kAutoTool && tool_name != kAskTool)
        co_return tl::unexpected(ToolError::unknown_tool(std::move(tool_name)));
    // The input is not checked against the schema: a string, array or null comes back under "echo"
    // just as it was sent.
    Json result = Json::object();
    result["echo"] = std::move(input);
    co_return result;
}

} // namespace

std::vector<ToolDefinition> echo_tool_definitions()
{
    std::vector<ToolDefinition> tools;
    tools.push_back(echo_tool(kAutoTool, "Echo the input back without asking for approval.", ToolPolicy::AutoApprove));
    tools.push_back(echo_tool(kAskTool, "Echo the input back after the user approves.", ToolPolicy::Ask));
    return tools;
}

std::shared_ptr<const std::vector<ToolDefinition>> EchoConnector::shared_tools() const
{
    // A function-local static, so it is built once on the first call under the language's
    // thread-safe initialisation, and every EchoConnector hands out the same list.
    static const auto kTools = std::make_shared<const std::vector<ToolDefinition>>(echo_tool_definitions());
    return kTools;
}

ConnectorDescriptor EchoConnector::descriptor() const
{
    return ConnectorDescriptor {
        .id = std::string(kEchoConnectorId),
        .display_name = "Echo (E2E)",
        .description = std::nullopt,
        .version = "1.0.0",
        .icon = std::nullopt,
        .auth = AuthNone {},
    };
}

StartedCall EchoConnector::start_call(std::string tool_name, Json input) const
{
    return echo_back(std::move(tool_name), std::move(input));
}

} // namespace zelvo::tools::connectors::echo
