/*
 * Reads a JSON table of service operations into `Operation` records and turns each one into a tool
 * definition. `parse_operation_table` reads the `operations` list with `read_operation`, which
 * uses `read_param`, `read_operation_body` and `read_variant` for the members that are
 * enumerations. `compiled_operation_table` parses the compiled-in text once, under
 * `std::call_once`. `luminance_operations`, `luminance_non_filter_query_names` and
 * `find_luminance_operation` all return references into that one static table.
 * `luminance_operation_tool` builds an input schema from an operation's parameters, body and bulk
 * flag, and picks its approval policy from the method.
 */
#include "tools/connectors/luminance/operations.h"

#include "core/json_read.h"
#include "crash/crash.h"
#include "tools/connectors/luminance/operations_text.h"

#include <array>
#include <mutex>

namespace zelvo::tools::connectors::luminance {

namespace {

// These suffixes are appended to a tool's description, bulk first and then binary. Each starts
// with a blank line so it reads as its own paragraph.
constexpr std::string_view kBulkSuffix = "\n\nAffects every record matching the filters.";
constexpr std::string_view kBinarySuffix = "\n\nReturns the file as UTF-8 text when it is textual, otherwise base64.";
// This is the schema description of the `content_base64` property, which a binary request body is
// offered as.
constexpr std::string_view kContentDescription = "File contents, base64-encoded.";
// This is the schema description of the `filter` property, which is added only to bulk operations.
constexpr std::string_view kFilterDescription = "Extra query filters as field: value. Every matching record is "
                                                "affected, and at least one filter (here or above) is required.";

// An enumeration's value from its JSON text.
template <class Enum, std::size_t N>
Result<Enum> read_variant(
    const core::Json& value, const std::array<std::string_view, N>& names, const std::array<Enum, N>& values)
{
    // A value that is not a string fails here with the string reader's error, before any name is
    // compared.
    auto text = TRY(core::read_string(value));
    // Names and values are paired by index. For example, "query" matches `names[1]` and yields
    // `values[1]`, which is `ParamLocation::Query`.
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i])
            return values[i];
    }
    // The error carries the unmatched text and the list of accepted names.
    return fail(core::unknown_variant_error(text, names));
}

Result<core::Json> read_any(const core::Json& value)
{
    // A schema is kept as whatever JSON it is; its shape is not checked here.
    return value;
}

Result<OperationParam> read_param(const core::Json& value)
{
    TRY(core::expect_object(value));
    OperationParam param;
    param.name = TRY(core::read_required_member(value, "name", core::read_string));
    param.in = TRY(core::read_required_member(value, "in", [](const core::Json& in) {
        return read_variant(in, std::array<std::string_view, 2> { "path", "query" },
            std::array { ParamLocation::Path, ParamLocation::Query });
    }));
    param.description = TRY(core::read_optional_member(value, "description", core::read_string));
    param.schema = TRY(core::read_required_member(value, "schema", read_any));
    param.required = TRY(core::read_required_member(value, "required", core::read_bool));
    return param;
}

Result<std::optional<OperationBody>> read_operation_body(const core::Json& value)
{
    // An explicit null reads as no body, the same as an absent member.
    if (value.is_null())
        return std::nullopt;
    TRY(core::expect_object(value));
    OperationBody body;
    body.kind = TRY(core::read_required_member(value, "kind", [](const core::Json& kind) {
        return read_variant(kind, std::array<std::string_view, 2> { "json", "binary" },
            std::array { BodyKind::Json, BodyKind::Binary });
    }));
    body.required = TRY(core::read_required_member(value, "required", core::read_bool));
    // Only a json body reads a schema. A binary body's `schema` member, if present, is ignored.
    if (body.kind == BodyKind::Json)
        body.schema = TRY(core::read_required_member(value, "schema", read_any));
    return body;
}

Result<Operation> read_operation(const core::Json& value)
{
    TRY(core::expect_object(value));
    Operation operation;
    operation.name = TRY(core::read_required_member(value, "name", core::read_string));
    operation.title = TRY(core::read_required_member(value, "title", core::read_string));
    operation.description = TRY(core::read_required_member(value, "description", core::read_string));
    operation.method = TRY(core::read_required_member(value, "method", core::read_string));
    operation.path = TRY(core::read_required_member(value, "path", core::read_string));
    operation.params = TRY(core::read_required_member(
        value, "params", [](const core::Json& params) { return core::read_list(params, read_param); }));
    // An absent `bulk` member reads as false.
    operation.bulk = TRY(core::read_optional_member(value, "bulk", core::read_bool)).value_or(false);
    // `body` is read by hand rather than through `read_optional_member`, so that a null value
    // becomes no body while errors still get the member's context.
    if (const core::Json* body = core::find_member(value, "body")) {
        auto read = read_operation_body(*body);
        if (!read)
            return fail(std::move(read).error().with_context("member `body`"));
        operation.body = std::move(*read);
    }
    operation.response = TRY(core::read_required_member(value, "response", [](const core::Json& response) {
        return read_variant(response, std::array<std::string_view, 2> { "json", "binary" },
            std::array { ResponseKind::Json, ResponseKind::Binary });
    }));
    return operation;
}

