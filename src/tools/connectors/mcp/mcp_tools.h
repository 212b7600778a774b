#pragma once
// The tool list of a tool server's connector: how the server's tool objects become ToolDefinitions, how every
// definition is cleaned of invisible characters before it is offered, and which tools are dropped for sharing a
// name. Pure functions over their arguments (drop_duplicate_tools also logs); any thread.

#include "core/json.h"
#include "core/result.h"
#include "tools/registry/connector.h"

#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::mcp {

// The cleaned definition: description and title (when present) without invisible characters, the input schema's
// strings and keys likewise (its objects in ascending key order), name, read_only and open_world unchanged. The
// policy is set afresh: auto_approve for a read-only tool of a vetted server, ask for every other.
ToolDefinition clean_tool_definition(ToolDefinition tool, bool vetted);

// Keeps only the tools whose name occurs once, in list order; every copy of a repeated name goes, each such name
// logged once as a warning "mcp-<server id>: dropped tool <name>, listed <count> times".
std::vector<ToolDefinition> drop_duplicate_tools(std::string_view server_id, std::vector<ToolDefinition> tools);

// A cached list made ready for offering: every entry cleaned, then duplicates dropped.
std::vector<ToolDefinition> prepare_tool_list(
    std::string_view server_id, std::vector<ToolDefinition> tools, bool vetted);

// The tools a server listed (its objects as sent), in order, as cleaned definitions: name; title, else the
// annotations' title; description ("" when none); inputSchema; read_only and open_world from the annotations'
// readOnlyHint and openWorldHint. Everything else about a tool is dropped. Duplicates are not removed here.
// A tool that is not an object with a string "name" and an object "inputSchema" (or whose title, description,
// annotations or hints have the wrong type) fails the whole list, naming its position, never its texts.
Result<std::vector<ToolDefinition>> convert_server_tools(const std::vector<core::Json>& listed, bool vetted);

// The result of a tool call as the dispatch reads it: "content" and, only when the server sent them,
// "structuredContent", "isError" and "resultType"; every object in it in ascending key order. Everything else
// the server sent with the result is dropped.
core::Json shape_call_result(core::Json answer);

// What a tool of a tool server exposes: private data and an outside service always; sends data out unless the
// server is vetted and the tool is read-only and closed-world (open_world present and false). A name that is not
// in `tools` sends data out.
ToolExposure mcp_tool_exposure(const std::vector<ToolDefinition>& tools, std::string_view tool_name, bool vetted);

} // namespace zelvo::tools::connectors::mcp
