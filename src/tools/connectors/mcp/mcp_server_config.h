#pragma once
// The configuration of one tool server (MCP) as the settings page and the web application send it.

#include "core/json.h"
#include "core/result.h"

namespace zelvo::tools::connectors::mcp {

// Current extent: the object is kept as the page sent it; the tool-server work reads its members (id, transport,
// command or URL, ...) and replaces this with the full record. Until then any JSON object is accepted and every
// other JSON type refused.
struct McpServerConfig {
    core::Json fields = core::Json::object();
};

// An object (any members); another JSON type is refused with "expected an object, got {type}".
Result<McpServerConfig> mcp_server_config_from_json(const core::Json& value);

} // namespace zelvo::tools::connectors::mcp
