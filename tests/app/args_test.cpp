// The argument kinds, each with a valid value, a missing key, null, a wrong type and its edge values, taken through
// the rows of real commands.

#include "app/args.h"
#include "app/dispatch.h"
#include "core/json.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::app {
namespace {

// One row of the table: kind labels the trace, command names a row of the dispatch table, args is
// raw JSON text, and the other two hold the expectation.
struct KindCase {
    const char* kind;
    const char* command;
    const char* args;
    // Empty: the arguments are taken, and `check` (when set) looks at what was taken.
    std::string error;
    // Runs only when the arguments are taken; the default nullptr skips it for cases that only
    // need the extraction to succeed.
    std::function<void(const Args&)> check = nullptr;
};

// Prefix shared by every number failure. What follows is either the JSON type of a non-number, for
// example "null" or "string", or the number as written, for example "-1", "4294967296", "1.5" or
// "2.0".
const std::string kU32 = "expected a whole number from 0 to 4294967295, got ";

// Built fresh on each call instead of as a constant table, because the rows hold std::string and
// std::function values.
std::vector<KindCase> kind_cases()
{
    // Rows are grouped by kind. Required kinds fail on a missing key with "missing required
    // argument" and on null with "expected …, got null". Kinds marked "?" treat a missing key and
    // null alike as absent, but still refuse a value of the wrong type. The last groups cover
    // arguments that are not an object, the order in which specs are checked, and keys the row
    // does not name.
    return {
        // text
        { "text", "inject_search", R"({"query": "weather"})", "",
            [](const Args& a) { EXPECT_EQ(a.text("query"), "weather"); } },
        { "text", "inject_search", R"({"query": ""})", "", [](const Args& a) { EXPECT_EQ(a.text("query"), ""); } },
        { "text", "inject_search", "{}", "command inject_search: missing required argument query" },
        { "text", "inject_search", R"({"query": null})",
            "command inject_search: invalid argument query: expected a string, got null" },
        { "text", "inject_search", R"({"query": 5})",
            "command inject_search: invalid argument query: expected a string, got number" },
        { "text", "inject_search", R"({"query": ["a"]})",
            "command inject_search: invalid argument query: expected a string, got array" },
        // text?
        { "text?", "connect_connector", R"({"connectorId": "c", "attemptId": "a1"})", "",
            [](const Args& a) {
                // An ASSERT in this lambda returns only from the lambda; that is enough to keep
                // the dereference below from running on nullptr, and the failure is still
                // recorded.
                ASSERT_NE(a.optional_text("attemptId"), nullptr);
                // An empty string is kept as a present value, not taken as absent; only a missing
                // key or null gives nullptr.
                EXPECT_EQ(*a.optional_text("attemptId"), "a1");
            } },
        { "text?", "connect_connector", R"({"connectorId": "c", "attemptId": ""})", "",
            [](const Args& a) {
                // The same guard as above: an empty attemptId must come back as a non-null pointer
                // to "".
                ASSERT_NE(a.optional_text("attemptId"), nullptr);
                EXPECT_EQ(*a.optional_text("attemptId"), "");
            } },
        { "text?", "connect_connector", R"({"connectorId": "c"})", "",
            [](const Args& a) { EXPECT_EQ(a.optional_text("attemptId"), nullptr); } },
        { "text?", "connect_connector", R"({"connectorId": "c", "attemptId": null})", "",
            [](const Args& a) { EXPECT_EQ(a.optional_text("attemptId"), nullptr); } },
        { "text?", "connect_connector", R"({"connectorId": "c", "attemptId": 5})",
            "command connect_connector: invalid argument attemptId: expected a string, got number" },
        // yes/no
        { "yes/no", "set_connector_enabled", R"({"connectorId": "c", "enabled": true})", "",
            [](const Args& a) { EXPECT_TRUE(a.yes_no("enabled")); } },
        { "yes/no", "set_connector_enabled", R"({"connectorId": "c", "enabled": false})", "",
            [](const Args& a) { EXPECT_FALSE(a.yes_no("enabled")); } },
        { "yes/no", "set_connector_enabled", R"({"connectorId": "c"})",
            "command set_connector_enabled: missing required argument enabled" },
        { "yes/no", "set_connector_enabled", R"({"connectorId": "c", "enabled": null})",
            "command set_connector_enabled: invalid argument enabled: expected a boolean, got null" },
        { "yes/no", "set_connector_enabled", R"({"connectorId": "c", "enabled": "true"})",
            "command set_connector_enabled: invalid argument enabled: expected a boolean, got string" },
        { "yes/no", "set_connector_enabled", R"({"connectorId": "c", "enabled": 1})",
            "command set_connector_enabled: invalid argument enabled: expected a boolean, got number" },
        // yes/no?
        { "yes/no?", "respond_tool_approval", R"({"requestId": "r", "approved": true, "always": false})", "",
            [](const Args& a) { EXPECT_EQ(a.optional_yes_no("always"), std::optional<bool>(false)); } },
        { "yes/no?", "respond_tool_approval", R"({"requestId": "r", "approved": true})", "",
            [](const Args& a) { EXPECT_EQ(a.optional_yes_no("always"), std::nullopt); } },
        { "yes/no?", "respond_tool_approval", R"({"requestId": "r", "approved": true, "always": null})", "",
            [](const Args& a) { EXPECT_EQ(a.optional_yes_no("always"), std::nullopt); } },
        { "yes/no?", "respond_tool_approval", R"({"requestId": "r", "approved": true, "always": "yes"})",
            "command respond_tool_approval: invalid argument always: expected a boolean, got string" },
        // number
        { "number", "schedule_connect", R"({"accountId": "a", "protocolVersion": 1})", "",
            [](const Args& a) { EXPECT_EQ(a.number("protocolVersion"), 1u); } },
        { "number", "schedule_connect", R"({"accountId": "a", "protocolVersion": 0})", "",
            [](const Args& a) { EXPECT_EQ(a.number("protocolVersion"), 0u); } },
        { "number", "schedule_connect", R"({"accountId": "a", "protocolVersion": 4294967295})", "",
            [](const Args& a) { EXPECT_EQ(a.number("protocolVersion"), 4294967295u); } },
        { "number", "schedule_connect", R"({"accountId": "a"})",
            "command schedule_connect: missing required argument protocolVersion" },
        { "number", "schedule_connect", R"({"accountId": "a", "protocolVersion": null})",
            "command schedule_connect: invalid argument protocolVersion: " + kU32 + "null" },
        { "number", "schedule_connect", R"({"accountId": "a", "protocolVersion": "1"})",
            "command schedule_connect: invalid argument protocolVersion: " + kU32 + "string" },
        { "number", "schedule_connect", R"({"accountId": "a", "protocolVersion": -1})",
            "command schedule_connect: invalid argument protocolVersion: " + kU32 + "-1" },
        { "number", "schedule_connect", R"({"accountId": "a", "protocolVersion": 4294967296})",
            "command schedule_connect: invalid argument protocolVersion: " + kU32 + "4294967296" },
        { "number", "schedule_connect", R"({"accountId": "a", "protocolVersion": 1.5})",
            "command schedule_connect: invalid argument protocolVersion: " + kU32 + "1.5" },
        { "number", "schedule_connect", R"({"accountId": "a", "protocolVersion": 2.0})",
            "command schedule_connect: invalid argument protocolVersion: " + kU32 + "2.0" },
        // JSON
        { "JSON", "invoke_tool", R"({"connectorId": "c", "toolName": "t", "input": {"text": "hi"}})", "",
            [](const Args& a) {
                // The JSON kind hands back the value as it is: object, null and number are all
                // taken, so unlike text, null counts as a value here; only a missing key fails.
                EXPECT_EQ(a.json("input"), core::Json({ { "text", "hi" } }));
            } },
        { "JSON", "invoke_tool", R"({"connectorId": "c", "toolName": "t", "input": null})", "",
            [](const Args& a) { EXPECT_TRUE(a.json("input").is_null()); } },
        { "JSON", "invoke_tool", R"({"connectorId": "c", "toolName": "t", "input": 5})", "",
            [](const Args& a) { EXPECT_EQ(a.json("input"), core::Json(5)); } },
        { "JSON", "invoke_tool", R"({"connectorId": "c", "toolName": "t"})",
            "command invoke_tool: missing required argument input" },
        // JSON?
        { "JSON?", "connect_connector", R"({"connectorId": "c", "credentials": {"token": "x"}})", "",
            [](const Args& a) {
                // With the optional JSON kind, null becomes absent (nullptr), while any other
                // value is taken without a type check.
                ASSERT_NE(a.optional_json("credentials"), nullptr);
                EXPECT_TRUE(a.optional_json("credentials")->is_object());
            } },
        { "JSON?", "connect_connector", R"({"connectorId": "c", "credentials": "x"})", "",
            [](const Args& a) {
                // A bare string is accepted as credentials, since this kind does not look at the
                // JSON type.
                ASSERT_NE(a.optional_json("credentials"), nullptr);
                EXPECT_EQ(*a.optional_json("credentials"), core::Json("x"));
            } },
        { "JSON?", "connect_connector", R"({"connectorId": "c", "credentials": null})", "",
            [](const Args& a) { EXPECT_EQ(a.optional_json("credentials"), nullptr); } },
        { "JSON?", "connect_connector", R"({"connectorId": "c"})", "",
            [](const Args& a) { EXPECT_EQ(a.optional_json("credentials"), nullptr); } },
        // a named type
        { "named", "report_web_theme", R"({"theme": "dark"})", "",
            [](const Args& a) { EXPECT_EQ(a.named<WebTheme>("theme"), WebTheme::Dark); } },
        { "named", "report_web_theme", R"({"theme": "light"})", "",
            [](const Args& a) { EXPECT_EQ(a.named<WebTheme>("theme"), WebTheme::Light); } },
        { "named", "report_web_theme", "{}", "command report_web_theme: missing required argument theme" },
        { "named", "report_web_theme", R"({"theme": null})",
            "command report_web_theme: invalid argument theme: expected `light` or `dark`, got null" },
        { "named", "report_web_theme", R"({"theme": 1})",
            "command report_web_theme: invalid argument theme: expected `light` or `dark`, got number" },
        { "named", "report_web_theme", R"({"theme": "Dark"})",
            "command report_web_theme: invalid argument theme: unknown variant `Dark`, expected `light` or `dark`" },
        { "named", "report_web_theme", R"({"theme": "dark "})",
            "command report_web_theme: invalid argument theme: unknown variant `dark `, expected `light` or `dark`" },
        // a named type, optional
        { "named?", "invoke_tool",
            R"({"connectorId": "c", "toolName": "t", "input": {}, "scheduleContext": {"connectionId": "k", "runId": "r", "other": 1}})",
            "",
            [](const Args& a) {
                // The pointer refers to the parsed context; the unknown member "other" is ignored,
                // while a missing runId or a string in place of an object fails.
                auto* context = a.optional_named<schedules::ScheduleToolContext>("scheduleContext");
                ASSERT_NE(context, nullptr);
                EXPECT_EQ(context->connection_id, "k");
                EXPECT_EQ(context->run_id, "r");
            } },
        { "named?", "invoke_tool", R"({"connectorId": "c", "toolName": "t", "input": {}, "scheduleContext": null})", "",
            [](const Args& a) {
                // An explicit null gives nullptr, just as a missing key does in the next row.
                EXPECT_EQ(a.optional_named<schedules::ScheduleToolContext>("scheduleContext"), nullptr);
            } },
        { "named?", "invoke_tool", R"({"connectorId": "c", "toolName": "t", "input": {}})", "",
            [](const Args& a) {
                EXPECT_EQ(a.optional_named<schedules::ScheduleToolContext>("scheduleContext"), nullptr);
            } },
        { "named?", "invoke_tool",
            R"({"connectorId": "c", "toolName": "t", "input": {}, "scheduleContext": {"connectionId": "k"}})",
            "command invoke_tool: invalid argument scheduleContext: missing member `runId`" },
        { "named?", "invoke_tool", R"({"connectorId": "c", "toolName": "t", "input": {}, "scheduleContext": "k"})",
            "command invoke_tool: invalid argument scheduleContext: expected an object, got string" },
        // a list of a named type
        { "named list", "skill_sync_bundle",
            R"({"userId": "u", "skillId": "s", "revision": "1", "files": [{"path": "a", "data": ""}, ["b", "YQ=="]]})",
            "", [](const Args& a) { EXPECT_EQ(a.named<std::vector<skills::CacheFile>>("files").size(), 2u); } },
        { "named list", "skill_sync_bundle", R"({"userId": "u", "skillId": "s", "revision": "1", "files": []})", "",
            [](const Args& a) { EXPECT_TRUE(a.named<std::vector<skills::CacheFile>>("files").empty()); } },
        { "named list", "skill_sync_bundle", R"({"userId": "u", "skillId": "s", "revision": "1"})",
            "command skill_sync_bundle: missing required argument files" },
        { "named list", "skill_sync_bundle", R"({"userId": "u", "skillId": "s", "revision": "1", "files": null})",
            "command skill_sync_bundle: invalid argument files: expected an array, got null" },
        { "named list", "skill_sync_bundle", R"({"userId": "u", "skillId": "s", "revision": "1", "files": {}})",
            "command skill_sync_bundle: invalid argument files: expected an array, got object" },
        { "named list", "skill_sync_bundle",
            R"({"userId": "u", "skillId": "s", "revision": "1", "files": [{"path": "a", "data": ""}, 5]})",
            "command skill_sync_bundle: invalid argument files: element 1: expected an object, got number" },
        { "named list", "skill_sync_bundle", R"({"userId": "u", "skillId": "s", "revision": "1", "files": [{}]})",
            "command skill_sync_bundle: invalid argument files: element 0: missing member `path`" },
        { "named list", "skill_sync_bundle",
            R"({"userId": "u", "skillId": "s", "revision": "1", "files": [{"path": "a", "data": 1}]})",
            "command skill_sync_bundle: invalid argument files: element 0: member `data`: expected a string, got "
            "number" },
        { "named list", "skill_sync_bundle", R"({"userId": "u", "skillId": "s", "revision": "1", "files": [["a"]]})",
            "command skill_sync_bundle: invalid argument files: element 0: expected an array of 2 elements (path, "
            "data), got 1" },
        // list of text
        { "list of text", "register_schedule_execution_context",
            R"({"runId": "r", "connectorIds": ["a", "b"], "autoApprove": true, "userId": "u"})", "",
            [](const Args& a) {
                // Order is kept; an element of the wrong type fails with its index, for example
                // ["a", 1] fails at element 1.
                EXPECT_EQ(a.text_list("connectorIds"), (std::vector<std::string> { "a", "b" }));
            } },
        { "list of text", "register_schedule_execution_context",
            R"({"runId": "r", "connectorIds": [], "autoApprove": true, "userId": "u"})", "",
            [](const Args& a) { EXPECT_TRUE(a.text_list("connectorIds").empty()); } },
        { "list of text", "register_schedule_execution_context",
            R"({"runId": "r", "autoApprove": true, "userId": "u"})",
            "command register_schedule_execution_context: missing required argument connectorIds" },
        { "list of text", "register_schedule_execution_context",
            R"({"runId": "r", "connectorIds": null, "autoApprove": true, "userId": "u"})",
            "command register_schedule_execution_context: invalid argument connectorIds: expected an array, got null" },
        { "list of text", "register_schedule_execution_context",
            R"({"runId": "r", "connectorIds": ["a", 1], "autoApprove": true, "userId": "u"})",
            "command register_schedule_execution_context: invalid argument connectorIds: element 1: expected a string, "
            "got number" },
        // list of text?
        { "list of text?", "register_schedule_execution_context",
            R"({"runId": "r", "connectorIds": [], "autoApprove": true, "readOnlyConnectorIds": ["x"], "userId": "u"})",
            "",
            [](const Args& a) {
                // Null and a missing key both give nullptr, but a lone string "x" is not wrapped
                // into a list; it fails with "expected an array".
                ASSERT_NE(a.optional_text_list("readOnlyConnectorIds"), nullptr);
                EXPECT_EQ(*a.optional_text_list("readOnlyConnectorIds"), std::vector<std::string> { "x" });
            } },
        { "list of text?", "register_schedule_execution_context",
            R"({"runId": "r", "connectorIds": [], "autoApprove": true, "readOnlyConnectorIds": null, "userId": "u"})",
            "", [](const Args& a) { EXPECT_EQ(a.optional_text_list("readOnlyConnectorIds"), nullptr); } },
        { "list of text?", "register_schedule_execution_context",
            R"({"runId": "r", "connectorIds": [], "autoApprove": true, "userId": "u"})", "",
            [](const Args& a) { EXPECT_EQ(a.optional_text_list("readOnlyConnectorIds"), nullptr); } },
        { "list of text?", "register_schedule_execution_context",
            R"({"runId": "r", "connectorIds": [], "autoApprove": true, "readOnlyConnectorIds": "x", "userId": "u"})",
            "command register_schedule_execution_context: invalid argument readOnlyConnectorIds: expected an array, "
            "got string" },
        // arguments that are no object: optional arguments are absent, the first required one fails
        { "no object", "get_web_theme", R"("x")", "" },
        { "no object", "get_tool_registry", "5", "",
            [](const Args& a) { EXPECT_EQ(a.optional_text("userId"), nullptr); } },
        { "no object", "inject_search", "null", "command inject_search: the arguments must be a JSON object" },
        { "no object", "connect_connector", "[]", "command connect_connector: the arguments must be a JSON object" },
        // order and keys the row does not name
        { "order", "invoke_tool", R"({"toolName": 5})", "command invoke_tool: missing required argument connectorId" },
        { "order", "invoke_tool", R"({"connectorId": "c", "toolName": 5, "fileTransport": "no"})",
            "command invoke_tool: invalid argument toolName: expected a string, got number" },
        { "extra keys", "inject_search", R"({"query": "q", "Query": 5, "extra": {"x": [1]}})", "",
            [](const Args& a) { EXPECT_EQ(a.text("query"), "q"); } },
    };
}

// Each case looks its command up in the dispatch table, parses the text strictly, and extracts the
// row's argument specs, comparing success or the exact error text.
TEST(ArgumentKinds, TakeTheirValuesAndRefuseWithTheShellsTexts)
{
    for (const auto& c : kind_cases()) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.command + " " + c.args);
        // A name missing from the table stops the test here, before the row is dereferenced below.
        const CommandRow* row = find_command(c.command);
        ASSERT_NE(row, nullptr);
        // Parsing is checked separately so that a malformed case shows up as a parse error, not as
        // a wrong extraction result.
        auto json = core::parse_strict_json(c.args);
        ASSERT_TRUE(json) << json.error().text();
        // The row name becomes the "command NAME:" prefix of every error, and the specs are
        // checked in row order, so the first failing spec decides the text.
        auto args = extract_args(row->name, row->args.specs(), *json);
        // An empty expected error means the arguments must be taken; any non-empty text must match
        // exactly.
        if (c.error.empty()) {
            ASSERT_TRUE(args) << args.error().text();
            if (c.check)
                c.check(*args);
        } else {
            ASSERT_FALSE(args);
            EXPECT_EQ(args.error().text(), c.error);
        }
    }
}

