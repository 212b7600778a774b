/*
 * Checks the Luminance operation table and the tool definitions built from it.
 * parse_operation_table reads a JSON table whose operations carry a method, path, parameters, an
 * optional body and a response kind, and luminance_operations() returns the service's parsed
 * table. luminance_operation_tool turns one operation into a ToolDefinition with an input schema,
 * a read-only flag and an approval policy. luminance_shared_tools builds those definitions once
 * and hands out the same list, and fingerprints and operations are found by exact name. The tests
 * pin the derivation rules, the parser's refusals and the table's totals.
 */
#include "tools/connectors/luminance/operations.h"
#include "tools/connectors/luminance/tool_list.h"

#include "tools/registry/tool_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelvo::tools::connectors::luminance {
namespace {

using core::Json;

// Fails the current test when the name is missing, but still returns a reference: a function-local
// static default Operation, so callers go on without dereferencing null.
const Operation& operation_named(std::string_view name)
{
    const Operation* found = find_luminance_operation(name);
    EXPECT_NE(found, nullptr) << name;
    static const Operation none;
    return found ? *found : none;
}

// The schema with its members in ascending order of key, as tool schemas are written.
Json schema(std::string_view text)
{
    Json value = Json::parse(text);
    core::sort_json_keys(value);
    return value;
}

// The tool definition built from the table operation of that name.
ToolDefinition tool_of(std::string_view name)
{
    return luminance_operation_tool(operation_named(name));
}

TEST(LuminanceOperationTool, TheToolsOfTheTellingOperations)
{
    // An operation with no parameters: its description is its method and path, its schema is an
    // empty object, and as a GET it is read-only and auto-approved.
    EXPECT_EQ(tool_definition_to_json(tool_of("get_system_data")), Json::parse(R"({
        "name": "get_system_data", "title": "Get system data", "description": "GET /api2/",
        "input_schema": {"properties": {}, "required": [], "type": "object"},
        "read_only": true, "policy": "auto_approve"})"));

    // A bulk operation's description gains a closing note, and the schema gets one filter object
    // whose values are strings, numbers or booleans. The property set shows that this operation
    // has no other query parameters, yet filter is still added.
    const auto bulk = tool_of("update_matters_by_filter");
    EXPECT_TRUE(bulk.description.ends_with("\n\nAffects every record matching the filters.")) << bulk.description;
    EXPECT_EQ(bulk.input_schema["required"], Json::parse(R"(["project_id", "body"])"));
    EXPECT_EQ(bulk.input_schema["properties"]["filter"], schema(R"({"type": "object",
        "description": "Extra query filters as field: value. Every matching record is affected, and at least one filter (here or above) is required.",
        "additionalProperties": {"type": ["string", "number", "boolean"]}})"));
    std::set<std::string> bulk_properties;
    for (const auto& member : bulk.input_schema["properties"].items())
        bulk_properties.insert(member.key());
    EXPECT_EQ(bulk_properties, (std::set<std::string> { "body", "filter", "project_id" }));
    // A write: not read-only, and the policy asks before it runs.
    EXPECT_EQ(bulk.read_only, false);
    EXPECT_EQ(bulk.policy, ToolPolicy::Ask);

    // A binary response adds a note on how the file is returned.
    const auto download = tool_of("download_document_data_file");
    EXPECT_EQ(download.description,
        "GET /api2/projects/{project_id}/documents/{document_id}/download\n\nReturns the file as UTF-8 text when it "
        "is textual, otherwise base64.");
    EXPECT_EQ(download.read_only, true);
    EXPECT_EQ(download.policy, ToolPolicy::AutoApprove);

    // A binary upload body becomes a required base64 string property, listed last among the
    // required members.
    const auto upload = tool_of("upload_document_into_folder");
    EXPECT_EQ(upload.input_schema["properties"]["content_base64"],
        schema(R"({"type": "string", "description": "File contents, base64-encoded."})"));
    EXPECT_EQ(upload.input_schema["required"], Json::parse(R"(["project_id", "folder_id", "name", "content_base64"])"));
    EXPECT_EQ(upload.policy, ToolPolicy::Ask);

    // The query parameter document_id comes after the path parameter of that name and replaces its property;
    // the path parameter's requirement stays, once.
    const auto annotations = tool_of("list_document_annotations");
    EXPECT_EQ(annotations.input_schema["properties"]["document_id"], Json::parse(R"({"type": "integer"})"));
    EXPECT_EQ(annotations.input_schema["required"], Json::parse(R"(["project_id", "document_id"])"));
    // Eleven properties in all, with the shared document_id counted once.
    EXPECT_EQ(annotations.input_schema["properties"].size(), 11u);
}

TEST(LuminanceOperationTool, ParameterDescriptionsGoIntoObjectSchemasOnly)
{
    // A parameter's description is merged into its schema only when that schema is an object. The
    // boolean schema true stays as it is, and its description is dropped.
    auto table = parse_operation_table(R"({"operations": [{
        "name": "list_things", "title": "List things", "description": "GET /api2/things", "method": "GET",
        "path": "/api2/things", "response": "json", "params": [
            {"name": "kind", "in": "query", "description": "Which kind.", "schema": {"type": "string"}, "required": false},
            {"name": "any", "in": "query", "description": "Anything.", "schema": true, "required": false}]}]})");
    ASSERT_TRUE(table.has_value()) << table.error().text();
    const auto tool = luminance_operation_tool(table->operations.at(0));
    EXPECT_EQ(tool.input_schema["properties"],
        Json::parse(R"({"any": true, "kind": {"description": "Which kind.", "type": "string"}})"));
}

