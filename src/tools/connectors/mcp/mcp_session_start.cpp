// The session of a tool server's connector: the open (transport start, handshake, tool listing, cache), the
// stdio and HTTP transport starts, and the tool call over the stored session.

#include "core/log.h"
#include "core/text.h"
#include "mcp/http_transport.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "oauth/client.h"
#include "tools/command_path/command_path.h"
#include "tools/connectors/mcp/mcp_connector.h"
#include "tools/connectors/mcp/mcp_tools.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

namespace zelvo::tools::connectors::mcp {

using core::Json;
using zelvo::mcp::Session;

namespace {

using SessionResult = ToolResult<std::unique_ptr<Session>>;

// Durations as the error texts write them: "30s", or "250ms" for a part of a second.
std::string duration_text(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + "s";
    return std::to_string(duration.count()) + "ms";
}

// Whether a failed request means the connection failed (sending, a closed transport, a dropped task, an HTTP
// exchange that got no answer), rather than the server answering badly.
bool is_connection_failure(const Error& error)
{
    return zelvo::mcp::is_transport_failure(error) || error.kind() == ErrorKind::Cancelled
        || error.kind() == ErrorKind::Http;
}

// The header map of a request: names lower-cased, a later entry replacing an earlier one of the same name.
class HeaderMap {
public:
    void set(std::string_view name, std::string value) { m_headers[core::ascii_lower(name)] = std::move(value); }
    std::vector<core::HttpHeader> take()
    {
        std::vector<core::HttpHeader> headers;
        for (auto& [name, value] : m_headers)
            headers.push_back({ name, std::move(value) });
        m_headers.clear();
        return headers;
    }

private:
    std::map<std::string, std::string> m_headers;
};

// The check of one header's name, then of its value; the texts never show the value.
Result<void> check_header_name(std::string_view name)
{
    return core::check_http_headers({ core::HttpHeader { std::string(name), std::string() } });
}
Result<void> check_header_value(std::string_view name, std::string_view value)
{
    return core::check_http_headers({ core::HttpHeader { std::string(name), std::string(value) } });
}

// The configured (not secret) request headers; an empty value is not sent.
ToolResult<HeaderMap> request_header_map(const std::map<std::string, std::string>& request_headers)
{
    HeaderMap headers;
    for (const auto& [name, value] : request_headers) {
        if (value.empty())
            continue;
        if (auto checked = check_header_name(name); !checked)
            return tl::unexpected(ToolError::execution_failed(
                fmt::format("invalid request header name '{}': {}", name, checked.error().text())));
        if (auto checked = check_header_value(name, value); !checked)
            return tl::unexpected(ToolError::execution_failed(
                fmt::format("invalid request header value for '{}': {}", name, checked.error().text())));
        headers.set(name, value);
    }
    return headers;
}

// A secret the session needs: the store's error as execution failed, missing or empty as not authenticated.
ToolResult<std::string> needed_secret(Result<std::optional<core::SecretBytes>> read)
{
    if (!read)
        return tl::unexpected(ToolError::execution_failed(read.error().text()));
    if (!*read || (*read)->empty())
        return tl::unexpected(ToolError::not_authenticated());
    return std::string((*read)->view());
}

// What the server said when it refused a request's credentials.
struct Refusal {
    std::mutex mutex;
    long status { 0 };
};

bool was_refused(const std::shared_ptr<Refusal>& refusal)
{
    std::lock_guard lock(refusal->mutex);
    return refusal->status != 0;
}

} // namespace

core::Task<ToolResult<void>> McpConnector::open()
{
    auto guard = co_await m_session_mutex.lock();
    if (m_session)
        co_return ToolResult<void> {};
    auto opened = co_await open_locked();
    co_return opened;
}

core::Task<ToolResult<void>> McpConnector::open_locked()
{
    SessionResult started = tl::unexpected(ToolError::not_authenticated());
    if (std::holds_alternative<McpStdioConfig>(m_config.transport))
        started = co_await start_stdio_session();
    else
        started = co_await start_http_session();
    std::unique_ptr<Session> session = CO_TRY(started);

    // The listing has the handshake's deadline for all of its pages, and the session's bounds on their number and
    // size.
    zelvo::mcp::ListLimits limits;
    limits.deadline = m_context.handshake_deadline;
    auto listed = co_await session->list_tools(limits);
    if (!listed) {
        session->close();
        co_return tl::unexpected(
            ToolError::unreachable(fmt::format("{}: listing tools failed: {}", m_id, listed.error().text())));
    }
    auto converted = convert_server_tools(*listed, m_vetting.vetted);
    if (!converted) {
        session->close();
        co_return tl::unexpected(
            ToolError::unreachable(fmt::format("{}: listing tools failed: {}", m_id, converted.error().text())));
    }
    auto tools = drop_duplicate_tools(m_config.id, std::move(*converted));
    co_await core::spawn_blocking([&] { m_cache.save(tools); });
    install_tools(std::move(tools));
    m_session = std::move(session);
    co_return ToolResult<void> {};
}

// The handshake over a started transport, with the texts of an open.
static core::Task<SessionResult> handshake(
    std::string id, std::unique_ptr<zelvo::mcp::Transport> transport, std::chrono::milliseconds deadline)
{
    auto session = co_await Session::start(std::move(transport), {}, deadline);
    if (!session) {
        if (session.error().kind() == ErrorKind::Timeout)
            co_return tl::unexpected(
                ToolError::unreachable(fmt::format("{}: no response within {}", id, duration_text(deadline))));
        co_return tl::unexpected(
            ToolError::unreachable(fmt::format("{}: initialize failed: {}", id, session.error().text())));
    }
    co_return std::move(*session);
}

core::Task<SessionResult> McpConnector::start_stdio_session()
{
    const auto& stdio = std::get<McpStdioConfig>(m_config.transport);

    // The configured values, then the secret ones over them; nothing starts unless every secret is there.
    std::map<std::string, std::string> values = stdio.env;
    for (const auto& name : stdio.secret_env) {
        auto read = co_await m_store->read_secret(m_id + ":env:" + name);
        values[name] = CO_TRY(needed_secret(std::move(read)));
    }

    // The program on this process's search path; the child's PATH is that path, unless configured otherwise.
    const std::string command = stdio.command;
    auto resolved = co_await core::spawn_blocking([&command] {
        auto dirs = search_path_of_this_process();
        auto program = resolve_command(command, dirs);
        return std::make_pair(std::move(dirs), std::move(program));
    });
    if (!resolved)
        co_return tl::unexpected(ToolError::unreachable(fmt::format("{}: {}", m_id, resolved.error().text())));
    auto& [dirs, program] = *resolved;
    if (!program)
        co_return tl::unexpected(
            ToolError::unreachable(fmt::format("{}: {}", m_id, format_command_resolution_error(program.error()))));

    zelvo::mcp::StdioServerSpec spec;
    spec.program = *program;
    spec.args = stdio.args;
    spec.environment = allowed_environment_of_this_process();
    std::map<std::string, std::string> overrides { { "PATH", child_search_path(dirs) } };
    for (auto& [name, value] : values)
        overrides[name] = std::move(value);
    for (auto& [name, value] : overrides) {
        auto same = std::find_if(spec.environment.begin(), spec.environment.end(),
            [&](const core::EnvVar& variable) { return variable.name == name; });
        if (same != spec.environment.end())
            same->value = std::move(value);
        else
            spec.environment.push_back({ name, std::move(value) });
    }
    // Servers print tokens on their standard error: debug level only, never higher.
    spec.on_stderr_line = [id = m_id](std::string line) {
        if (core::is_valid_utf8(line))
            log::debug(kMcpLogTarget, "[{}] {}", id, line);
    };

    auto transport = co_await zelvo::mcp::start_stdio_transport(std::move(spec));
    if (!transport)
        co_return tl::unexpected(
            ToolError::unreachable(fmt::format("{}: failed to start server: {}", m_id, transport.error().text())));
    auto session = co_await handshake(m_id, std::move(*transport), m_context.handshake_deadline);
    co_return session;
}

core::Task<SessionResult> McpConnector::start_http_session()
{
    const auto& http = std::get<McpHttpConfig>(m_config.transport);
    zelvo::mcp::HttpServerSpec spec;
    spec.url = http.url;

    if (const auto* token = std::get_if<TokenAuth>(&http.auth)) {
        auto read = co_await m_store->read_secret(m_id + ":token");
        auto secret = CO_TRY(needed_secret(std::move(read)));
        std::string authorization = token->scheme + " " + secret;
        if (auto checked = check_header_value("Authorization", authorization); !checked)
            co_return tl::unexpected(
                ToolError::execution_failed(fmt::format("invalid Authorization header: {}", checked.error().text())));
        auto headers = CO_TRY(request_header_map(http.request_headers));
        headers.set("authorization", std::move(authorization));
        spec.headers = headers.take();
    } else if (const auto* secret_headers = std::get_if<HeadersAuth>(&http.auth)) {
        auto headers = CO_TRY(request_header_map(http.request_headers));
        for (const auto& header : secret_headers->headers) {
            auto read = co_await m_store->read_secret(m_id + ":header:" + header.name);
            auto secret = CO_TRY(needed_secret(std::move(read)));
            if (auto checked = check_header_name(header.name); !checked)
                co_return tl::unexpected(ToolError::execution_failed(
                    fmt::format("invalid header name '{}': {}", header.name, checked.error().text())));
            std::string value = header.prefix + secret;
            if (auto checked = check_header_value(header.name, value); !checked)
                co_return tl::unexpected(ToolError::execution_failed(
                    fmt::format("invalid value for header '{}': {}", header.name, checked.error().text())));
            headers.set(header.name, std::move(value));
        }
        spec.headers = headers.take();
    } else if (std::holds_alternative<OAuthAuth>(http.auth)) {
        auto session = co_await start_oauth_session();
        co_return session;
    } else {
        auto headers = CO_TRY(request_header_map(http.request_headers));
        spec.headers = headers.take();
    }

    auto transport = zelvo::mcp::start_http_transport(m_context.http, std::move(spec));
    if (!transport)
        co_return tl::unexpected(ToolError::unreachable(fmt::format("{}: {}", m_id, transport.error().text())));
    auto session = co_await handshake(m_id, std::move(*transport), m_context.handshake_deadline);
    co_return session;
}

std::shared_ptr<oauth::CredentialStore> McpConnector::oauth_store() const
{
    return std::make_shared<McpCredentialStore>(m_id, m_store);
}

// A client id the configuration fixes is taken with the secret the user typed by the credential store's load.
core::Task<SessionResult> McpConnector::start_oauth_session()
{
    const auto& http = std::get<McpHttpConfig>(m_config.transport);
    const core::HttpClient client = oauth_http_client(m_context.http);

    auto discovered = co_await oauth::discover(client, http.url, std::nullopt);
    if (!discovered)
        co_return tl::unexpected(
            ToolError::execution_failed(fmt::format("OAuth metadata discovery failed: {}", discovered.error().text())));

    std::shared_ptr<oauth::CredentialStore> store = oauth_store();
    auto loaded = co_await store->load();
    if (!loaded)
        co_return tl::unexpected(
            ToolError::execution_failed(fmt::format("OAuth credential load failed: {}", loaded.error().text())));
    if (!*loaded)
        co_return tl::unexpected(ToolError::not_authenticated());

    auto tokens = std::make_shared<oauth::TokenSource>(client, discovered->server, discovered->resource, store);

    auto headers = CO_TRY(request_header_map(http.request_headers));
    const auto request_headers = headers.take();

    // A refused token is refreshed once when it can be; refused again, or with no refresh possible, the stored
    // sign-in is worthless: it goes, and the server needs connecting again.
    for (int attempt = 0;; ++attempt) {
        auto refusal = std::make_shared<Refusal>();
        auto last_value = std::make_shared<std::pair<std::mutex, std::string>>();
        zelvo::mcp::HttpServerSpec spec;
        spec.url = http.url;
        spec.headers = request_headers;
        spec.authorization = [tokens, last_value]() -> core::Task<Result<std::optional<std::string>>> {
            auto value = co_await tokens->authorization();
            if (value && *value) {
                std::lock_guard lock(last_value->first);
                last_value->second = **value;
            }
            co_return value;
        };
        spec.on_refused = [refusal](long status, std::string) {
            std::lock_guard lock(refusal->mutex);
            refusal->status = status;
        };
        auto transport = zelvo::mcp::start_http_transport(client, std::move(spec));
        if (!transport)
            co_return tl::unexpected(ToolError::unreachable(fmt::format("{}: {}", m_id, transport.error().text())));
        auto session = co_await handshake(m_id, std::move(*transport), m_context.handshake_deadline);
        if (session || !was_refused(refusal))
            co_return session;
        if (attempt == 0) {
            std::string refused;
            {
                std::lock_guard lock(last_value->first);
                refused = last_value->second;
            }
            auto refreshed = co_await tokens->after_refusal(std::move(refused));
            if (refreshed && *refreshed)
                continue;
        }
        auto deleted = co_await m_store->delete_secret(m_id);
        if (!deleted)
            co_return tl::unexpected(ToolError::execution_failed(deleted.error().text()));
        set_credential_state(CredentialState::Missing);
        co_return tl::unexpected(ToolError::not_authenticated());
    }
}

core::Task<Result<oauth::ClientIdentity>> McpConnector::configured_client(std::string client_id) const
{
    auto read = co_await m_store->read_secret(m_id + ":client_secret");
    auto secret = CO_TRY(read);
    oauth::ClientIdentity client { .client_id = std::move(client_id), .client_secret = std::nullopt };
    if (secret && !secret->empty())
        client.client_secret = std::string(secret->view());
    co_return client;
}

core::PooledTask<ToolResult<Json>> McpConnector::call(std::string tool_name, Json input, bool read_only)
{
    // One hold of the session's lock for the open and the call; a free lock is taken without a task of its own.
    core::AsyncMutexGuard guard;
    if (auto free = m_session_mutex.try_lock())
        guard = std::move(*free);
    else
        guard = co_await m_session_mutex.lock();
    if (!m_session) {
        auto opened = co_await open_locked();
        CO_TRY(opened);
    }
    if (read_only)
        CO_TRY(check_read_only(tool_name));
    if (!m_session)
        co_return tl::unexpected(ToolError::unreachable(fmt::format("{}: no session", m_id)));
    const auto timeout = m_context.call_timeout;
    auto answer = co_await m_session->call_tool(tool_name, std::move(input), timeout);
    if (!answer) {
        const Error& error = answer.error();
        if (error.kind() == ErrorKind::Timeout)
            co_return tl::unexpected(ToolError::execution_failed(
                fmt::format("MCP tool '{}' timed out after {}", tool_name, duration_text(timeout))));
        if (is_connection_failure(error))
            co_return tl::unexpected(ToolError::unreachable(fmt::format("{}: {}", m_id, error.text())));
        co_return tl::unexpected(ToolError::execution_failed(fmt::format("MCP tool call failed: {}", error.text())));
    }
    co_return shape_call_result(std::move(*answer));
}

} // namespace zelvo::tools::connectors::mcp
