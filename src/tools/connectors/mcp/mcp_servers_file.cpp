#include "tools/connectors/mcp/mcp_servers_file.h"

#include "core/files.h"
#include "core/json_read.h"
#include "crash/crash.h"
#include "paths/paths.h"

#include <sys/stat.h>

namespace zelvo::tools::connectors::mcp {

namespace {

Result<McpServerConfig> server_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    TRY(core::read_required_member(value, "id", core::read_string));
    return McpServerConfig { value };
}

} // namespace

Result<std::vector<McpServerConfig>> mcp_servers_from_text(std::string_view text)
{
    auto json = TRY(core::parse_strict_json(text));
    if (json.is_array())
        return core::read_list(json, server_from_json);
    if (!json.is_object())
        return fail(core::json_type_error("an object with `servers` or an array of servers", json));
    auto servers = TRY(core::read_optional_member(
        json, "servers", [](const core::Json& list) { return core::read_list(list, server_from_json); }));
    if (!servers)
        return std::vector<McpServerConfig> {};
    return std::move(*servers);
}

Result<std::vector<McpServerConfig>> load_mcp_servers(const account::AccountId& account)
{
    auto file = TRY(paths::account_dir(account.view())) / kMcpServersFileName;
    // A file whose attributes cannot be read (normally: it does not exist) is an empty list.
    struct stat attributes;
    if (::stat(file.c_str(), &attributes) != 0)
        return std::vector<McpServerConfig> {};
    auto text = TRY(core::read_file(file));
    auto servers = mcp_servers_from_text(text);
    if (!servers)
        crash::send_crash_message("zelvo.config", "MCP configuration load failed");
    return servers;
}

std::string mcp_server_id(const McpServerConfig& server)
{
    const auto* id = core::find_member(server.fields, "id");
    return id && id->is_string() ? id->get<std::string>() : std::string();
}

} // namespace zelvo::tools::connectors::mcp