TEST(LuminanceOperationTable, RefusesTablesItCannotRead)
{
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    // The common members of one operation, used for the minimal table below.
    const char* const row
        = R"("name": "x", "title": "X", "description": "GET /api2/x", "method": "GET", "path": "/api2/x")";
    // Each error text must contain the named word: the missing or wrong member, or the value it
    // did not recognize.
    const Case cases[] = {
        { "no operations", R"({"api_version": "1.5"})", "operations" },
        { "a non-filter name that is no string", R"({"non_filter_query_names": ["limit", 1], "operations": []})",
            "non_filter_query_names" },
        { "no response",
            R"({"operations": [{"name": "x", "title": "X", "description": "d", "method": "GET", "path": "/api2/x", "params": []}]})",
            "response" },
        { "unknown location",
            R"({"operations": [{"name": "x", "title": "X", "description": "d", "method": "GET", "path": "/api2/x", "response": "json",
                "params": [{"name": "a", "in": "header", "schema": {}, "required": false}]}]})",
            "header" },
        { "unknown body kind",
            R"({"operations": [{"name": "x", "title": "X", "description": "d", "method": "GET", "path": "/api2/x", "response": "json",
                "params": [], "body": {"kind": "form", "required": true}}]})",
            "form" },
        { "json body without schema",
            R"({"operations": [{"name": "x", "title": "X", "description": "d", "method": "GET", "path": "/api2/x", "response": "json",
                "params": [], "body": {"kind": "json", "required": true}}]})",
            "schema" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = parse_operation_table(c.text);
        ASSERT_FALSE(table.has_value());
        // A substring check, so the rest of the error text is free to change.
        EXPECT_NE(table.error().text().find(c.error), std::string::npos) << table.error().text();
    }
    // Unknown members are ignored and the optional ones default.
    auto minimal = parse_operation_table(std::string(R"({"extra": 1, "operations": [{)") + row
        + R"(, "params": [], "response": "binary", "tag": "T", "new": []}]})");
    ASSERT_TRUE(minimal.has_value()) << minimal.error().text();
    // The optional members default: not bulk, no body, and an empty list of non-filter names.
    EXPECT_FALSE(minimal->operations.at(0).bulk);
    EXPECT_FALSE(minimal->operations.at(0).body.has_value());
    EXPECT_EQ(minimal->operations.at(0).response, ResponseKind::Binary);
    EXPECT_TRUE(minimal->non_filter_query_names.empty());
}

