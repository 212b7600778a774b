#pragma once
// The Luminance service's operations, each offered as one tool: the table "operations.json" (this folder; its
// README says how it was made), compiled into the program, and the tool definitions made from it.
//
// Thread-safe: the table is parsed by the first caller that needs it (callers that come at the same time wait
// for that one parse) and then shared read-only for the life of the process. The tool list made of it is
// tool_list.h's.

#include "core/json.h"
#include "core/result.h"
#include "tools/registry/connector.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::luminance {

enum class ParamLocation : std::uint8_t { Path, Query };

// One argument of an operation: a placeholder "{name}" of the path, or a query pair.
struct OperationParam {
    std::string name;
    ParamLocation in { ParamLocation::Query };
    std::optional<std::string> description; // added to the argument's schema
    core::Json schema; // a JSON schema, its members in ascending order of key
    bool required { false };

    bool operator==(const OperationParam&) const = default;
};

enum class BodyKind : std::uint8_t {
    Json, // the tool argument "body" is sent as the JSON request body
    Binary, // the tool argument "content_base64" is decoded and sent as raw bytes
};

struct OperationBody {
    BodyKind kind { BodyKind::Json };
    bool required { false };
    core::Json schema; // the json body's schema; null for a binary body

    bool operator==(const OperationBody&) const = default;
};

// How a success answer is read: parsed as JSON, or shaped as a file.
enum class ResponseKind : std::uint8_t { Json, Binary };

struct Operation {
    std::string name; // the tool name: unique, snake_case
    std::string title;
    std::string description; // ends with the method, a space and the path
    std::string method; // "GET", "POST", "PATCH" or "DELETE"
    std::string path; // below the instance URL, beginning "/api2/"; placeholders "{name}"
    std::vector<OperationParam> params; // path parameters first, in the order of their placeholders
    bool bulk { false }; // changes or deletes every record its query filters match
    std::optional<OperationBody> body;
    ResponseKind response { ResponseKind::Json };

    bool operator==(const Operation&) const = default;
};

struct OperationTable {
    std::vector<Operation> operations;
    // The API's query parameter names that page through an answer or shape it ("limit", "pretty") rather than
    // select records, as the service's description has them: a bulk operation's pair of such a name narrows
    // nothing.
    std::vector<std::string> non_filter_query_names;
};

// Reads a table: a JSON object whose member "operations" is the list and whose optional member
// "non_filter_query_names" is a list of strings (none when absent); other members, and unknown members at every
// level, are ignored. A missing required member, a value of the wrong type, or an unknown "kind", "in" or
// "response" is an error naming where it is (kind Json).
Result<OperationTable> parse_operation_table(std::string_view text);

// The compiled-in table's operations, in table order. A compiled-in text that does not parse ends the program
// ("operations.json is valid: " and the reader's message): it is a fault of the build, not of any input.
const std::vector<Operation>& luminance_operations();
// The compiled-in table's non-filter query names (OperationTable), read with its operations.
const std::vector<std::string>& luminance_non_filter_query_names();

// The first operation of exactly that name (case-sensitive), or nullptr.
const Operation* find_luminance_operation(std::string_view name);

// Whether calling the operation only reads: its method is exactly "GET".
bool is_read_only_operation(const Operation& operation);

// The tool of one operation: name and title; the description with "\n\nAffects every record matching the
// filters." for a bulk operation and then "\n\nReturns the file as UTF-8 text when it is textual, otherwise
// base64." for a binary answer; an input schema {"properties", "required", "type": "object"} made of the
// parameters (a parameter's description set into a copy of its schema when the schema is an object; a later
// parameter of the same name replaces the earlier property, each required one is listed), then "body" or
// "content_base64" for the request body and "filter" for a bulk operation; read_only for GET, and the policy
// auto_approve for GET, ask for every other method.
ToolDefinition luminance_operation_tool(const Operation& operation);

} // namespace zelvo::tools::connectors::luminance
