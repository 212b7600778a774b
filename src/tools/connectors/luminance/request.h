#pragma once
// One tool call of the Luminance connector turned into one request: method, path, query and body. Every argument
// is checked before anything is sent, so a bad argument never reaches the service.
//
// Pure functions; call_luminance_operation (api.h) builds with them, sends and reads the answer.

#include "core/json.h"
#include "tools/connectors/luminance/api.h"
#include "tools/connectors/luminance/operations.h"
#include "tools/error/tool_error.h"

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::tools::connectors::luminance {

// application/x-www-form-urlencoded: A–Z, a–z, 0–9, "*", "-", "." and "_" stay, a space becomes "+", every
// other byte "%" and two upper-case hexadecimal digits.
std::string form_encode(std::string_view text);
// The pairs as "name=value" joined by "&", both sides form-encoded.
std::string form_encode_pairs(const QueryPairs& pairs);

// A string's text, "true" or "false", a number as JSON writes it; none for null, arrays and objects.
std::optional<std::string> scalar_text(const core::Json& value);

// Adds the query pairs of one argument: null adds nothing; an array one pair per element (an element without a
// scalar text: invalid input "<name> must hold strings, numbers or booleans"); an object one pair of its compact
// JSON (members in ascending order of key); any other value one pair of its scalar text.
ToolResult<void> add_query_value(QueryPairs& query, std::string_view name, const core::Json& value);

// The request of one call of `operation` with `input` (an object of arguments; null counts as none). Checks, in
// order, each failure an invalid input:
//   "arguments must be an object"                       the input is neither
//   "<name> is required"                                a required parameter absent or null
//   "<name> must be a string or number"                 a path value that is an array, an object or empty
//   "<name> cannot be \".\" or \"..\""                  a path value that URL parsing would take as a step up or
//                                                       a step in place (it would change what the path names)
//   "<name> must hold strings, numbers or booleans"     see add_query_value
//   "<name> must be a string, number or boolean"        a bulk operation's query value that is an object
//   "filter must be an object of field: value"          a bulk operation's "filter" that is no object
//   "filter names cannot be empty"                      a filter member named ""
//   "filter <name> must be a string, number or boolean" a filter member that is an array or an object (a null
//                                                       member counts as none)
//   "<operation> changes every record its filters match, so at least one filter is required"
//                                                       a bulk operation left without a query pair that filters:
//                                                       only a pair whose name is a plain field name (ASCII
//                                                       letters, digits, '_', '.', '-', '[', ']', at least one
//                                                       letter) does, unless that name, in any case of its letters
//                                                       and without a "[]" or '.' suffix, is one of the API's
//                                                       paging and shaping names ("pretty", "limit": the table's
//                                                       non-filter query names) or one of the operation's path
//                                                       parameters (it repeats the path's scope); and only when
//                                                       every value of that name holds a character other than
//                                                       white space, control, bidirectional control, invisible
//                                                       character or joiner
//   "body is required"                                  a required json body absent or null
//   "content_base64 is not base64: <decoder's text>"    trimmed of white space, still no padded base64
//   "content_base64 is required"                        a required binary body absent or no string
// and execution failed "invalid method: <method>" for a method that is no HTTP token.
// Path values are form-encoded into every placeholder of their name; query pairs follow the table's order, then
// the filter's members in ascending order of key.
ToolResult<LuminanceRequest> build_luminance_request(const Operation& operation, const core::Json& input);

} // namespace zelvo::tools::connectors::luminance
