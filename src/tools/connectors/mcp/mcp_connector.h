#pragma once
// The connector of one configured tool server: its tools come from the server over the Model Context Protocol
// (stdio or streamable HTTP, src/mcp), with the last listed tools cached while it is disconnected.
//
// Life of a connector: built without contacting the server (tools = the cached list, credential state read from
// the secret store); the registry opens its session (the server is started or reached, the handshake runs, the
// listed tools replace the cached ones and are cached); calls run over the session one at a time; closing ends
// the session and brings the cached list back. A changed configuration gets a new connector, never an edit.
//
// Threads: every operation may be called from any task at the same time. The session slot is guarded by an
// asynchronous mutex that an open holds for its whole run, a call from the moment it has the slot until its
// answer, and a close while it ends the session; so one server's opens, calls and closes run one at a time. The
// tool list and the credential state have locks of their own and are read without waiting for the session.

#include "account/account_id.h"
#include "core/async_mutex.h"
#include "core/guarded.h"
#include "core/http.h"
#include "core/pooled_task.h"
#include "core/runtime.h"
#include "oauth/callback.h"
#include "oauth/flow.h"
#include "shell/app.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/mcp/catalog_presets.h"
#include "tools/connectors/mcp/credentials.h"
#include "tools/connectors/mcp/mcp_server_config.h"
#include "tools/connectors/mcp/tool_cache.h"
#include "tools/registry/connector.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::mcp {
class Session;
}

namespace zelvo::tools::connectors::mcp {

inline constexpr std::string_view kMcpLogTarget = "zelvo_lib::tools::connectors::mcp";

// The limit of the initialize handshake, for every transport.
inline constexpr std::chrono::seconds kHandshakeDeadline { 30 };
// The limit of one tool call, counted from the moment the call holds the session.
inline constexpr std::chrono::seconds kCallTimeout { 60 };
// Whether the server signs in through the deep link rather than a loopback listener: an HTTP server whose URL
// parses with scheme "https", host kDeepLinkHost (tool_server_endpoints.h, a build setting) and path "/mcp" once
// trailing "/" are removed (port, query and fragment play no part).
bool uses_deep_link_redirect(const McpServerConfig& config);

// "korvan-zelvo://oauth/callback" for a deep-link server, else "http://127.0.0.1:<port>/callback".
std::string oauth_redirect_uri(const McpServerConfig& config, std::uint16_t port);

// What the connector needs of the program beyond its configuration. The App-based build fills it from the
// program; tests give their own browser, deadlines and ports.
struct McpConnectorContext {
    // The program's HTTP client (no User-Agent of its own); OAuth requests go through oauth_http_client of it.
    core::HttpClient http;
    // Opens an authorization page in the user's browser.
    std::shared_ptr<oauth::BrowserOpener> browser;
    std::chrono::milliseconds handshake_deadline { kHandshakeDeadline };
    std::chrono::milliseconds call_timeout { kCallTimeout };
    // Whether a server signs in through the deep link (uses_deep_link_redirect unless a test says otherwise).
    std::function<bool(const McpServerConfig&)> deep_link { uses_deep_link_redirect };
    std::vector<std::uint16_t> callback_ports { oauth::kCallbackPorts.begin(), oauth::kCallbackPorts.end() };
    std::chrono::steady_clock::duration callback_wait { oauth::kCallbackWait };
};

// The context of the program: its HTTP client and the shell's browser opener (shell::BrowserOpener, run on the
// blocking pool; the URL is never logged).
McpConnectorContext program_connector_context(shell::App app);

// Builds the connector of `config` without contacting the server: its credential state is read through a
// BoundSecretStore over `account_store`, its tools are the cached list. Never fails. Called by the connector set
// build, by "save_mcp_server" and by the feature-flag command.
core::Task<std::shared_ptr<Connector>> build_mcp_connector(shell::App app, account::AccountId account,
    McpServerConfig config, std::shared_ptr<const auth::SecretStore> account_store);

class McpConnector;

// The same with a context of the caller's choice.
core::Task<std::shared_ptr<McpConnector>> build_mcp_connector_with(McpConnectorContext context,
    account::AccountId account, McpServerConfig config, std::shared_ptr<const auth::SecretStore> account_store);

// Whether the server has credentials to ask for: a stdio server with secret_env names, or an HTTP server whose
// authentication is not "none".
bool needs_credentials(const McpServerConfig& config);

class McpConnector final : public Connector, public ConnectorSetup, public ConnectorSession {
public:
    // Use build_mcp_connector: the constructor takes what the build has read.
    McpConnector(McpConnectorContext context, McpServerConfig config, std::shared_ptr<BoundSecretStore> store,
        McpToolCache cache, Vetting vetting, std::vector<ToolDefinition> tools, CredentialState state);
    ~McpConnector() override;

