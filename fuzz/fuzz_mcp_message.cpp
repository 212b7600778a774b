// The reader of the MCP client's incoming JSON-RPC messages (every transport hands its messages to it).
//
// Input: the text of one message.
// Properties:
// - it never crashes, and a refusal says what is wrong;
// - an accepted message is of exactly one kind: an answer has an id, a "result" or an "error" and no method; a
//   request a string method and a string or integer id; a notification a string method and no id;
// - written again as JSON it reads back as the same kind, id, method and params.

#include "core/json.h"
#include "fuzz_check.h"
#include "mcp/message.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace zelvo;
using fuzz::require;
using Kind = mcp::IncomingMessage::Kind;

void check_shape(const mcp::IncomingMessage& message)
{
    const auto& json = message.message;
    switch (message.kind) {
    case Kind::Answer:
        require(json.contains("id") && !json.contains("method"), "an answer has an id and no method");
        require(json.contains("result") || json.contains("error"), "an answer has a result or an error");
        break;
    case Kind::Request:
        require(message.id.is_string() || message.id.is_number_integer(), "a request id is a string or an integer");
        require(json["method"].is_string(), "a request's method is a string");
        break;
    case Kind::Notification:
        require(!json.contains("id"), "a notification has no id");
        require(json["method"].is_string(), "a notification's method is a string");
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = mcp::read_message(text);
    if (!read) {
        require(!read.error().text().empty(), "a refusal says what is wrong");
        return 0;
    }
    check_shape(*read);
    auto written = core::to_compact_json(read->message);
    require(written.has_value(), "an accepted message can be written");
    auto again = mcp::read_message(*written);
    require(again.has_value(), "a written message reads back");
    require(again->kind == read->kind, "the kind stays");
    require(again->id == read->id, "the id stays");
    require(again->method == read->method, "the method stays");
    require(again->params == read->params, "the params stay");
    return 0;
}
