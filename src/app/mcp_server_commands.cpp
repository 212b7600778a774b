/*
 * Each body reads its page arguments and takes the managed ConnectorSet, whose absence ends the
 * call with its error. It then awaits the save or remove and answers null.
 */
#include "app/mcp_server_commands.h"

#include "app/connector_telemetry.h"
#include "tools/assembly/connector_set.h"
#include "tools/connectors/mcp/mcp_server_config.h"

#include <string>
#include <utility>

namespace zelvo::app {

using core::Json;
using tools::assembly::ConnectorSet;

core::Task<Result<Json>> save_mcp_server_command(CommandContext context, Args args)
{
    auto server = args.named<tools::connectors::mcp::McpServerConfig>("server");
    // An absent "featured" counts as false, so the telemetry kind is then "mcp".
    const bool featured = args.optional_yes_no("featured").value_or(false);
    auto set = CO_TRY(require_state<ConnectorSet>(context));
    auto saved = co_await set->save_tool_server(context.app, std::move(server));
    const auto outcome = CO_TRY(saved);
    // Editing a server that already exists leaves added false, so only a new id sends "added".
    if (outcome.added)
        send_connector_telemetry(context.app, "added", featured);
    co_return Json(nullptr);
}

core::Task<Result<Json>> remove_mcp_server_command(CommandContext context, Args args)
{
    std::string server_id = args.text("serverId");
    const bool featured = args.optional_yes_no("featured").value_or(false);
    auto set = CO_TRY(require_state<ConnectorSet>(context));
    auto removed = co_await set->remove_tool_server(context.app, std::move(server_id));
    const auto outcome = CO_TRY(removed);
    // If no server had the id, the removal still succeeds but sends no telemetry.
    if (outcome.listed)
        send_connector_telemetry(context.app, "removed", featured);
    co_return Json(nullptr);
}

} // namespace zelvo::app
