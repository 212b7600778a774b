#pragma once
// The tool-server commands: "save_mcp_server" stores one server of the active account (new or edited), drops the
// secrets that no longer fit its connection and puts its rebuilt connector in place of the old one;
// "remove_mcp_server" takes a server out of the list and forgets everything kept for it (secrets, session, cached
// tools, connector state). Both are the connector set's operations (tools::assembly::ConnectorSet::save_tool_server
// and remove_tool_server, with their checks, guard and lock); the bodies translate the page's arguments, answer
// null, and tell the pages of a server added or removed with "telemetry:connector"
// {"action": "added" | "removed", "kind": "catalog" (featured) | "mcp"}.

#include "app/args.h"
#include "app/command_context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

namespace zelvo::app {

// "save_mcp_server" {server, featured?}: ConnectorSet::save_tool_server; the telemetry "added" when the list held
// no server of its id. Null.
core::Task<Result<core::Json>> save_mcp_server_command(CommandContext context, Args args);

// "remove_mcp_server" {serverId, featured?}: ConnectorSet::remove_tool_server; the telemetry "removed" when the list
// held the id. Null.
core::Task<Result<core::Json>> remove_mcp_server_command(CommandContext context, Args args);

} // namespace zelvo::app
