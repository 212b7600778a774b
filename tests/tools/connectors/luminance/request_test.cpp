#include "tools/connectors/luminance/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace zelvo::tools::connectors::luminance {
namespace {

using core::Json;

const Operation& request_operation(std::string_view name)
{
    const Operation* found = find_luminance_operation(name);
    if (!found)
        ADD_FAILURE() << "no operation " << name;
    static const Operation none;
    return found ? *found : none;
}

TEST(LuminanceRequest, BuildsPathQueryAndBody)
{
    struct Case {
        const char* operation;
        const char* input;
        const char* path;
        QueryPairs query;
        LuminanceBody body;
    };
    const Case cases[] = {
        { "get_system_data", "null", "/api2/", {}, {} },
        // Path values are form-encoded whole: a "/" or "%" cannot add a step to the path.
        { "get_user_by_id", R"({"id": "a+b%2Fc d"})", "/api2/users/a%2Bb%252Fc+d", {}, {} },
        { "get_user_by_id", R"({"id": 7})", "/api2/users/7", {}, {} },
        // Query pairs in the table's order whatever the input's order; an array repeats its name; null is left out.
        { "list_users", R"({"offset": 10, "limit": 5, "id": [1, 2], "name": null, "multi_factor_auth_enabled": true})",
            "/api2/users",
            { { "id", "1" }, { "id", "2" }, { "multi_factor_auth_enabled", "true" }, { "limit", "5" },
                { "offset", "10" } },
            {} },
        // document_id is both a path and a query parameter: one argument fills both.
        { "list_document_annotations", R"({"project_id": 1, "document_id": 9})",
            "/api2/projects/1/documents/9/annotations", { { "document_id", "9" } }, {} },
        // A bulk operation's filter members follow the table's parameters in ascending order of key; a null member
        // counts as none.
        { "delete_folders_by_filter",
            R"({"project_id": 3, "filter": {"zeta": "z", "alpha": false, "beta": null, "n": 1.5}, "name": "Old"})",
            "/api2/projects/3/folders", { { "name", "Old" }, { "alpha", "false" }, { "n", "1.5" }, { "zeta", "z" } },
            {} },
        // The pairs that filter nothing still go out beside a real filter; an array repeats its name here too.
        { "delete_document_annotations_by_filter",
            R"({"project_id": 1, "document_id": 9, "roles": ["a", "b"], "content": "", "state": "draft"})",
            "/api2/projects/1/documents/9/annotations",
            { { "document_id", "9" }, { "roles", "a" }, { "roles", "b" }, { "content", "" }, { "state", "draft" } },
            {} },
        // Each of these filters alone: brackets and dots in a name, a joiner inside a value, white space around one.
        { "delete_matters_by_filter", R"({"project_id": 1, "filter": {"tags[]": "a"}})", "/api2/projects/1/matters",
            { { "tags[]", "a" } }, {} },
        { "delete_matters_by_filter", R"({"project_id": 1, "filter": {"created_at.gte": "\u200d2024\u200d"}})",
            "/api2/projects/1/matters", { { "created_at.gte", "\u200d2024\u200d" } }, {} },
        { "delete_matters_by_filter", R"({"project_id": 1, "filter": {"name-x": " Q3 "}})", "/api2/projects/1/matters",
            { { "name-x", " Q3 " } }, {} },
        { "assign_version_to_user", R"({"project_id": 1, "matter_id": 2, "version_id": 3, "body": {"user_id": 4}})",
            "/api2/projects/1/matters/2/versions/3/assign", {}, Json::parse(R"({"user_id": 4})") },
        // Padded base64 with white space around it.
        { "upload_document_into_folder",
            R"({"project_id": 1, "folder_id": 2, "name": "a b.txt", "content_base64": " aGk/Pz8= \n"})",
            "/api2/projects/1/folders/2/upload", { { "name", "a b.txt" } }, BinaryBody { "hi???" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.input);
        auto request = build_luminance_request(request_operation(c.operation), Json::parse(c.input));
        ASSERT_TRUE(request.has_value()) << request.error().text();
        EXPECT_EQ(request->method, request_operation(c.operation).method);
        EXPECT_EQ(request->path, c.path);
        EXPECT_EQ(request->query, c.query);
        EXPECT_EQ(request->body, c.body);
    }
}

TEST(LuminanceRequest, RefusesBadArgumentsBeforeSending)
{
    struct Case {
        const char* operation;
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        { "get_system_data", "[]", "arguments must be an object" },
        { "get_user_by_id", "{}", "id is required" },
        { "get_user_by_id", R"({"id": null})", "id is required" },
        { "get_user_by_id", R"({"id": ""})", "id must be a string or number" },
        { "get_user_by_id", R"({"id": [1]})", "id must be a string or number" },
        // A dot segment would be dropped when the URL is parsed: "/folders/.." names every folder.
        { "delete_folder", R"({"project_id": 1, "folder_id": ".."})", R"(folder_id cannot be "." or "..")" },
        { "get_user_by_id", R"({"id": "."})", R"(id cannot be "." or "..")" },
        { "list_users", R"({"id": [1, {"x": 1}]})", "id must hold strings, numbers or booleans" },
        { "delete_folders_by_filter", R"({"project_id": 1, "filter": "name=x"})",
            "filter must be an object of field: value" },
        { "delete_folders_by_filter", R"({"project_id": 1})",
            "delete_folders_by_filter changes every record its filters match, so at least one filter is required" },
        { "delete_matters_by_filter", R"({"project_id": 1, "filter": {}})",
            "delete_matters_by_filter changes every record its filters match, so at least one filter is required" },
        { "delete_matters_by_filter", R"({"project_id": 1, "filter": {"id": null}})",
            "delete_matters_by_filter changes every record its filters match, so at least one filter is required" },
        // A filter member is one field and one value: "?=" or "x=%7B%7D" selects nothing a service knows.
        { "update_matters_by_filter", R"({"project_id": 1, "filter": {"": ""}, "body": {}})",
            "filter names cannot be empty" },
        { "update_matters_by_filter", R"({"project_id": 1, "filter": {"state": "open", "x": {}}, "body": {}})",
            "filter x must be a string, number or boolean" },
        { "delete_matters_by_filter", R"({"project_id": 1, "filter": {"id": [1, 2]}})",
            "filter id must be a string, number or boolean" },
        // Neither the presentation flag nor a repeat of the path's own scope narrows what is changed.
        { "update_document_annotations_by_filter", R"({"project_id": 1, "document_id": 9, "pretty": true, "body": {}})",
            "update_document_annotations_by_filter changes every record its filters match, so at least one filter "
            "is required" },
        { "delete_document_annotations_by_filter_task_scoped_path",
            R"({"project_id": 1, "task_id": 2, "document_id": 9, "filter": {"document_id": 9, "pretty": false}})",
            "delete_document_annotations_by_filter_task_scoped_path changes every record its filters match, so at "
            "least one filter is required" },
        { "delete_relations_by_filter", R"({"project_id": 1, "matter_id": 2, "filter": {"project_id": 1}})",
            "delete_relations_by_filter changes every record its filters match, so at least one filter is required" },
        // A bulk operation's own query value is one field and one value too; an empty value selects nothing.
        { "delete_folders_by_filter", R"({"project_id": 3, "id": {}})", "id must be a string, number or boolean" },
        { "delete_folders_by_filter", R"({"project_id": 3, "name": ""})",
            "delete_folders_by_filter changes every record its filters match, so at least one filter is required" },
        { "delete_matters_by_filter", R"({"project_id": 1, "filter": {"state": ""}})",
            "delete_matters_by_filter changes every record its filters match, so at least one filter is required" },
        { "delete_document_annotations_by_filter", R"({"project_id": 1, "document_id": 9, "roles": ["", ""]})",
            "delete_document_annotations_by_filter changes every record its filters match, so at least one filter is "
            "required" },
        // A service that trims values, or drops names that are no field's, would change every record for these.
        { "update_matters_by_filter",
            R"({"project_id": 1, "filter": {"a": " ", "b": "\t\n", "c": "\u00a0\u3000", "d": "\u200b\ufeff\u202e",
                "e": "\u0000\u0085", "f": "\u200d\u200c \u2060"}, "body": {}})",
            "update_matters_by_filter changes every record its filters match, so at least one filter is required" },
        { "update_matters_by_filter",
            R"({"project_id": 1, "filter": {" ": "x", "\u0000": "x", "Pretty": "x", "PRETTY": "x", "project_id ": "1",
                "Project_ID": "1", "na me": "x", "n\u00e4me": "x", "name\u200b": "x", "name=x&y": "x"}, "body": {}})",
            "update_matters_by_filter changes every record its filters match, so at least one filter is required" },
        { "delete_folders_by_filter", R"({"project_id": 1, "id": [" ", "\u200b"], "name": "\t"})",
            "delete_folders_by_filter changes every record its filters match, so at least one filter is required" },
        { "assign_version_to_user", R"({"project_id": 1, "matter_id": 2, "version_id": 3})", "body is required" },
        { "upload_document_into_folder", R"({"project_id": 1, "folder_id": 2, "name": "a"})",
            "content_base64 is required" },
        { "upload_document_into_folder", R"({"project_id": 1, "folder_id": 2, "name": "a", "content_base64": 5})",
            "content_base64 is required" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.input);
        auto request = build_luminance_request(request_operation(c.operation), Json::parse(c.input));
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error().kind(), ToolErrorKind::InvalidInput);
        EXPECT_EQ(request.error().text(), c.error);
    }
    auto unpadded = build_luminance_request(request_operation("upload_document_into_folder"),
        Json::parse(R"({"project_id": 1, "folder_id": 2, "name": "a", "content_base64": "aGk"})"));
    ASSERT_FALSE(unpadded.has_value());
    EXPECT_TRUE(unpadded.error().text().starts_with("content_base64 is not base64: ")) << unpadded.error().text();
}

