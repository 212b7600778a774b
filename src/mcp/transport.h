#pragma once
// The carrier of one Model Context Protocol connection: whole JSON-RPC messages in both directions, nothing
// about their meaning. The stdio transport (stdio_transport.h) is one; an HTTP transport fits the same shape
// (it queues the messages of its answers and event streams for receive).

#include "core/result.h"
#include "core/runtime.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::mcp {

// The log target of the client's sessions and transports.
inline constexpr std::string_view kLogTarget = "zelvo_lib::mcp";

class Transport {
public:
    virtual ~Transport() = default;

    // Sends one message (compact JSON text, no line break inside). Several tasks may send at once: messages are
    // never interleaved. Fails with kind Io (or Closed once the transport is closed) when the message could not
    // be handed over.
    virtual core::Task<Result<void>> send(std::string message) = 0;

    // The next message from the server, or none when the server ended the connection. Called by one task at a
    // time (the session's reader). An error (a line over the cap, a read failure) ends the connection too.
    virtual core::Task<Result<std::optional<std::string>>> receive() = 0;

    // Ends the connection now: a pending receive then ends, later sends fail. Any thread; repeated calls do
    // nothing more. For a child process this kills its whole process group.
    virtual void close() noexcept = 0;

    // For a transport that carries each request on an exchange of its own (HTTP): where to report a request
    // that ended without an answer (its id, and why). The session sets it once, before its first send; it may
    // then be called on any thread. Transports that answer only through receive ignore it.
    virtual void set_request_failure_handler(std::function<void(std::int64_t id, Error why)> handler) { (void)handler; }
};

} // namespace zelvo::mcp
