/*
 * Builds a tool server's connector and answers the registry's questions about it from what was
 * read at build time, without contacting the server. The build reads the credential state through
 * a BoundSecretStore, vets the configuration and loads the cached tool list. Tool lists are
 * immutable ToolList records swapped under a lock, so readers keep whichever list they took.
 * Session work (open, call, close) holds m_session_mutex, and close also reinstalls the cached
 * list while still holding it.
 */
#include "tools/connectors/mcp/mcp_connector.h"

#include "core/log.h"
#include "mcp/session.h"
#include "shell/backend.h"
#include "shell/services.h"
#include "tools/connectors/mcp/mcp_tools.h"
#include "tools/connectors/mcp/tool_server_endpoints.h"
#include "tools/icons/builtin_icons.h"
#include "tools/registry/tool_registry.h"

#include <boost/url/parse.hpp>

#include <utility>

namespace zelvo::tools::connectors::mcp {

using core::Json;

namespace {

// The shell's browser opener for the OAuth flow (thread-safe; it never logs the URL).
class ShellBrowser final : public oauth::BrowserOpener {
public:
    explicit ShellBrowser(shell::App app)
        : m_app(std::move(app))
    {
    }
    // Forwards to the shell backend's browser and returns its result unchanged.
    Result<void> open(const std::string& url) override { return m_app.backend().browser().open(url); }

private:
    shell::App m_app;
};

// Only the stdio branch can yield a preset; an HTTP server always gets a null preset, so
// is_read_only_call is false for every HTTP server.
Vetting vet(const McpServerConfig& config)
{
    if (const auto* stdio = std::get_if<McpStdioConfig>(&config.transport)) {
        return vet_stdio_server(StdioServer {
            .command = stdio->command,
            .args = stdio->args,
            .env = stdio->env,
            .secret_env = stdio->secret_env,
        });
    }
    return Vetting { .vetted = vet_http_server(std::get<McpHttpConfig>(config.transport).url), .preset = nullptr };
}

core::Task<std::vector<ToolDefinition>> load_cached_tools(
    const McpToolCache& cache, std::string_view server_id, bool vetted)
{
    // The cache is read on the blocking pool; capturing it by reference is fine because the task
    // is awaited before this frame ends.
    auto loaded = co_await core::spawn_blocking([&cache] { return cache.load(); });
    std::vector<ToolDefinition> tools;
    // A failed load counts as an empty list, which still goes through prepare_tool_list with the
    // vetting flag.
    if (loaded)
        tools = std::move(*loaded);
    co_return prepare_tool_list(server_id, std::move(tools), vetted);
}

} // namespace

bool uses_deep_link_redirect(const McpServerConfig& config)
{
    const auto* http = std::get_if<McpHttpConfig>(&config.transport);
    if (!http)
        return false;
    auto url = boost::urls::parse_uri(http->url);
    // Only scheme, host and path are compared, so a port or query doesn't change the answer.
    if (!url || url->scheme() != "https" || url->host() != kDeepLinkHost)
        return false;
    std::string_view path = url->encoded_path();
    // Example: path "/mcp//" trims to "/mcp" and matches; "/mcp/v2" or an empty path does not.
    while (path.ends_with('/'))
        path.remove_suffix(1);
    return path == "/mcp";
}

std::string oauth_redirect_uri(const McpServerConfig& config, std::uint16_t port)
{
    if (uses_deep_link_redirect(config))
        return std::string(oauth::kDeepLinkRedirect);
    return oauth::loopback_redirect_uri(port);
}

bool needs_credentials(const McpServerConfig& config)
{
    if (const auto* stdio = std::get_if<McpStdioConfig>(&config.transport))
        return !stdio->secret_env.empty();
    // For HTTP, any authentication other than NoAuth counts, whether or not a secret is stored
    // yet.
    return !std::holds_alternative<NoAuth>(std::get<McpHttpConfig>(config.transport).auth);
}

McpConnectorContext program_connector_context(shell::App app)
{
    return McpConnectorContext {
        // Default options pass every check of create(), so this never throws.
        .http = core::HttpClient::create().value(),
        .browser = std::make_shared<ShellBrowser>(std::move(app)),
    };
}

core::Task<std::shared_ptr<McpConnector>> build_mcp_connector_with(McpConnectorContext context,
    account::AccountId account, McpServerConfig config, std::shared_ptr<const auth::SecretStore> account_store)
{
    // Reading the state through the bound store means secrets stored under another binding count
    // as missing.
    auto store = std::make_shared<BoundSecretStore>(config, std::move(account_store));
    const CredentialState state = co_await mcp_credential_state(*store, config);
    McpToolCache cache(std::move(account), config.id);
    const Vetting vetting = vet(config);
    // The connector starts with the cached tools; the server's own list replaces them only when a
    // session opens.
    auto tools = co_await load_cached_tools(cache, config.id, vetting.vetted);
    co_return std::make_shared<McpConnector>(
        std::move(context), std::move(config), std::move(store), std::move(cache), vetting, std::move(tools), state);
}

core::Task<std::shared_ptr<Connector>> build_mcp_connector(shell::App app, account::AccountId account,
    McpServerConfig config, std::shared_ptr<const auth::SecretStore> account_store)
{
    auto context = program_connector_context(std::move(app));
    // Awaiting here converts the McpConnector pointer to the Connector pointer the registry takes.
    auto built = co_await build_mcp_connector_with(
        std::move(context), std::move(account), std::move(config), std::move(account_store));
    co_return built;
}

McpConnector::McpConnector(McpConnectorContext context, McpServerConfig config, std::shared_ptr<BoundSecretStore> store,
    McpToolCache cache, Vetting vetting, std::vector<ToolDefinition> tools, CredentialState state)
    : m_context(std::move(context))
    , m_id(mcp_connector_id(config.id))
    , m_config(std::move(config))
    , m_store(std::move(store))
    , m_cache(std::move(cache))
    , m_vetting(vetting)
    , m_tools(make_tool_list(std::move(tools)))
    , m_state(state)
{
}

McpConnector::~McpConnector() = default;

std::shared_ptr<McpConnector> McpConnector::self() const
{
    // Requires the connector to be owned by a shared_ptr, as both builds make it; a call started
    // through it keeps the connector alive while it runs.
    return std::const_pointer_cast<McpConnector>(std::static_pointer_cast<const McpConnector>(shared_from_this()));
}

ConnectorDescriptor McpConnector::descriptor() const
{
    AuthMcpServer auth;
    if (const auto* stdio = std::get_if<McpStdioConfig>(&m_config.transport)) {
        auth.transport = McpStdioTransport {
            .command = stdio->command,
            .args = stdio->args,
            .env = stdio->env,
            .secret_env = stdio->secret_env,
        };
    } else {
        // HTTP servers expose only the URL; the authentication settings are left out of the
        // descriptor.
        auth.transport = McpHttpTransport { .url = std::get<McpHttpConfig>(m_config.transport).url };
    }
    return ConnectorDescriptor {
        .id = m_id,
        .display_name = m_config.display_name,
        .description = m_config.description,
        .version = "1.0.0",
        .icon = builtin_connector_icon(m_id),
        .auth = std::move(auth),
    };
}

std::shared_ptr<const McpConnector::ToolList> McpConnector::make_tool_list(std::vector<ToolDefinition> tools)
{
    auto list = std::make_shared<ToolList>();
    list->fingerprints.reserve(tools.size());
    for (const auto& tool : tools)
        list->fingerprints.push_back(tool_definition_fingerprint(tool));
    list->tools = std::move(tools);
    return list;
}

std::shared_ptr<const McpConnector::ToolList> McpConnector::tool_list() const
{
    // Copies the pointer under the lock; a caller keeps the old list alive after install_tools
    // replaces it.
    return m_tools.with([](const std::shared_ptr<const ToolList>& list) { return list; });
}

void McpConnector::install_tools(std::vector<ToolDefinition> tools)
{
    auto list = make_tool_list(std::move(tools));
    m_tools.with([&](std::shared_ptr<const ToolList>& current) { current.swap(list); });
    // The previous list goes here, outside the lock.
}

std::vector<ToolDefinition> McpConnector::tools() const
{
    return tool_list()->tools;
}

std::shared_ptr<const std::vector<ToolDefinition>> McpConnector::shared_tools() const
{
    auto list = tool_list();
    const auto* tools = &list->tools;
    // Aliasing pointer: it points at the tools but owns the whole ToolList, so the fingerprints
    // stay alive too.
    return { std::move(list), tools };
}

std::optional<std::string> McpConnector::tool_fingerprint(std::string_view tool_name) const
{
    const auto list = tool_list();
    // With duplicate names, the first tool's fingerprint answers.
    for (std::size_t i = 0; i < list->tools.size(); ++i) {
        if (list->tools[i].name == tool_name)
            return list->fingerprints[i];
    }
    return std::nullopt;
}

std::shared_ptr<const std::string> McpConnector::shared_tool_fingerprint(std::string_view tool_name) const
{
    auto list = tool_list();
    for (std::size_t i = 0; i < list->tools.size(); ++i) {
        if (list->tools[i].name != tool_name)
            continue;
        const auto& fingerprint = list->fingerprints[i];
        // A tool without a fingerprint gives the same null result as an unknown name.
        if (!fingerprint)
            return nullptr;
        const std::string* held = &*fingerprint;
        return { std::move(list), held };
    }
    return nullptr;
}

std::optional<std::string> McpConnector::status() const
{
    if (!needs_credentials(m_config))
        return std::nullopt;
    switch (credential_state()) {
    case CredentialState::Present:
        return std::nullopt;
    case CredentialState::Missing:
        return "Not connected";
    case CredentialState::StoreFailed:
        return "Secure storage is unavailable";
    }
    // Reached only for a value outside the three states.
    return std::nullopt;
}

ToolExposure McpConnector::tool_exposure(std::string_view tool_name) const
{
    return mcp_tool_exposure(tool_list()->tools, tool_name, m_vetting.vetted);
}

ToolHandling McpConnector::tool_handling(std::string_view, const Json&) const
{
    // The same handling for every tool and input.
    return ToolHandling { .file_shape = FileShape::ImageItems, .normalised_previews = true };
}

bool McpConnector::is_read_only_call(std::string_view tool_name, const Json& input) const
{
    // Example: with a preset, {"operation":"list"} is checked against the preset; a missing or
    // non-string "operation" is never read-only.
    if (!m_vetting.preset || !input.is_object())
        return false;
    auto operation = input.find("operation");
    if (operation == input.end() || !operation->is_string())
        return false;
    return is_read_only_preset_call(*m_vetting.preset, tool_name, operation->get_ref<const std::string&>());
}

ConnectorSetup* McpConnector::setup() const
{
    if (!needs_credentials(m_config))
        return nullptr;
    // The connector is its own setup, offered only when there are credentials to ask for.
    return const_cast<McpConnector*>(this);
}

ConnectorSession* McpConnector::session() const
{
    return const_cast<McpConnector*>(this);
}

bool McpConnector::has_session() const
{
    // A failed try_lock means open, call or close is running, so it answers true rather than
    // waiting.
    auto guard = m_session_mutex.try_lock();
    // A held mutex means an open, a call or a close is running: a session is there or about to change.
    return !guard || m_session != nullptr;
}

core::Task<void> McpConnector::close()
{
    auto guard = co_await m_session_mutex.lock();
    // The session leaves the slot before it is closed, so m_session is already null by then.
    if (auto ending = std::move(m_session)) {
        ending->close();
        ending.reset();
    }
    // The mutex is still held while the cached list is reinstalled, so a waiting open installs the
    // server's tools after this and they aren't overwritten.
    auto tools = co_await load_cached_tools(m_cache, m_config.id, m_vetting.vetted);
    install_tools(std::move(tools));
}

StartedCall McpConnector::start_call(std::string tool_name, Json input) const
{
    // Goes through self() so the started call holds a strong reference; false marks an ordinary
    // call.
    return self()->call(std::move(tool_name), std::move(input), false);
}

StartedCall McpConnector::start_read_only_call(std::string tool_name, Json input) const
{
    return self()->call(std::move(tool_name), std::move(input), true);
}

} // namespace zelvo::tools::connectors::mcp
