#pragma once
// Tool-server configurations for tests: a remote server over HTTP and a local one over stdio, each with every field
// set, so that a test changes only the field it is about.

#include "tools/connectors/mcp/mcp_server_config.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::test {

// "Remote", "a remote server", at `url` with `auth` (OAuth by default) and the plain request header "X-Plain: 1".
inline tools::connectors::mcp::McpServerConfig http_server(std::string server_id, std::string url,
    tools::connectors::mcp::HttpAuth auth = tools::connectors::mcp::OAuthAuth {})
{
    return tools::connectors::mcp::McpServerConfig { .id = std::move(server_id),
        .display_name = "Remote",
        .description = "a remote server",
        .transport = tools::connectors::mcp::McpHttpConfig {
            .url = std::move(url), .auth = std::move(auth), .request_headers = { { "X-Plain", "1" } } } };
}

// "Local", no description, running "node server.js" with `env` and the secret variables `secret_env`.
inline tools::connectors::mcp::McpServerConfig stdio_server(
    std::string server_id, std::map<std::string, std::string> env = {}, std::vector<std::string> secret_env = {})
{
    return tools::connectors::mcp::McpServerConfig { .id = std::move(server_id),
        .display_name = "Local",
        .description = std::nullopt,
        .transport = tools::connectors::mcp::McpStdioConfig {
            .command = "node", .args = { "server.js" }, .env = std::move(env), .secret_env = std::move(secret_env) } };
}

// The servers' ids, in list order.
inline std::vector<std::string> ids_of(const std::vector<tools::connectors::mcp::McpServerConfig>& servers)
{
    std::vector<std::string> ids;
    for (const auto& server : servers)
        ids.push_back(server.id);
    return ids;
}

} // namespace zelvo::test