// The table's figures. Where the table falls short of the figures its format describes, it is because the
// service's API description holds no documentation for those parameters and operations: none is invented.
TEST(LuminanceOperationTable, HoldsTheServicesOperations)
{
    // The parsed table, held once and returned by reference.
    const auto& operations = luminance_operations();
    ASSERT_EQ(operations.size(), 112u);
    EXPECT_EQ(operations.front().name, "get_system_data");
    EXPECT_EQ(operations.back().name, "get_workflow");

    std::map<std::string, int> methods;
    std::set<std::string> names;
    int path_params = 0, query_params = 0, required_query = 0, described = 0;
    int json_bodies = 0, binary_bodies = 0, binary_responses = 0, documented = 0, double_document_id = 0;
    std::set<std::string> bulk_without_query;
    int bulk = 0;
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        // Operation names are unique.
        EXPECT_TRUE(names.insert(operation.name).second);
        ++methods[operation.method];
        EXPECT_TRUE(operation.path.starts_with("/api2/"));
        // Every description ends with "METHOD path". Those that are longer count as documented.
        EXPECT_TRUE(operation.description.ends_with(operation.method + " " + operation.path));
        if (operation.description != operation.method + " " + operation.path)
            ++documented;
        int document_ids = 0;
        bool seen_query = false;
        // Where the previous path placeholder sits. Path parameters must follow their
        // placeholders' order in the path and come before any query parameter.
        std::size_t placeholder_at = 0;
        for (const auto& param : operation.params) {
            document_ids += param.name == "document_id";
            described += param.description.has_value();
            if (param.in == ParamLocation::Path) {
                ++path_params;
                EXPECT_FALSE(seen_query) << param.name << " comes after a query parameter";
                EXPECT_TRUE(param.required);
                // Every path parameter is a required integer.
                EXPECT_EQ(param.schema, Json::parse(R"({"type": "integer"})"));
                const auto at = operation.path.find("{" + param.name + "}");
                EXPECT_NE(at, std::string::npos) << param.name;
                EXPECT_GE(at, placeholder_at) << param.name << " is out of the path's order";
                placeholder_at = at;
            } else {
                seen_query = true;
                ++query_params;
                required_query += param.required;
            }
        }
        // Operations that name document_id twice, once in the path and once in the query, like
        // list_document_annotations.
        double_document_id += document_ids == 2;
        if (operation.body) {
            EXPECT_TRUE(operation.body->required);
            (operation.body->kind == BodyKind::Json ? json_bodies : binary_bodies) += 1;
        }
        binary_responses += operation.response == ResponseKind::Binary;
        if (operation.bulk) {
            ++bulk;
            // A bulk operation with no query parameter at all, which still gets the filter
            // property.
            if (!seen_query)
                bulk_without_query.insert(operation.name);
        }
    }
    // 20 + 58 + 18 + 16 = 112, the size of the table.
    EXPECT_EQ(
        methods, (std::map<std::string, int> { { "DELETE", 20 }, { "GET", 58 }, { "PATCH", 18 }, { "POST", 16 } }));
    EXPECT_EQ(path_params, 214);
    EXPECT_EQ(query_params, 187);
    EXPECT_EQ(required_query, 5);
    EXPECT_EQ(json_bodies, 33);
    EXPECT_EQ(binary_bodies, 1);
    EXPECT_EQ(binary_responses, 3);
    EXPECT_EQ(bulk, 18);
    EXPECT_EQ(bulk_without_query,
        (std::set<std::string> { "delete_documents_in_folder_by_filter", "update_matters_by_filter",
            "delete_matters_by_filter", "update_matter_annotations_by_filter", "delete_matter_annotations_by_filter",
            "delete_relations_by_filter", "update_multiple_task_reviews_by_filter",
            "delete_multiple_documents_in_task_reviews" }));
    EXPECT_EQ(double_document_id, 9);
    // The API description documents 5 operations and 14 parameters; the 18 annotation operations it lacks keep
    // their method and path alone.
    EXPECT_EQ(documented, 5);
    EXPECT_EQ(described, 14);

    // The API's paging and shaping names, each a query parameter of some operation.
    const auto& non_filters = luminance_non_filter_query_names();
    // The names, in this exact order.
    EXPECT_EQ(non_filters, (std::vector<std::string> { "fullParagraph", "groupBy", "limit", "offset", "pretty" }));
    for (const auto& name : non_filters) {
        // Each of them must be a query parameter of at least one operation.
        EXPECT_TRUE(std::any_of(operations.begin(), operations.end(), [&](const Operation& operation) {
            return std::any_of(operation.params.begin(), operation.params.end(),
                [&](const OperationParam& param) { return param.in == ParamLocation::Query && param.name == name; });
        })) << name;
    }
}

TEST(LuminanceToolList, IsBuiltOnceWithEachToolsFingerprint)
{
    // A shared pointer: a second call returns the same object, so the list is built only once.
    const auto tools = luminance_shared_tools();
    ASSERT_EQ(tools->size(), luminance_operations().size());
    EXPECT_EQ(tools.get(), luminance_shared_tools().get());
    // Each entry equals the tool built directly from the operation at the same position.
    EXPECT_EQ(tools->at(5), luminance_operation_tool(luminance_operations()[5]));
    EXPECT_EQ(luminance_tool_fingerprint("get_workflow"), tool_definition_fingerprint(tools->back()));
    // Lookups compare names exactly, so a change of case finds nothing, for fingerprints and
    // operations alike.
    EXPECT_EQ(luminance_tool_fingerprint("Get_workflow"), std::nullopt);
    EXPECT_EQ(find_luminance_operation("GET_SYSTEM_DATA"), nullptr);
}

} // namespace
} // namespace zelvo::tools::connectors::luminance
