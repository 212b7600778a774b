/*
 * Parses one text the server sent into an IncomingMessage, telling answers, requests and
 * notifications apart. Each shape error becomes an ErrorKind::Json error built by shape_error, and
 * the whole parsed object is kept in the message for later readers.
 */
#include "mcp/message.h"

namespace zelvo::mcp {

Error shape_error(std::string text)
{
    return Error(ErrorKind::Json, std::move(text));
}

Result<IncomingMessage> read_message(std::string_view text)
{
    auto parsed = core::parse_strict_json(text);
    if (!parsed)
        return fail(shape_error("the server sent a line that is not JSON: " + parsed.error().text()));
    core::Json& json = *parsed;
    if (json.is_array())
        return fail(shape_error("the server sent a batch, which this client does not accept"));
    // A missing "jsonrpc" gives a null default, which never equals "2.0", so it is refused like a
    // wrong version.
    if (!json.is_object() || json.value("jsonrpc", core::Json()) != "2.0")
        return fail(shape_error("the server sent a message that is not JSON-RPC 2.0"));
    IncomingMessage message;
    auto method = json.find("method");
    auto id = json.find("id");
    // With no method the object can only be an answer: it needs an id and a result or an error,
    // and its id is kept whatever its type.
    if (method == json.end()) {
        if (id == json.end() || (!json.contains("result") && !json.contains("error")))
            return fail(shape_error("the server sent a message that is neither request, answer nor notification"));
        message.kind = IncomingMessage::Kind::Answer;
        message.id = *id;
        message.message = std::move(json);
        return message;
    }
    if (!method->is_string())
        return fail(shape_error("the server sent a method name that is not a string"));
    message.method = method->get<std::string>();
    message.params = json.value("params", core::Json());
    // A method without an id is a notification, whose id stays null.
    if (id == json.end()) {
        message.kind = IncomingMessage::Kind::Notification;
    } else {
        // An id such as 1.5 or null on a request is refused.
        if (!id->is_string() && !id->is_number_integer())
            return fail(shape_error("the server sent a request id that is neither string nor integer"));
        message.kind = IncomingMessage::Kind::Request;
        message.id = *id;
    }
    message.message = std::move(json);
    return message;
}

} // namespace zelvo::mcp