// The rows cover named types used by other commands. Enum variants match exactly and in lowercase.
// Records and lists report nested paths such as element, then member, then member. Several records
// take either an object or a positional array.
TEST(ArgumentKinds, NamedTypesOfTheTable)
{
    struct Case {
        const char* command;
        const char* args;
        std::string error; // empty: taken
    };
    // Shared tail of every unknown-variant error for the tool policy.
    const std::string policy_variants = "expected one of `auto_approve`, `ask`, `disable`";
    // A policy is taken as a plain string or as a one-key object with a null value. Variant names
    // are case-sensitive, so "Ask" is unknown. The source variant is spelled with a hyphen, so
    // "app_ui" is refused. A positional record must have exactly its element count;
    // skill_cache_retain takes one element and skill_execute_script takes five.
    const Case cases[] = {
        { "set_tool_policy", R"({"connectorId": "c", "toolName": "t", "policy": "auto_approve"})", "" },
        { "set_tool_policy", R"({"connectorId": "c", "toolName": "t", "policy": {"disable": null}})", "" },
        { "set_tool_policy", R"({"connectorId": "c", "toolName": "t", "policy": "never"})",
            "command set_tool_policy: invalid argument policy: unknown variant `never`, " + policy_variants },
        { "set_tool_policy", R"({"connectorId": "c", "toolName": "t", "policy": {"Ask": null}})",
            "command set_tool_policy: invalid argument policy: unknown variant `Ask`, " + policy_variants },
        { "schedule_report_status", R"({"connectionId": "c", "runId": "r", "status": "interrupted"})", "" },
        { "schedule_report_status", R"({"connectionId": "c", "runId": "r", "status": "done"})",
            "command schedule_report_status: invalid argument status: unknown variant `done`, expected one of "
            "`pending`, "
            "`accepted`, `running`, `succeeded`, `failed`, `interrupted`, `skipped`" },
        { "open_settings_window", R"({"source": "hotkey", "tab": "tools"})", "" },
        { "open_settings_window", R"({"source": "app_ui"})",
            "command open_settings_window: invalid argument source: unknown variant `app_ui`, expected `hotkey` or "
            "`app-ui`" },
        { "save_app_settings", R"({"settings": {"search_shortcut": "Ctrl+K"}})",
            "command save_app_settings: invalid argument settings: missing member `launch_at_startup`" },
        { "set_desktop_feature_flags", R"({"flags": {"experimentalConnectors": "yes"}})",
            "command set_desktop_feature_flags: invalid argument flags: member `experimentalConnectors`: expected a "
            "boolean, got string" },
        { "save_mcp_server", R"({"server": []})",
            "command save_mcp_server: invalid argument server: expected an object, got array" },
        { "skill_execute_script", R"({"request": "run", "userId": "u"})",
            "command skill_execute_script: invalid argument request: expected an object, got string" },
        { "schedule_replace",
            R"({"connectionId": "c", "schedules": [{"id": "s", "timing_revision": 2, "enabled": true, )"
            R"("timing": {"kind": "weekly", "days": [1, 5], "time": "07:00", "timezone": "Europe/Zurich"}, )"
            R"("missed_run_policy": "catch_up"}]})",
            "" },
        { "schedule_replace", R"({"connectionId": "c", "schedules": [{"id": "s"}]})",
            "command schedule_replace: invalid argument schedules: element 0: missing member `timing_revision`" },
        { "schedule_replace",
            R"({"connectionId": "c", "schedules": [{"id": "s", "timing_revision": 1, "enabled": true, )"
            R"("timing": {"kind": "once", "at": "2026-01-01T00:00:00+01:00"}, "missed_run_policy": "run_once"}, )"
            R"(null]})",
            "command schedule_replace: invalid argument schedules: element 1: expected an object, got null" },
        { "schedule_replace",
            R"({"connectionId": "c", "schedules": [{"id": "s", "timing_revision": 1, "enabled": true, )"
            R"("timing": {"kind": "yearly"}, "missed_run_policy": "run_once"}]})",
            "command schedule_replace: invalid argument schedules: element 0: member `timing`: member `kind`: unknown "
            "variant `yearly`, expected one of `once`, `daily`, `weekly`, `monthly`" },
        { "skill_cache_retain", R"({"userId": "u", "skills": [[]]})",
            "command skill_cache_retain: invalid argument skills: element 0: expected an array of 1 element (skillId), "
            "got 0" },
        { "skill_cache_retain", R"({"userId": "u", "skills": [{"skillId": "a", "other": 1}, ["b"]]})", "" },
        { "skill_cache_retain", R"({"userId": "u", "skills": [{"id": "a"}]})",
            "command skill_cache_retain: invalid argument skills: element 0: missing member `skillId`" },
        { "skill_execute_script",
            R"({"request": {"skillId": "s", "revision": "", "skillPath": "", "scriptPath": "a.py", "args": ["x"]}, )"
            R"("userId": "u"})",
            "" },
        { "skill_execute_script", R"({"request": ["s", "", "", "a.py", []], "userId": "u"})", "" },
        { "skill_execute_script",
            R"({"request": {"skillId": "s", "revision": "", "skillPath": "", "scriptPath": "a.py"}, "userId": "u"})",
            "command skill_execute_script: invalid argument request: missing member `args`" },
        { "skill_execute_script", R"({"request": ["s", "", "", "a.py", [1]], "userId": "u"})",
            "command skill_execute_script: invalid argument request: element 4: element 0: expected a string, got "
            "number" },
    };
    // Unlike the first test, a failed expectation here does not stop the remaining cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const CommandRow* row = find_command(c.command);
        ASSERT_NE(row, nullptr);
        // The parse result is unwrapped directly because every case here holds valid JSON; only
        // extraction is under test.
        auto args = extract_args(row->name, row->args.specs(), core::parse_strict_json(c.args).value());
        // Success is only checked here; these rows have no check callback, so what was taken is
        // not inspected.
        if (c.error.empty())
            EXPECT_TRUE(args) << args.error().text();
        else
            EXPECT_EQ(args ? std::string("taken") : args.error().text(), c.error);
    }
}

} // namespace
} // namespace zelvo::app
