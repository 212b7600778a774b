#include "tools/connectors/mcp/mcp_server_config.h"

#include "core/json_read.h"

namespace zelvo::tools::connectors::mcp {

Result<McpServerConfig> mcp_server_config_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    return McpServerConfig { value };
}

} // namespace zelvo::tools::connectors::mcp
