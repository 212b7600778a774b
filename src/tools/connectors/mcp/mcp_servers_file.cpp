/*
 * Loads and saves an account's list of tool servers as one JSON file in the account folder.
 * mcp_servers_from_text and mcp_servers_to_text are the pure text halves, and each record passes
 * through mcp_server_config_from_json or mcp_server_config_to_json. load_mcp_servers and
 * save_mcp_servers wrap them with the path lookup, the existence, UTF-8 and size checks, and the
 * crash-report messages.
 */
#include "tools/connectors/mcp/mcp_servers_file.h"

#include "core/files.h"
#include "core/json_read.h"
#include "core/text.h"
#include "crash/crash.h"
#include "paths/paths.h"

#include <sys/stat.h>

namespace zelvo::tools::connectors::mcp {

namespace {

constexpr std::string_view kConfigCrashCategory = "zelvo.config";

Result<std::filesystem::path> servers_file(const account::AccountId& account)
{
    return TRY(paths::account_dir(account.view())) / kMcpServersFileName;
}

Result<std::vector<McpServerConfig>> read_servers(const core::Json& list)
{
    return core::read_list(list, mcp_server_config_from_json);
}

} // namespace

Result<std::vector<McpServerConfig>> mcp_servers_from_text(std::string_view text)
{
    // Both accepted shapes reach read_servers: a bare array directly, an object through its
    // "servers" member. An object without that member, such as {}, yields an empty list.
    auto json = TRY(core::parse_strict_json(text));
    if (json.is_array())
        return read_servers(json);
    if (!json.is_object())
        return fail(core::json_type_error("an object with `servers` or an array of servers", json));
    auto servers = TRY(core::read_optional_member(json, "servers", read_servers));
    if (!servers)
        return std::vector<McpServerConfig> {};
    return std::move(*servers);
}

Result<std::string> mcp_servers_to_text(const std::vector<McpServerConfig>& servers)
{
    core::Json list = core::Json::array();
    for (const auto& server : servers)
        list.push_back(mcp_server_config_to_json(server));
    core::Json file = core::Json::object();
    // Always writes the object form, never a bare array, even though both are read.
    file["servers"] = std::move(list);
    return core::to_pretty_json(file);
}

Result<std::vector<McpServerConfig>> load_mcp_servers(const account::AccountId& account)
{
    auto file = TRY(servers_file(account));
    // A file whose attributes cannot be read (normally: it does not exist) is an empty list.
    struct stat attributes;
    if (::stat(file.c_str(), &attributes) != 0)
        return std::vector<McpServerConfig> {};
    auto text = TRY(core::read_file(file));
    // Invalid UTF-8 fails here with an Io error before parsing, so it sends no crash message; only
    // parse and shape failures below do.
    if (!core::is_valid_utf8(text))
        return fail(Error(ErrorKind::Io, "stream did not contain valid UTF-8"));
    auto servers = mcp_servers_from_text(text);
    if (!servers)
        crash::send_crash_message(kConfigCrashCategory, "MCP configuration load failed");
    return servers;
}

Result<void> save_mcp_servers(const account::AccountId& account, const std::vector<McpServerConfig>& servers)
{
    auto file = TRY(servers_file(account));
    TRY(core::create_directories(file.parent_path()));
    // Serialisation and the size check both run before the atomic write, so a failure at either
    // step leaves the existing file untouched.
    auto text = mcp_servers_to_text(servers);
    if (!text) {
        crash::send_crash_message(kConfigCrashCategory, "MCP configuration save failed");
        return fail(std::move(text).error());
    }
    // The loader reads at most core::kMaxReadBytes: a larger list could never be loaded, changed or repaired.
    TRY(core::require_readable_size(kMcpServersFileName, text->size()));
    return core::write_file_atomically(file, *text);
}

} // namespace zelvo::tools::connectors::mcp