    // ---- Connector ----
    std::string_view id() const override { return m_id; }
    // Display name and description from the configuration, version "1.0.0", the built-in icon of the id when
    // there is one, and the transport as the auth (stdio: command, args, env, secret_env names; HTTP: the URL only).
    ConnectorDescriptor descriptor() const override;
    // The held list itself, without a copy; tool_fingerprint answers with the fingerprints computed when the list
    // was installed.
    std::shared_ptr<const std::vector<ToolDefinition>> shared_tools() const override;
    std::optional<std::string> tool_fingerprint(std::string_view tool_name) const override;
    // The fingerprint inside the held list, which it keeps alive.
    std::shared_ptr<const std::string> shared_tool_fingerprint(std::string_view tool_name) const override;
    // Every name: the server answers for the tools it has, which may be more than the list held here.
    bool offers_tool(std::string_view) const override { return true; }
    // A copy of the held list, for a caller that keeps its own (not the road, which reads shared_tools).
    std::vector<ToolDefinition> tools() const;
    // None when the server has no credentials to ask for; else by the credential state: none, "Not connected",
    // "Secure storage is unavailable".
    std::optional<std::string> status() const override;
    bool is_vetted() const override { return m_vetting.vetted; }
    ToolExposure tool_exposure(std::string_view tool_name) const override;
    // Input and result logged (the result without its images); image items travel as stored files with the file
    // transport; large results are previewed from their normalised form.
    ToolHandling tool_handling(std::string_view tool_name, const core::Json& input) const override;
    // True only for a vetted audited preset whose read-only operations for `tool_name` list the input's string
    // "operation" exactly.
    bool is_read_only_call(std::string_view tool_name, const core::Json& input) const override;
    ConnectorSetup* setup() const override;
    ConnectorSession* session() const override;

    // ---- ConnectorSession ----
    // Starts or reaches the server, handshakes, lists and installs its tools (and caches them). At once when a
    // session is stored.
    core::Task<ToolResult<void>> open() override;
    // Ends the session, if any, and brings back the cached tools.
    core::Task<void> close() override;

    // ---- ConnectorSetup ----
    core::Task<tl::expected<bool, ConnectorAuthError>> connect(
        std::optional<core::Json> credentials, bool background) override;
    core::Task<Result<void>> forget() override;

    // ---- the connector's own ----
    const McpServerConfig& config() const { return m_config; }
    CredentialState credential_state() const { return m_state.load(); }
    void set_credential_state(CredentialState state) { m_state.store(state); }
    // Whether a session is stored (it may have ended on the server's side since).
    bool has_session() const;

protected:
    StartedCall start_call(std::string tool_name, core::Json input) const override;
    // Opens first, so that the check runs against the freshly listed tools.
    StartedCall start_read_only_call(std::string tool_name, core::Json input) const override;

private:
    // The installed tools with each one's fingerprint (same positions), computed once when the list is
    // installed. Never changed: a new list replaces the whole record.
    struct ToolList {
        std::vector<ToolDefinition> tools;
        std::vector<std::optional<std::string>> fingerprints;
    };
    static std::shared_ptr<const ToolList> make_tool_list(std::vector<ToolDefinition> tools);
    std::shared_ptr<const ToolList> tool_list() const;
    void install_tools(std::vector<ToolDefinition> tools);

    std::shared_ptr<McpConnector> self() const;
    core::Task<ToolResult<void>> open_locked();
    core::Task<ToolResult<std::unique_ptr<zelvo::mcp::Session>>> start_stdio_session();
    core::Task<ToolResult<std::unique_ptr<zelvo::mcp::Session>>> start_http_session();
    core::Task<ToolResult<std::unique_ptr<zelvo::mcp::Session>>> start_oauth_session();
    // The server's OAuth credentials in the secret store, as the OAuth client's store.
    std::shared_ptr<oauth::CredentialStore> oauth_store() const;
    // The configured client id with the client secret the user typed, when one is stored and not empty.
    core::Task<Result<oauth::ClientIdentity>> configured_client(std::string client_id) const;
    core::PooledTask<ToolResult<core::Json>> call(std::string tool_name, core::Json input, bool read_only);
    core::Task<tl::expected<void, ConnectorAuthError>> sign_in();

    const McpConnectorContext m_context;
    const std::string m_id;
    const McpServerConfig m_config;
    const std::shared_ptr<BoundSecretStore> m_store;
    const McpToolCache m_cache;
    const Vetting m_vetting;
    mutable core::Guarded<std::shared_ptr<const ToolList>> m_tools; // never null
    mutable core::AsyncMutex m_session_mutex;
    std::unique_ptr<zelvo::mcp::Session> m_session; // only under m_session_mutex
    std::atomic<CredentialState> m_state;
};

} // namespace zelvo::tools::connectors::mcp