// The compiled-in table, parsed by the first caller.
const OperationTable& compiled_operation_table()
{
    // These function-local statics, guarded by `call_once`, make concurrent first callers wait for
    // a single parse. The table is never written again after that.
    static std::once_flag once;
    static OperationTable table;
    std::call_once(once, [] {
        auto parsed = parse_operation_table(kOperationsText);
        // The text is compiled in, so a parse failure is treated as fatal rather than returned.
        if (!parsed)
            crash::fatal("operations.json is valid: " + parsed.error().text());
        table = std::move(*parsed);
    });
    return table;
}

core::Json object_schema(std::string_view type, std::string_view description)
{
    core::Json schema = core::Json::object();
    schema["description"] = description;
    schema["type"] = type;
    return schema;
}

core::Json filter_schema()
{
    core::Json schema = object_schema("object", kFilterDescription);
    // Filter values are limited to scalar types, which matches what `add_filters` accepts when a
    // request is built.
    core::Json value_types = core::Json::array({ "string", "number", "boolean" });
    core::Json additional = core::Json::object();
    additional["type"] = std::move(value_types);
    schema["additionalProperties"] = std::move(additional);
    // Keys are sorted so the schema's members come out in a fixed order.
    core::sort_json_keys(schema);
    return schema;
}

} // namespace

Result<OperationTable> parse_operation_table(std::string_view text)
{
    auto value = TRY(core::parse_strict_json(text));
    TRY(core::expect_object(value));
    OperationTable table;
    table.operations = TRY(core::read_required_member(
        value, "operations", [](const core::Json& operations) { return core::read_list(operations, read_operation); }));
    // An absent member leaves the list empty.
    auto names = TRY(core::read_optional_member(value, "non_filter_query_names", core::read_string_list));
    if (names)
        table.non_filter_query_names = std::move(*names);
    return table;
}

const std::vector<Operation>& luminance_operations()
{
    return compiled_operation_table().operations;
}

const std::vector<std::string>& luminance_non_filter_query_names()
{
    return compiled_operation_table().non_filter_query_names;
}

const Operation* find_luminance_operation(std::string_view name)
{
    // The scan is linear and returns the first match. The pointer stays valid because the table
    // lives for the whole process and is not modified after it is built.
    for (const auto& operation : luminance_operations()) {
        if (operation.name == name)
            return &operation;
    }
    return nullptr;
}

bool is_read_only_operation(const Operation& operation)
{
    return operation.method == "GET";
}

ToolDefinition luminance_operation_tool(const Operation& operation)
{
    ToolDefinition tool;
    tool.name = operation.name;
    tool.title = operation.title;
    tool.description = operation.description;
    if (operation.bulk)
        tool.description += kBulkSuffix;
    if (operation.response == ResponseKind::Binary)
        tool.description += kBinarySuffix;

    core::Json properties = core::Json::object();
    core::Json required = core::Json::array();
    for (const auto& param : operation.params) {
        // The schema is copied so the shared table is never changed. A description is set only
        // when that schema is an object.
        core::Json property = param.schema;
        if (param.description && property.is_object())
            property["description"] = *param.description;
        // A repeated parameter name replaces the earlier property, but if both are required the
        // name is listed twice in `required`.
        properties[param.name] = std::move(property);
        if (param.required)
            required.push_back(param.name);
    }
    if (operation.body) {
        const bool json = operation.body->kind == BodyKind::Json;
        // A binary body is exposed as `content_base64`, which `read_body` decodes from base64
        // before sending.
        const std::string name = json ? "body" : "content_base64";
        properties[name] = json ? operation.body->schema : object_schema("string", kContentDescription);
        if (operation.body->required)
            required.push_back(name);
    }
    // `filter` is never listed as required. The at-least-one-filter rule is enforced when the
    // request is built, because a filter can also come from the query parameters.
    if (operation.bulk)
        properties["filter"] = filter_schema();

    core::Json schema = core::Json::object();
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    schema["type"] = "object";
    core::sort_json_keys(schema);
    tool.input_schema = std::move(schema);

    const bool read_only = is_read_only_operation(operation);
    tool.read_only = read_only;
    // Any method other than exactly "GET", including lower-case "get", gets `Ask`.
    tool.policy = read_only ? ToolPolicy::AutoApprove : ToolPolicy::Ask;
    return tool;
}

} // namespace zelvo::tools::connectors::luminance
