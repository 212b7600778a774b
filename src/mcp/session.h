#pragma once
// A Model Context Protocol client session: JSON-RPC 2.0 over a Transport, the initialize handshake, tool
// listing and tool calls.
//
// Ownership and threads: a Session owns its transport. A reader task receives every message of the server and
// routes it: answers to the request that waits for them (answers to ids nobody waits for are dropped), "ping" is
// answered at once, other server requests go to the caller's handler of that method or are refused with
// -32601, notifications go to the caller's notification handler. Batches are not part of this client: a server
// that sends one, or a line that is not a JSON-RPC message, ends the session. Requests may be sent from several
// tasks at once. Dropping or closing the session closes the transport (a stdio server's process group is
// killed); requests still waiting then fail.
//
// Errors: a transport failure (the message could not be sent, the connection ended, the session was closed)
// has kind Io or Closed, see is_transport_failure; a deadline kind Timeout; an error answer of the server kind
// Message ("server error <code>: <message>"); an answer of the wrong shape kind Json.

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "mcp/transport.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::mcp {

// The protocol version asked for, and every version accepted in the server's answer.
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
inline constexpr std::string_view kSupportedProtocolVersions[]
    = { "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05" };

// The name this library reports as its clientInfo (the version is the build's).
inline constexpr std::string_view kClientName = "zelvo-mcp";

// The bounds of one tool listing, so that a server that never stops paging (a fault, or a hostile server) cannot
// hold a connect forever or make the client collect tools until memory runs out. No real server comes near them:
// the largest known lists have a few hundred tools in one to a few pages.
struct ListLimits {
    std::size_t max_pages { 1000 };
    std::size_t max_tools { 10000 };
    // The text of the tool definitions and cursors, counted as compact JSON.
    std::size_t max_bytes { 16 * 1024 * 1024 };
    // The whole listing, from its first request to its last answer.
    std::chrono::milliseconds deadline { std::chrono::seconds(30) };
};

// Answers one server request: the result object, or an error that is answered as -32603 with its text.
using RequestHandler = std::function<core::Task<Result<core::Json>>(core::Json params)>;

// Sees one server notification (its method and params, null when it has none) on the reader task; must not
// block.
using NotificationHandler = std::function<void(const std::string& method, const core::Json& params)>;

struct SessionOptions {
    // Server requests the caller answers, by method name ("ping" is always answered by the session).
    std::map<std::string, RequestHandler, std::less<>> request_handlers {};
    NotificationHandler on_notification {};
};

// What the server said about itself in the handshake.
struct ServerDescription {
    std::string protocol_version;
    core::Json server_info; // the server's "serverInfo" object
    core::Json capabilities; // the server's "capabilities" object
    std::optional<std::string> instructions;
};

// Whether the error means the connection failed rather than the server answering badly.
bool is_transport_failure(const Error& error);

class Session {
public:
    // Runs the handshake over `transport`: "initialize" (asking for kLatestProtocolVersion, no client
    // capabilities, our clientInfo), then "notifications/initialized". The whole handshake must end within
    // `deadline` (else a Timeout error). A server answering with a version this client does not support, or an
    // answer without the members of an initialize result, fails the start. On any failure the transport is
    // closed.
    static core::Task<Result<std::unique_ptr<Session>>> start(
        std::unique_ptr<Transport> transport, SessionOptions options, std::chrono::milliseconds deadline);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session(); // closes

    const ServerDescription& server() const { return m_server; }

    // Sends a request and waits for its answer's result, for at most `deadline`. When the deadline passes, or
    // the awaiting task is dropped, the server is told with "notifications/cancelled" and a late answer is
    // dropped.
    core::Task<Result<core::Json>> request(
        std::string method, std::optional<core::Json> params, std::chrono::milliseconds deadline);

    core::Task<Result<void>> notify(std::string method, std::optional<core::Json> params);

    // Every tool of the server, page after page in order ("tools/list", then with each "nextCursor" until an
    // answer has none). The tools are the server's objects as sent. A cursor the server gives twice is an error,
    // and so is a listing that outgrows `limits` (more pages, tools or bytes than they allow, or not finished
    // within their deadline; a request still waiting then is cancelled on the server's side): each with a text
    // that names the limit. The session stays open either way.
    core::Task<Result<std::vector<core::Json>>> list_tools(ListLimits limits = {});

    // Calls a tool: "tools/call" with `name`, and `input` as "arguments" only when it is an object (moved into the
    // request: a caller that owns its input gives it up instead of having it copied). The server's CallToolResult
    // object (an "isError" result is a result, not an error here).
    core::Task<Result<core::Json>> call_tool(std::string name, core::Json input, std::chrono::milliseconds deadline);

    // Whether the session still runs (not closed by us, not ended by the server or a fault).
    bool is_open() const;

    // Ends the session now: the transport is closed and waiting requests fail (Closed). Any thread.
    void close() noexcept;

    struct State;

private:
    explicit Session(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
    ServerDescription m_server;
};

} // namespace zelvo::mcp