// Which filter members narrow what a bulk change reaches. A name needs a letter; the presentation flag and the path's
// own scope stay themselves behind a list ("[]") or dot suffix, in any case; the API's paging and shaping names
// select nothing; a value must show something, and a name counts only when every one of its values does.
TEST(LuminanceRequest, FiltersThatNarrowNothingAreNoFilter)
{
    const Operation& matters = request_operation("delete_matters_by_filter");
    const char* const refused[] = {
        R"({"_": "1"})",
        R"({"[]": "1"})",
        R"({"-": "1"})",
        R"({".": "1"})",
        R"({"_1.[]": "1"})",
        R"({"pretty[]": "1"})",
        R"({"pretty.": "true"})",
        R"({"Pretty[].": "true"})",
        R"({"project_id[]": "3"})",
        R"({"PROJECT_ID.": "3"})",
        R"({"offset": 0})",
        R"({"limit": 1})",
        R"({"groupBy": "matters"})",
        R"({"groupby[]": "matters"})",
        R"({"fullParagraph": "true"})",
        R"({"name": "\u3164"})",
        R"({"name": "\u061c\u00ad\u034f\u115f\u1160\u17b4\u17b5\u180b\u180f\u2061\u206a\uffa0\ufff0\ufffb"})",
        R"({"name": "\ud834\udd73\ud834\udd7a"})",
    };
    for (const char* filter : refused) {
        SCOPED_TRACE(filter);
        auto request
            = build_luminance_request(matters, Json { { "project_id", 1 }, { "filter", Json::parse(filter) } });
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error().text(),
            "delete_matters_by_filter changes every record its filters match, so at least one filter is required");
    }
    const char* const accepted[] = {
        R"({"a": "1"})",
        R"({"pretty_id": "MAT-001"})",
        R"({"prettyx": "1"})",
        R"({"offset_days": 2})",
        R"({"name": "\u2764\ufe0f"})",
    };
    for (const char* filter : accepted) {
        SCOPED_TRACE(filter);
        auto request
            = build_luminance_request(matters, Json { { "project_id", 1 }, { "filter", Json::parse(filter) } });
        EXPECT_TRUE(request.has_value()) << request.error().text();
    }

    // "?id=+&id=5": a service may read the blank as no condition, or as the only one.
    const Operation& folders = request_operation("delete_folders_by_filter");
    struct Case {
        const char* input;
        bool filtered;
    };
    const Case repeated[] = {
        { R"({"project_id": 1, "id": [" ", "5"]})", false },
        { R"({"project_id": 1, "id": ["5", "\u3164"]})", false },
        { R"({"project_id": 1, "id": 5, "filter": {"id[]": "\u200b"}})", false },
        { R"({"project_id": 1, "id": [4, 5]})", true },
        { R"({"project_id": 1, "id": [" ", "5"], "name": "Old"})", true },
    };
    for (const auto& c : repeated) {
        SCOPED_TRACE(c.input);
        auto request = build_luminance_request(folders, Json::parse(c.input));
        EXPECT_EQ(request.has_value(), c.filtered);
    }
}

