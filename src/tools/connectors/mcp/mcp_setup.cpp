// Connect and forget of a tool server's connector: the secrets the user typed, the check of what is stored, and
// the OAuth sign-in in the browser.

#include "oauth/flow.h"
#include "tools/connectors/mcp/mcp_connector.h"
#include "tools/connectors/mcp/mcp_credential_input.h"

#include <fmt/format.h>

#include <utility>

namespace zelvo::tools::connectors::mcp {

using core::Json;

namespace {

// Writes one typed value when it is there and not empty; the first failure ends connect with the store's text.
core::Task<Result<bool>> write_typed(const BoundSecretStore& store, std::string name, const std::string* value)
{
    // An absent or empty value writes nothing and reports false, so an empty field never replaces
    // a stored secret; true tells connect that something was actually written.
    if (!value || value->empty())
        co_return false;
    auto written = co_await store.write_secret(std::move(name), core::SecretBytes::copy_of(*value));
    CO_TRY(written);
    co_return true;
}

// Gives a pointer into the map, or nullptr when the name is missing, which write_typed then skips
// like an empty value; the pointer is valid only while the map lives.
template <class Map> const std::string* find_value(const Map& map, const std::string& name)
{
    auto found = map.find(name);
    return found == map.end() ? nullptr : &found->second;
}

} // namespace

// Writes what was typed, then reads back from the store what is there, and starts browser sign-in
// only when nothing is stored. On Present it returns whether this call wrote anything; after a
// successful sign-in it returns true.
core::Task<tl::expected<bool, ConnectorAuthError>> McpConnector::connect(
    std::optional<Json> credentials, bool background)
{
    auto input = mcp_credential_input_from_json(credentials);
    if (!input)
        co_return tl::unexpected(ConnectorAuthError::authentication_failed(
            fmt::format("invalid MCP credentials: {}", input.error().text())));

    // The names to write, in order: the client secret first, whatever the transport, then what the
    // configuration names (entries it does not name are ignored).
    std::vector<std::pair<std::string, const std::string*>> writes;
    // The client secret goes under "<id>:client_secret" for both transports, ahead of every other
    // write.
    if (input->client_secret)
        writes.emplace_back(m_id + ":client_secret", &*input->client_secret);
    // Each declared secret_env name becomes "<id>:env:<name>"; e.g. secret_env {"A","B"} with only
    // A typed writes just "<id>:env:A", since B's null value is skipped.
    if (const auto* stdio = std::get_if<McpStdioConfig>(&m_config.transport)) {
        for (const auto& name : stdio->secret_env)
            writes.emplace_back(m_id + ":env:" + name, find_value(input->env, name));
    } else {
        const auto& auth = std::get<McpHttpConfig>(m_config.transport).auth;
        // A token is stored only for token auth; a token typed for any other auth kind is dropped.
        if (std::holds_alternative<TokenAuth>(auth) && input->token)
            writes.emplace_back(m_id + ":token", &*input->token);
        // Only header names from the configuration are written; typed headers under other names
        // are ignored.
        if (const auto* headers = std::get_if<HeadersAuth>(&auth)) {
            for (const auto& header : headers->headers)
                writes.emplace_back(m_id + ":header:" + header.name, find_value(input->headers, header.name));
        }
    }
    // Becomes true once any write happened, and is what connect returns when the store already
    // reports credentials present.
    bool stored = false;
    for (auto& [name, value] : writes) {
        // Writes run one at a time in list order; the first failure ends connect, and the writes
        // before it stay stored.
        auto written = co_await write_typed(*m_store, std::move(name), value);
        if (!written)
            co_return tl::unexpected(ConnectorAuthError::authentication_failed(written.error().text()));
        stored = stored || *written;
    }

    // The state comes from the store, not from the writes, so credentials stored earlier also
    // count as Present.
    const CredentialState state = co_await mcp_credential_state(*m_store, m_config);
    set_credential_state(state);
    switch (state) {
    case CredentialState::StoreFailed:
        co_return tl::unexpected(ConnectorAuthError::authentication_failed(
            "secure storage is unavailable, so stored credentials could not be read"));
    case CredentialState::Present:
        co_return stored;
    case CredentialState::Missing:
        break;
    }
    // Browser sign-in is tried only for an HTTP server with OAuth auth and only outside a
    // background call; every other Missing case asks for setup.
    const auto* http = std::get_if<McpHttpConfig>(&m_config.transport);
    if (!http || !std::holds_alternative<OAuthAuth>(http->auth) || background)
        co_return tl::unexpected(ConnectorAuthError::requires_setup());
    auto signed_in = co_await sign_in();
    CO_TRY(signed_in);
    // After a successful flow the state is set to Present directly, without reading the store
    // again.
    set_credential_state(CredentialState::Present);
    co_return true;
}

// Needs an HTTP transport with OAuth auth, which connect checks before calling. The request is
// built from configuration and context, the flow runs against oauth_store(), and a Cancelled error
// maps to cancelled() while any other failure becomes authentication_failed with its text.
core::Task<tl::expected<void, ConnectorAuthError>> McpConnector::sign_in()
{
    const auto& http = std::get<McpHttpConfig>(m_config.transport);
    const auto& settings = std::get<OAuthAuth>(http.auth);
    oauth::OauthFlowRequest request;
    request.server_url = http.url;
    // With a configured client id the client is resolved first; if that fails, sign-in stops
    // before the browser opens.
    if (settings.client_id) {
        auto client = co_await configured_client(*settings.client_id);
        if (!client)
            co_return tl::unexpected(ConnectorAuthError::authentication_failed(client.error().text()));
        request.client = std::move(*client);
    }
    request.scopes = settings.scopes;
    request.authorize_params.assign(settings.authorize_params.begin(), settings.authorize_params.end());
    // True only when the context provides a deep_link callback and that callback returns true for
    // this configuration.
    request.deep_link = m_context.deep_link && m_context.deep_link(m_config);
    request.wait = m_context.callback_wait;
    request.callback_ports = m_context.callback_ports;
    const core::HttpClient client = oauth_http_client(m_context.http);
    auto signed_in = co_await oauth::run_oauth_flow(client, std::move(request), m_context.browser, oauth_store());
    if (!signed_in) {
        if (signed_in.error().kind() == ErrorKind::Cancelled)
            co_return tl::unexpected(ConnectorAuthError::cancelled());
        co_return tl::unexpected(ConnectorAuthError::authentication_failed(signed_in.error().text()));
    }
    co_return tl::expected<void, ConnectorAuthError> {};
}

// Deletes one name at a time; the first failed deletion stops the loop, leaving earlier names
// deleted and the credential state unchanged.
core::Task<Result<void>> McpConnector::forget()
{
    std::vector<std::string> names;
    if (const auto* stdio = std::get_if<McpStdioConfig>(&m_config.transport)) {
        for (const auto& name : stdio->secret_env)
            names.push_back(m_id + ":env:" + name);
    } else {
        // For HTTP servers the bare id is deleted alongside the token and header entries.
        names.push_back(m_id);
        names.push_back(m_id + ":token");
        if (const auto* headers = std::get_if<HeadersAuth>(&std::get<McpHttpConfig>(m_config.transport).auth)) {
            for (const auto& header : headers->headers)
                names.push_back(m_id + ":header:" + header.name);
        }
    }
    for (auto& name : names) {
        auto deleted = co_await m_store->delete_secret(std::move(name));
        CO_TRY(deleted);
    }
    set_credential_state(CredentialState::Missing);
    co_return Result<void> {};
}

} // namespace zelvo::tools::connectors::mcp
