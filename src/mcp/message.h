#pragma once
// The reader of one JSON-RPC 2.0 message from a server, whatever the transport carried it in.

#include "core/json.h"
#include "core/result.h"

#include <string>
#include <string_view>

namespace zelvo::mcp {

struct IncomingMessage {
    enum class Kind { Answer, Request, Notification };
    Kind kind { Kind::Notification };
    core::Json id; // answers and requests: a string or an integer (an answer's may be anything, even null)
    std::string method; // requests and notifications
    core::Json params; // requests and notifications; null when the message has none
    core::Json message; // the whole message (an answer's "result" or "error" is read from here)
};

// The error of a message whose shape is wrong (kind Json, with `text`).
Error shape_error(std::string text);

// Reads one message. Refused (kind Json, with the reason): text that is not JSON, a batch (this client takes
// none), anything but a "jsonrpc": "2.0" object, a method that is not a string, a request id that is neither a
// string nor an integer, and an object that is neither answer, request nor notification.
Result<IncomingMessage> read_message(std::string_view text);

} // namespace zelvo::mcp
