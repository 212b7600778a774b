/*
 * Builds an account's tool-server connectors. The saved list is loaded off the async thread, then
 * migrate_tool_servers clears the credentials of each server still on the retired endpoint,
 * rewrites it and saves the list once. The experimental presets are then filtered by the flag, and
 * each connector is built in turn. The pure helpers make every decision and the coroutines do the
 * I/O. moved_to_current_endpoint relies on uses_retired_endpoint having returned true for the same
 * server, because its std::get calls throw on any other transport or authentication.
 */
#include "tools/assembly/tool_servers.h"

#include "core/log.h"
#include "core/url.h"
#include "feature_flags/desktop_feature_flags.h"
#include "feature_flags/experimental_presets.h"
#include "tools/connectors/mcp/credentials.h"
#include "tools/connectors/mcp/mcp_connector.h"
#include "tools/connectors/mcp/mcp_servers_file.h"
#include "tools/connectors/mcp/tool_server_endpoints.h"

#include <utility>
#include <variant>

namespace zelvo::tools::assembly {

namespace {

using connectors::mcp::McpHttpConfig;
using connectors::mcp::OAuthAuth;

constexpr std::string_view kToolsLogTarget = "zelvo_lib::tools";
constexpr std::string_view kMcpLogTarget = "zelvo_lib::tools::connectors::mcp";
constexpr std::string_view kMigrationsLogTarget = "zelvo_lib::tools::connectors::mcp::migrations";

// Strips every trailing slash, so "/v1/mcp//" becomes "/v1/mcp", while "/" becomes "" and so never
// matches.
std::string_view without_trailing_slashes(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

} // namespace

const std::vector<std::string>& current_endpoint_scopes()
{
    static const std::vector<std::string> scopes { "read:me", "read:account", "offline_access",
        "read:jira:agent-interface", "write:jira:agent-interface", "search:jira:agent-interface",
        "read:confluence:agent-interface", "write:confluence:agent-interface", "search:confluence:agent-interface",
        "search:rovo:agent-interface" };
    return scopes;
}

bool uses_retired_endpoint(const McpServerConfig& server, std::string_view host)
{
    const auto* http = std::get_if<McpHttpConfig>(&server.transport);
    // Non-HTTP transports and other authentication kinds drop out before any URL parsing.
    if (!http || !std::holds_alternative<OAuthAuth>(http->auth))
        return false;
    auto url = core::parse_absolute_url(http->url);
    // The authority check comes first, so a URL without a host never reaches the host comparison.
    if (!url || !url->has_authority() || url->encoded_host() != host)
        return false;
    const std::string_view path = without_trailing_slashes(url->encoded_path());
    return path == "/v1/mcp" || path == "/v1/sse";
}

McpServerConfig moved_to_current_endpoint(McpServerConfig server, std::string_view host)
{
    // std::get throws std::bad_variant_access unless the transport is HTTP with OAuth, which is
    // the precondition uses_retired_endpoint guarantees.
    auto& http = std::get<McpHttpConfig>(server.transport);
    http.url = "https://" + std::string(host) + "/v2/mcp";
    std::get<OAuthAuth>(http.auth).scopes = current_endpoint_scopes();
    return server;
}

std::vector<McpServerConfig> servers_to_build(std::vector<McpServerConfig> servers, bool experimental_enabled)
{
    if (experimental_enabled)
        return servers;
    std::erase_if(
        servers, [](const McpServerConfig& server) { return feature_flags::is_experimental_server(server.id); });
    return servers;
}

core::Task<std::vector<McpServerConfig>> migrate_tool_servers(account::AccountId account,
    std::shared_ptr<const auth::SecretStore> store, std::vector<McpServerConfig> servers, std::string_view host)
{
    std::vector<std::string> moved;
    // Iterates by reference so a rewrite lands in the list that is returned.
    for (auto& server : servers) {
        if (!uses_retired_endpoint(server, host))
            continue;
        // The tokens were obtained for the old endpoint: they go before the server points anywhere else.
        std::vector<McpServerConfig> old_config { server };
        // The one-entry list holds the server's configuration before the move, so the keys cleared
        // are the old configuration's.
        auto cleared = co_await connectors::mcp::clear_mcp_credentials(*store, server.id, std::move(old_config));
        if (!cleared) {
            log::warn(kMigrationsLogTarget, "{}: failed to drop legacy OAuth credentials, will retry: {}", server.id,
                cleared.error().text());
            // The server stays on the old endpoint and out of `moved`, so the next build finds it
            // again and retries.
            continue;
        }
        server = moved_to_current_endpoint(std::move(server), host);
        moved.push_back(server.id);
    }
    // With nothing moved there is no save, so an untouched file is never rewritten.
    if (moved.empty())
        co_return servers;

    // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
    auto save = [account = std::move(account), servers] { return connectors::mcp::save_mcp_servers(account, servers); };
    // The closure holds its own copy of the list, so `servers` stays intact for the return.
    auto saved = co_await core::spawn_blocking(std::move(save));
    if (saved) {
        for (const auto& id : moved)
            log::info(kMcpLogTarget, "{}: moved to the current MCP endpoint; reconnect required", id);
    } else {
        log::warn(kMcpLogTarget, "failed to save migrated MCP servers, will retry: {}", saved.error().text());
    }
    // Returned even when the save failed, so this build uses the moved servers while the file
    // keeps the old ones until a later build's save succeeds.
    co_return servers;
}

Result<std::vector<McpServerConfig>> saved_tool_servers(const account::AccountId& account)
{
    return connectors::mcp::load_mcp_servers(account);
}

core::Task<std::vector<std::shared_ptr<Connector>>> build_tool_server_connectors(
    shell::App app, account::AccountId account)
{
    std::vector<std::shared_ptr<Connector>> built;
    // One store serves both the migration and every connector build.
    std::shared_ptr<const auth::SecretStore> store = auth::AccountSecretStore::for_account(account);
    // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
    auto load = [account] { return connectors::mcp::load_mcp_servers(account); };
    auto loaded = co_await core::spawn_blocking(std::move(load));
    if (!loaded) {
        log::error(kToolsLogTarget, "failed to build MCP connectors: {}", loaded.error().text());
        co_return built;
    }
    auto migrated = co_await migrate_tool_servers(account, store, std::move(*loaded), connectors::mcp::kMigrationHost);

    auto flags = app.try_state<feature_flags::DesktopFeatureFlags>();
    // try_state gives nothing when the flags are not registered, which counts as off.
    const bool experimental = flags && feature_flags::experimental_connectors_enabled(*flags);
    // Builds run one at a time, each awaited before the next starts.
    for (auto& server : servers_to_build(std::move(migrated), experimental)) {
        auto connector = co_await connectors::mcp::build_mcp_connector(app, account, std::move(server), store);
        built.push_back(std::move(connector));
    }
    co_return built;
}

} // namespace zelvo::tools::assembly