// The query parameters of each bulk operation that select records, as the API document lists them for the
// operation (the document annotations' bulk forms, which it lacks, take their list's parameters). Left out:
// "pretty", which only shapes the answer, and document_id, which repeats the path's own document. An operation
// with none here is called with its "filter" argument alone.
TEST(LuminanceRequest, BulkOperationsGoOutOnlyWithARealFilter)
{
    const std::vector<std::string> annotations { "id", "created_at", "created_by", "type", "roles", "content", "state",
        "pre_built" };
    const std::vector<std::string> folders { "id", "parent_id", "name", "state", "type" };
    const std::map<std::string, std::vector<std::string>> filters {
        { "update_annotation_sources_by_filter",
            { "id", "annotation_type_id", "room_id", "workflow_id", "annotation_source_relation_id", "state" } },
        { "update_folders_by_filter", folders },
        { "delete_folders_by_filter", folders },
        { "delete_documents_in_folder_by_filter", {} },
        { "delete_documents_by_filter", { "id" } },
        { "update_document_annotations_by_filter", annotations },
        { "delete_document_annotations_by_filter", annotations },
        { "update_document_annotations_by_filter_folder_scoped_path", annotations },
        { "delete_document_annotations_by_filter_folder_scoped_path", annotations },
        { "update_document_annotations_by_filter_task_scoped_path", annotations },
        { "delete_document_annotations_by_filter_task_scoped_path", annotations },
        { "update_matters_by_filter", {} },
        { "delete_matters_by_filter", {} },
        { "update_matter_annotations_by_filter", {} },
        { "delete_matter_annotations_by_filter", {} },
        { "delete_relations_by_filter", {} },
        { "update_multiple_task_reviews_by_filter", {} },
        { "delete_multiple_documents_in_task_reviews", {} },
    };
    auto value_of = [](const Json& schema) -> Json {
        const auto type = schema.value("type", "");
        return type == "integer" ? Json(7) : type == "boolean" ? Json(true) : type == "array" ? Json { "a" } : "a";
    };
    std::size_t bulk = 0;
    for (const auto& operation : luminance_operations()) {
        if (!operation.bulk)
            continue;
        ++bulk;
        SCOPED_TRACE(operation.name);
        const auto found = filters.find(operation.name);
        ASSERT_NE(found, filters.end()) << "which query parameters filter is not decided";
        const auto& real = found->second;
        // Every path value and body, and every query parameter that is no filter.
        Json unfiltered = Json::object();
        if (operation.body)
            unfiltered["body"] = Json::object();
        for (const auto& param : operation.params) {
            if (std::find(real.begin(), real.end(), param.name) == real.end())
                unfiltered[param.name] = value_of(param.schema);
        }
        auto refused = build_luminance_request(operation, unfiltered);
        ASSERT_FALSE(refused.has_value()) << unfiltered.dump();
        EXPECT_EQ(refused.error().text(),
            operation.name + " changes every record its filters match, so at least one filter is required");

        std::vector<std::string> accepted;
        for (const auto& param : operation.params) {
            Json input = unfiltered;
            input[param.name] = value_of(param.schema);
            if (param.in == ParamLocation::Query && build_luminance_request(operation, input).has_value())
                accepted.push_back(param.name);
        }
        EXPECT_EQ(accepted, real);
        // No query parameter filters with an empty value, and none takes an object (document_id, which fills the
        // path too, is refused there first).
        auto in_path = [&](const std::string& name) {
            return std::any_of(operation.params.begin(), operation.params.end(),
                [&](const auto& param) { return param.in == ParamLocation::Path && param.name == name; });
        };
        for (const auto& param : operation.params) {
            if (param.in != ParamLocation::Query || in_path(param.name))
                continue;
            SCOPED_TRACE(param.name);
            Json input = unfiltered;
            input[param.name] = param.schema.value("type", "") == "array" ? Json { "" } : Json("");
            auto empty = build_luminance_request(operation, input);
            ASSERT_FALSE(empty.has_value()) << input.dump();
            EXPECT_EQ(empty.error().text(), refused.error().text());
            input[param.name] = Json { { "id", 1 } };
            auto object = build_luminance_request(operation, input);
            ASSERT_FALSE(object.has_value()) << input.dump();
            EXPECT_EQ(object.error().text(), param.name + " must be a string, number or boolean");
        }
        Json with_filter = unfiltered;
        with_filter["filter"] = Json { { "name", "x" } };
        auto filtered = build_luminance_request(operation, with_filter);
        ASSERT_TRUE(filtered.has_value()) << filtered.error().text();
        EXPECT_EQ(filtered->query.back(), std::make_pair(std::string("name"), std::string("x")));
    }
    EXPECT_EQ(bulk, filters.size());
}

TEST(LuminanceRequest, QueryValuesAsText)
{
    struct Case {
        const char* value;
        QueryPairs pairs;
    };
    const Case cases[] = {
        { R"("x y")", { { "q", "x y" } } },
        { "1.5", { { "q", "1.5" } } },
        { "-3", { { "q", "-3" } } },
        { R"({"b": 1, "a": [true]})", { { "q", R"({"a":[true],"b":1})" } } },
        { "[]", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        QueryPairs query;
        ASSERT_TRUE(add_query_value(query, "q", Json::parse(c.value)).has_value());
        EXPECT_EQ(query, c.pairs);
    }
    EXPECT_EQ(form_encode_pairs({ { "a b", "c&d=é" }, { "id", "1" } }), "a+b=c%26d%3D%C3%A9&id=1");
}

} // namespace
} // namespace zelvo::tools::connectors::luminance
