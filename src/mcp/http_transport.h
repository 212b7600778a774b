#pragma once
// The Streamable HTTP transport: every message of the client is POSTed to the server's one URL; the server
// answers a request with one JSON message or with an event stream that carries the answer (and any requests
// and notifications of its own before it); notifications and answers of the client are acknowledged with 202
// (200 is taken as well). After the handshake the server may also keep an event stream of its own open to a GET
// of the URL; a server that refuses it is fine.
//
// Sessions: the Mcp-Session-Id the server gives with its answer to "initialize" goes with every later request,
// and from protocol version 2025-06-18 on the negotiated version too (MCP-Protocol-Version). A 404 to a request
// carrying the session id means the server has forgotten the session: the connection ends. Closing sends a
// DELETE for the session (a refusal of it is fine).
//
// Broken streams: when an event stream breaks off before the answer it carries, and the server gave its events
// ids, the transport asks for the rest by GET with Last-Event-ID after the server's retry interval (1 s when
// it named none), a few times at most; otherwise the request fails.
//
// Threads and ownership: as for every Transport. The transport's work in flight (exchanges, the server's event
// stream, the closing DELETE) shares what it needs with the transport and ends when the transport is closed,
// except the DELETE, which has a time-out of its own.

#include "core/http.h"
#include "mcp/stdio_transport.h"
#include "mcp/transport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::mcp {

struct HttpServerSpec {
    std::string url; // http or https
    // Sent with every request. The transport's own headers (Accept, Content-Type, Mcp-Session-Id,
    // MCP-Protocol-Version, Last-Event-ID, and Authorization when `authorization` is set) replace entries of
    // the same name.
    std::vector<core::HttpHeader> headers {};
    // The value of the Authorization header for the next request (for example "Bearer <token>"), none to send
    // none. Called before every request, on a task; a failure fails that request. What it captures must be
    // owned by it: work in flight may call it after the transport was dropped.
    std::function<core::Task<Result<std::optional<std::string>>>()> authorization {};
    // Told when the server refuses a request's credentials (401, or 403) with the status and the
    // WWW-Authenticate header ("" when none); the request then fails. Any thread; must not block.
    std::function<void(long status, std::string challenge)> on_refused {};
    // The largest message (a JSON answer, one event's data) accepted; a larger one fails its request.
    std::size_t message_cap { kDefaultLineCap };
    // The limit for acknowledging one notification or answer of the client.
    std::chrono::milliseconds post_timeout { std::chrono::seconds(30) };
};

// Checks the URL and headers and makes the transport; nothing is sent before the first message.
Result<std::unique_ptr<Transport>> start_http_transport(core::HttpClient client, HttpServerSpec spec);

} // namespace zelvo::mcp
