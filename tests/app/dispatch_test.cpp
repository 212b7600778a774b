// The command table, name matching, at-once versus task replies, the update gate and the handler binding.

#include "account/active_account.h"
#include "app/dispatch.h"
#include "app/theme.h"
#include "feature_flags/desktop_feature_flags.h"
#include "schedules/coordinator.h"
#include "support/schedules/test_coordinator.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "tools/approvals/approval_gate.h"
#include "tools/assembly/connector_set.h"
#include "tools/registry/tool_registry.h"
#include "updater/update_state.h"

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::app {
namespace {

using core::Json;

// One command of the program as this test expects it, kept apart from the real table so the two
// can be compared.
struct CommandCase {
    const char* name;
    // Whether the command replies at once during handle_invoke or from a task.
    Runs runs;
    // Parsed and sent in the every-command test, whose checks fail if the reply is an argument
    // error.
    const char* valid_args; // arguments that every argument of the row accepts
};

// Every command of the program with the way it runs, written out here independently of the table.
const CommandCase kCommands[] = {
    { "inject_search", Runs::AtOnce, R"({"query": "weather"})" },
    { "take_quick_ask", Runs::AtOnce, R"({"nonce": "abc"})" },
    { "hide_search", Runs::AtOnce, "{}" },
    { "close_settings_window", Runs::AtOnce, "{}" },
    { "take_pending_settings_tab", Runs::AtOnce, "{}" },
    { "desktop_notification_open_settings", Runs::AtOnce, "{}" },
    { "report_web_theme", Runs::AtOnce, R"({"theme": "dark"})" },
    { "get_web_theme", Runs::AtOnce, "{}" },
    { "get_app_settings", Runs::AtOnce, "{}" },
    { "save_app_settings", Runs::Task, R"({"settings": {"search_shortcut": "Ctrl+L", "launch_at_startup": false}})" },
    { "get_desktop_feature_flags", Runs::AtOnce, "{}" },
    { "set_desktop_feature_flags", Runs::Task, R"({"flags": {"experimentalConnectors": true}})" },
    { "set_active_account", Runs::Task, R"({"userId": "u1"})" },
    { "clear_active_account", Runs::Task, "{}" },
    { "is_account_signed_in", Runs::AtOnce, "{}" },
    { "is_secure_storage_available", Runs::AtOnce, "{}" },
    { "start_browser_login", Runs::AtOnce, R"({"redeem": true})" },
    { "reset_local_configuration", Runs::Task, "{}" },
    { "invoke_tool", Runs::Task, R"({"connectorId": "echo", "toolName": "echo", "input": {"text": "hi"}})" },
    { "respond_tool_approval", Runs::AtOnce, R"({"requestId": "r1", "approved": true})" },
    { "always_allow_tool", Runs::Task, R"({"connectorId": "echo", "toolName": "echo"})" },
    { "set_tool_policy", Runs::Task, R"({"connectorId": "echo", "toolName": "echo", "policy": "ask"})" },
    { "set_connector_enabled", Runs::Task, R"({"connectorId": "echo", "enabled": false})" },
    { "connect_connector", Runs::Task, R"({"connectorId": "mcp-x"})" },
    { "cancel_connector_connection", Runs::Task, R"({"connectorId": "mcp-x", "attemptId": "a1"})" },
    { "disconnect_connector", Runs::Task, R"({"connectorId": "mcp-x"})" },
    { "get_tool_registry", Runs::Task, "{}" },
    { "get_builtin_tools", Runs::Task, R"({"userId": "u1"})" },
    { "save_mcp_server", Runs::Task,
        R"({"server": {"id": "x", "display_name": "X", "transport": "stdio", "command": "c", "args": []}})" },
    { "remove_mcp_server", Runs::Task, R"({"serverId": "x"})" },
    { "pick_directory", Runs::Task, "{}" },
    { "register_schedule_execution_context", Runs::Task,
        R"({"runId": "r", "connectorIds": ["echo"], "autoApprove": false, "userId": "u1"})" },
    { "skill_sync_bundle", Runs::Task, R"({"userId": "u1", "skillId": "s", "revision": "1", "files": []})" },
    { "skill_cache_retain", Runs::Task, R"({"userId": "u1", "skills": [{"skillId": "s"}]})" },
    { "skill_execute_script", Runs::Task,
        R"({"request": {"skillId": "s", "revision": "1", "skillPath": "", "scriptPath": "a.py", "args": []}, )"
        R"("userId": "u1"})" },
    { "list_mcp_servers", Runs::AtOnce, "{}" },
    { "schedule_connect", Runs::Task, R"({"accountId": "a", "protocolVersion": 1})" },
    { "schedule_replace", Runs::Task, R"({"connectionId": "c", "schedules": []})" },
    { "schedule_run_now", Runs::Task, R"({"connectionId": "c", "scheduleId": "s"})" },
    { "schedule_pending", Runs::Task, R"({"connectionId": "c"})" },
    { "schedule_unsettled", Runs::Task, R"({"connectionId": "c"})" },
    { "schedule_report_status", Runs::Task, R"({"connectionId": "c", "runId": "r", "status": "running"})" },
    { "open_settings_window", Runs::Task, R"({"source": "app-ui"})" },
    { "desktop_notification_show", Runs::Task, R"({"title": "t", "body": "b", "userId": "u1"})" },
    { "desktop_notification_permission", Runs::Task, R"({"request": false})" },
    { "desktop_notification_permission_state", Runs::Task, "{}" },
    { "export_pdf", Runs::Task, R"({"html": "<p>x</p>", "fileName": "x.pdf"})" },
    { "reveal_download", Runs::Task, R"({"id": "d1"})" },
};

// The commands only a page's top frame may call, written out here independently of the table: every command of
// the tool, connector, skill, schedule, window and notification owners that the hosted web app may call (all of
// theirs but "always_allow_tool", which only the settings overlay may call).
const std::set<std::string> kTopFrameOnly = { "invoke_tool", "respond_tool_approval", "set_tool_policy",
    "set_connector_enabled", "connect_connector", "cancel_connector_connection", "disconnect_connector",
    "get_tool_registry", "get_builtin_tools", "save_mcp_server", "remove_mcp_server", "pick_directory",
    "register_schedule_execution_context", "skill_sync_bundle", "skill_cache_retain", "skill_execute_script",
    "list_mcp_servers", "schedule_connect", "schedule_replace", "schedule_run_now", "schedule_pending",
    "schedule_unsettled", "schedule_report_status", "open_settings_window", "desktop_notification_show",
    "desktop_notification_permission", "desktop_notification_permission_state", "export_pdf", "reveal_download" };

// The commands whose account the dispatcher aligns, written out here independently of the table: the ten tool and
// connector commands that carry a "userId" and switch to it. The skill and notification commands compare theirs
// with the active account instead, and "set_active_account" reports it itself.
const std::set<std::string> kAccountAligned = { "invoke_tool", "always_allow_tool", "set_tool_policy",
    "set_connector_enabled", "connect_connector", "cancel_connector_connection", "disconnect_connector",
    "get_tool_registry", "get_builtin_tools", "register_schedule_execution_context" };

// Takes a copy of a caller and marks it as not the page's top frame; the default is the local
// caller.
shell::CallerIdentity sub_frame(shell::CallerIdentity caller = test::local_caller())
{
    caller.source.main_frame = false;
    return caller;
}

TEST(CommandTable, HoldsExactlyTheProgramsCommands)
{
    std::set<std::string> expected;
    for (const auto& c : kCommands)
        expected.insert(c.name);
    std::set<std::string> actual;
    for (const auto& row : command_table())
        actual.insert(std::string(row.name));
    // The size checks catch duplicates, since the sets collapse them. 48 rows in kCommands with a
    // 48-name set means no row is repeated, and a 48-row table with an equal set means none is
    // repeated there.
    EXPECT_EQ(expected.size(), 48u);
    EXPECT_EQ(command_table().size(), 48u);
    EXPECT_EQ(actual, expected);

    for (const auto& c : kCommands) {
        // Each name must also be found by lookup, with the table's own way of running matching the
        // expected one.
        const CommandRow* row = find_command(c.name);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->name, c.name);
        EXPECT_EQ(row->runs(), c.runs) << c.name;
    }
}

TEST(CommandTable, AlignsTheAccountOfTheCommandsThatSwitchIt)
{
    // Checked in both directions: every aligned row is in kAccountAligned, and every name in it is
    // an aligned row.
    for (const auto& row : command_table())
        EXPECT_EQ(row.account == Account::Aligned, kAccountAligned.contains(std::string(row.name))) << row.name;
}

TEST(CommandTable, MatchesNamesByteForByte)
{
    // Near misses of real names. They cover case changes, surrounding whitespace, a trailing NUL
    // kept in a 12-byte string, a prefix, an extension, a dash, empty and one-byte names, a plural
    // of another command, an overlong name and a dotted prefix.
    const std::string names[] = {
        "Invoke_tool",
        "invoke_Tool",
        "INVOKE_TOOL",
        "invoke_tool ",
        " invoke_tool",
        "invoke_tool\n",
        std::string("invoke_tool\0", 12),
        "invoke_too",
        "invoke_toolx",
        "invoke-tool",
        "",
        "a",
        "get_web_themes",
        "desktop_notification_permission_state_", // 38 bytes: longer than every command
        "core.invoke_tool",
    };
    for (const auto& name : names)
        EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
    // The exact name is found, so the null results above are not just an empty table.
    EXPECT_NE(find_command("invoke_tool"), nullptr);
}

TEST(Dispatch, UnknownNamesAreLeftToTheShellUnanswered)
{
    test::LiveApp fixture({ .invoke_handler = handle_invoke });
    for (const char* name : { "Invoke_tool", "invoke_tool ", "no_such_command", "x" }) {
        // An unhandled call sends no reply before returning; the request and its responder stay
        // with the shell.
        auto outcome = fixture.call(name);
        EXPECT_FALSE(outcome.handled) << name;
        EXPECT_EQ(outcome.replies_at_return, 0u) << name;
    }
}

TEST(Dispatch, AStateTheSetUpDidNotRegisterIsTheReply)
{
    // With no managed state, each command's first state lookup fails, and the error names that
    // state.
    test::LiveApp fixture({ .invoke_handler = handle_invoke }); // registers no managed state
    struct Case {
        const char* command;
        const char* error;
    };
    const Case cases[] = {
        { .command = "is_account_signed_in", .error = "command is_account_signed_in: state active is not available" },
        { .command = "is_secure_storage_available",
            .error = "command is_secure_storage_available: state status is not available" },
    };
    for (const auto& c : cases) {
        auto reply = fixture.call(c.command).reply;
        EXPECT_FALSE(reply.ok) << c.command;
        EXPECT_EQ(reply.payload, c.error);
    }
}

TEST(Dispatch, EveryCommandRepliesOnceAtOnceOrFromItsTask)
{
    test::LiveApp fixture({ .invoke_handler = handle_invoke });
    // WebThemeState is the only state added here. Commands needing other states reply with their
    // own errors, which still count as the one reply from the body.
    fixture.app().manage(std::make_shared<WebThemeState>());
    for (const auto& c : kCommands) {
        SCOPED_TRACE(c.name);
        auto outcome = fixture.call(c.name, c.valid_args);
        ASSERT_TRUE(outcome.handled);
        // Exactly one reply in total, for at-once and task commands alike.
        EXPECT_EQ(outcome.replies_in_all, 1u);
        if (c.runs == Runs::AtOnce) {
            // An at-once command has replied before handle_invoke returns, on the calling thread.
            EXPECT_EQ(outcome.replies_at_return, 1u);
            EXPECT_TRUE(outcome.reply.during_call);
        }
        // A task replies from wherever its body finishes (see the next test); here, exactly once either way.
        // The arguments were accepted and the body, not the responder's fallback, gave the reply.
        EXPECT_EQ(outcome.reply.payload.find("missing required argument"), std::string::npos) << outcome.reply.payload;
        EXPECT_EQ(outcome.reply.payload.find("invalid argument"), std::string::npos) << outcome.reply.payload;
        EXPECT_NE(outcome.reply.payload, "the command ended without a reply");
        EXPECT_NE(outcome.reply.payload, "the command failed unexpectedly");
    }
}

// A task command's body starts on the delivering thread and runs there until it first waits: one that answers
// without waiting has replied before handle_invoke returns, on the calling thread; one that waits goes on, and
// replies, on the run time after handle_invoke has returned.
TEST(Dispatch, ATaskRunsOnTheDeliveringThreadUntilItsFirstWait)
{
    test::LiveApp fixture({ .invoke_handler = handle_invoke });
    // Without its managed state, get_tool_registry fails before its first wait. Its reply
    // therefore comes during the call, on the delivering thread.
    auto answered_at_once = fixture.call("get_tool_registry");
    ASSERT_TRUE(answered_at_once.handled);
    EXPECT_EQ(answered_at_once.replies_at_return, 1u);
    EXPECT_TRUE(answered_at_once.reply.during_call);
    EXPECT_EQ(answered_at_once.reply.thread, answered_at_once.delivering_thread);
    EXPECT_EQ(answered_at_once.reply.payload, "command get_tool_registry: state ToolRegistry is not available");

    // Switching experimental connectors on for a signed-in account reads the account's tool-server file on the
    // blocking pool (a real wait) before it answers null.
    test::TempDir config;
    test::ScopedEnv config_home("XDG_CONFIG_HOME", config.path().c_str());
    auto active = std::make_shared<account::ActiveAccount>();
    // The account is made active before the flags state is managed; the flag change takes the
    // signed-in path described above.
    account::switch_active_account(*active, account::validate_account_id("u1").value());
    fixture.app().manage(active);
    fixture.app().manage(std::make_shared<feature_flags::DesktopFeatureFlags>());
    auto registry = std::make_shared<tools::ToolRegistry>();
    fixture.app().manage(registry);
    fixture.app().manage(std::make_shared<tools::assembly::ConnectorSet>(active, registry));
    // This reply arrives after handle_invoke has returned, on a thread other than the delivering
    // one, and it is still the only reply.
    auto waited = fixture.call("set_desktop_feature_flags", R"({"flags": {"experimentalConnectors": true}})");
    ASSERT_TRUE(waited.handled);
    EXPECT_TRUE(waited.reply.ok) << waited.reply.payload;
    EXPECT_EQ(waited.reply.payload, "null");
    EXPECT_FALSE(waited.reply.during_call);
    EXPECT_NE(waited.reply.thread, waited.delivering_thread);
    EXPECT_EQ(waited.replies_in_all, 1u);
}

// An aligned row: its admission first (the caller, the state its body takes), then the reported account made the
// active one, then the body. An invalid id is the reply of every aligned command and signs the desktop side out; a
// refused caller or a missing state changes no account; a row that keeps the account refuses the same id and stays
// signed in.
TEST(Dispatch, AnAlignedRowMakesTheReportedAccountActiveBeforeItsBody)
{
    test::TempDir config;
    test::ScopedEnv config_home("XDG_CONFIG_HOME", config.path().c_str());
    test::ScopedEnv normal_mode("ZELVO_E2E_TESTING", nullptr);
    // Taken from validate_account_id itself, so the expectation follows whatever wording that
    // validation gives for "bad id".
    const std::string invalid_id = account::validate_account_id("bad id").error().text();
    const auto overlay = test::local_caller("settings-overlay", "zelvo-window");
    struct Case {
        std::string name;
        std::string command;
        Json args;
        shell::CallerIdentity caller = test::local_caller();
        // False leaves out the registry, its gate and host, and the coordinator, so commands
        // needing them fail their state lookup.
        bool registry = true; // ToolRegistry and the schedules coordinator are managed
        bool ok = false;
        std::string reply = {}; // the error text; unchecked for a success
        // Nullopt means signed out after the call; every case starts signed in as "u0".
        std::optional<std::string> account; // active after the call; "u0" before it
    };
    std::vector<Case> cases;
    // One case for each aligned command: its valid arguments with "userId" replaced by an invalid
    // id. The reply must be the validation error, and no account stays active.
    for (const auto& c : kCommands) {
        if (!kAccountAligned.contains(c.name))
            continue;
        auto args = Json::parse(c.valid_args);
        args["userId"] = "bad id";
        cases.push_back({ .name = std::string(c.name) + ", an invalid id",
            .command = c.name,
            .args = std::move(args),
            .caller = std::string_view(c.name) == "always_allow_tool" ? overlay : test::local_caller(),
            .reply = invalid_id,
            .account = std::nullopt });
    }
    // The caller rule refuses first, so the invalid id is never looked at and "u0" stays active.
    cases.push_back({ .name = "always_allow_tool from the main web view",
        .command = "always_allow_tool",
        .args = { { "connectorId", "echo" }, { "toolName", "echo" }, { "userId", "bad id" } },
        .reply = "tools can only be always allowed from Settings",
        .account = "u0" });
    // register_schedule_execution_context is refused from the overlay before any switch, so the
    // valid "u1" is not applied.
    cases.push_back({ .name = "register_schedule_execution_context from the settings overlay",
        .command = "register_schedule_execution_context",
        .args = { { "runId", "r" }, { "connectorIds", Json::array() }, { "autoApprove", false }, { "userId", "u1" } },
        .caller = overlay,
        .reply = "schedule execution requires the main webview",
        .account = "u0" });
    // A missing state is reported before the account would be aligned, so "u0" stays active.
    cases.push_back({ .name = "get_tool_registry without its state",
        .command = "get_tool_registry",
        .args = { { "userId", "u1" } },
        .registry = false,
        .reply = "command get_tool_registry: state ToolRegistry is not available",
        .account = "u0" });
    cases.push_back({ .name = "register_schedule_execution_context without its state",
        .command = "register_schedule_execution_context",
        .args = { { "runId", "r" }, { "connectorIds", Json::array() }, { "autoApprove", false }, { "userId", "u1" } },
        .registry = false,
        .reply = "command register_schedule_execution_context: state ScheduleCoordinatorHandle is not available",
        .account = "u0" });
    // Not an aligned row: the same invalid id is refused, but the active account is left as it
    // was.
    cases.push_back({ .name = "skill_cache_retain keeps the account",
        .command = "skill_cache_retain",
        .args = { { "userId", "bad id" }, { "skills", Json::array() } },
        .reply = invalid_id,
        .account = "u0" });
    // A successful aligned command switches the active account to the reported "u1".
    cases.push_back({ .name = "get_builtin_tools after the switch",
        .command = "get_builtin_tools",
        .args = { { "userId", "u1" } },
        .ok = true,
        .account = "u1" });
    // An aligned command with no "userId" at all succeeds and keeps "u0".
    cases.push_back({ .name = "get_tool_registry without an id",
        .command = "get_tool_registry",
        .args = Json::object(),
        .ok = true,
        .account = "u0" });

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto active = std::make_shared<account::ActiveAccount>();
        // Every case starts from a fresh cell with "u0" active, so no case sees another's switch.
        account::switch_active_account(*active, account::validate_account_id("u0").value());
        // Any request that reaches it gets a failure with that text.
        test::TestCoordinator coordinator([](const schedules::CoordinatorRequest&) {
            return Result<schedules::CoordinatorResponse>(fail("the coordinator is not asked in these cases"));
        });
        auto registry = std::make_shared<tools::ToolRegistry>();
        // Only the active-account cell is given as a state; the rest is managed below when the
        // case asks for it.
        test::LiveApp live({ .invoke_handler = handle_invoke, .states = { active } });
        if (c.registry) {
            // The gate and host are installed before the registry is managed, and both take this
            // application.
            registry->install_approval_gate(std::make_shared<tools::approvals::AppApprovalGate>(live.app()));
            registry->install_host(std::make_shared<tools::AppRegistryHost>(live.app(), registry, active));
            live.app().manage(registry);
            live.app().manage(coordinator.handle());
        }
        auto reply = live.call_json(c.command, c.args, c.caller).reply;
        EXPECT_EQ(reply.ok, c.ok) << reply.payload;
        if (!c.ok) {
            EXPECT_EQ(reply.payload, c.reply);
        }
        // Reads the cell after the call to compare with the expected account; nullopt means signed
        // out.
        auto now = account::active_account_id(*active);
        EXPECT_EQ(now ? std::optional<std::string>(now->str()) : std::nullopt, c.account);
    }
}

TEST(Dispatch, ArgumentErrorsAreTheReplyOfAtOnceAndTaskCommands)
{
    test::LiveApp fixture({ .invoke_handler = handle_invoke });
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    // Each argument error names the command and the argument. Type mismatches say what was
    // expected and what came.
    const Case cases[] = {
        { "inject_search", "{}", "command inject_search: missing required argument query" },
        { "inject_search", "[]", "command inject_search: the arguments must be a JSON object" },
        { "connect_connector", R"({"connectorId": "mcp-x", "attemptId": 5})",
            "command connect_connector: invalid argument attemptId: expected a string, got number" },
        { "set_connector_enabled", R"({"connectorId": "echo", "enabled": "true"})",
            "command set_connector_enabled: invalid argument enabled: expected a boolean, got string" },
        { "schedule_connect", R"({"accountId": "a", "protocolVersion": -1})",
            "command schedule_connect: invalid argument protocolVersion: expected a whole number from 0 to 4294967295, "
            "got -1" },
    };
    for (const auto& c : cases) {
        auto outcome = fixture.call(c.command, c.args);
        ASSERT_TRUE(outcome.handled) << c.command;
        EXPECT_FALSE(outcome.reply.ok) << c.command;
        EXPECT_EQ(outcome.reply.payload, c.error);
        // The argument error is the one and only reply, whether the command runs at once or as a
        // task.
        EXPECT_EQ(outcome.replies_in_all, 1u) << c.command;
    }
}

// A sub-frame's call of a top-frame command is refused at once, before its arguments are read (so an argument
// error never tells a sub-frame what the command would take); every other command, and every call from the top
// frame, goes on to its arguments.
TEST(Dispatch, TopFrameCommandsRefuseSubFramesBeforeTheirArguments)
{
    test::LiveApp fixture({ .invoke_handler = handle_invoke });
    fixture.app().manage(std::make_shared<WebThemeState>());
    // A caller from the main window whose page is a remote URL, with source.local never set.
    shell::CallerIdentity hosted_app;
    hosted_app.webview_label = "zelvo-window";
    hosted_app.window_label = "zelvo-window";
    hosted_app.source.url = "https://zelvo.korvan.com/u/0/chat";
    struct Case {
        const char* command;
        const char* args;
        shell::CallerIdentity caller;
        std::string reply;
    };
    const Case cases[] = {
        { .command = "invoke_tool",
            .args = "{}",
            .caller = sub_frame(),
            .reply = "command invoke_tool is only available to the top frame of a page" },
        { .command = "invoke_tool",
            .args = "{}",
            .caller = test::local_caller(),
            .reply = "command invoke_tool: missing required argument connectorId" },
        { .command = "respond_tool_approval", // runs at once
            .args = "[]",
            .caller = sub_frame(hosted_app),
            .reply = "command respond_tool_approval is only available to the top frame of a page" },
        { .command = "respond_tool_approval",
            .args = "[]",
            .caller = hosted_app,
            .reply = "command respond_tool_approval: the arguments must be a JSON object" },
        { .command = "register_schedule_execution_context",
            .args = R"({"runId": 7})",
            .caller = sub_frame(hosted_app),
            .reply = "command register_schedule_execution_context is only available to the top frame of a page" },
        { .command = "register_schedule_execution_context",
            .args = R"({"runId": 7})",
            .caller = hosted_app,
            .reply = "command register_schedule_execution_context: invalid argument runId: expected a string, got "
                     "number" },
        { .command = "always_allow_tool", // the settings overlay's: not limited to the top frame
            .args = "{}",
            .caller = sub_frame(test::local_caller("settings-overlay", "zelvo-window")),
            .reply = "command always_allow_tool: missing required argument connectorId" },
        { .command = "get_web_theme", .args = "{}", .caller = sub_frame(hosted_app), .reply = "null" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            std::string(c.command) + (c.caller.source.main_frame ? " from the top frame" : " from a sub-frame"));
        // The first pair checks the refusal for a sub-frame. Each following pair shows the same
        // call from the top frame going on to its own argument error.
        auto outcome = fixture.call(c.command, c.args, c.caller);
        ASSERT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.reply.payload, c.reply);
        EXPECT_EQ(outcome.replies_in_all, 1u);
    }

    // Every row: a sub-frame gets the refusal exactly for the top-frame commands, answered before the handler
    // returns even for task commands.
    for (const auto& c : kCommands) {
        SCOPED_TRACE(c.name);
        // "[]" would be an argument error for every command, so a refusal can only come from the
        // top-frame rule applied before the arguments are read.
        auto outcome = fixture.call(c.name, "[]", sub_frame());
        const std::string refusal = top_frame_only_error(c.name);
        if (kTopFrameOnly.contains(c.name)) {
            EXPECT_EQ(outcome.reply.payload, refusal);
            // Refused before handle_invoke returns, even for commands that otherwise run as tasks.
            EXPECT_EQ(outcome.replies_at_return, 1u);
        } else {
            // Commands not limited to the top frame go on to their arguments or body instead.
            EXPECT_NE(outcome.reply.payload, refusal);
        }
    }
}

TEST(Dispatch, UpdateGateRefusesEveryNameWhileAnUpdateIsRequired)
{
    test::LiveApp fixture({ .invoke_handler = handle_invoke });
    auto update = std::make_shared<updater::UpdateState>();
    fixture.app().manage(update);
    fixture.app().manage(std::make_shared<WebThemeState>());

    // Before the flag is set, get_web_theme answers normally with null.
    EXPECT_EQ(fixture.call("get_web_theme").reply.payload, "null");

    update->update_required.store(true);
    // Unknown and empty names are included: while an update is required, every name is handled and
    // refused with the update text, answered at once.
    for (const char* name : { "get_web_theme", "no_such_command", "invoke_tool", "" }) {
        auto outcome = fixture.call(name, "[]");
        EXPECT_TRUE(outcome.handled) << name;
        EXPECT_EQ(outcome.replies_at_return, 1u) << name;
        EXPECT_FALSE(outcome.reply.ok) << name;
        EXPECT_EQ(outcome.reply.payload, "Update Zelvo to continue") << name;
    }

    // Read afresh for every call.
    update->update_required.store(false);
    // With the flag cleared, normal replies return and unknown names are once again left
    // unhandled.
    auto outcome = fixture.call("get_web_theme");
    EXPECT_TRUE(outcome.reply.ok);
    EXPECT_FALSE(fixture.call("no_such_command").handled);
}

TEST(Dispatch, TheShellDeliversCallsToTheHandlerWithTheApplication)
{
    shell::PermissionCatalog catalog;
    // A permission that allows get_web_theme only.
    catalog.add_own("allow-get-web-theme", { "get_web_theme" });
    shell::AppConfig config;
    config.catalog = catalog;
    // Grants that permission to the main window, so the shell lets the call through to the
    // handler.
    auto capability = shell::Capability::from_json_text(
        R"({"identifier": "main", "windows": ["zelvo-window"], "permissions": ["allow-get-web-theme"]})");
    ASSERT_TRUE(capability) << capability.error().text();
    config.capabilities.push_back(*capability);

    // The handler is wrapped in a lambda that forwards the application and request unchanged to
    // handle_invoke.
    test::LiveApp live({ .config = config,
        .invoke_handler = [](const shell::App& a, shell::InvokeRequest& r) { return handle_invoke(a, r); },
        .states = { std::make_shared<WebThemeState>() } });

    auto call = [&] {
        auto recorder = std::make_shared<test::ReplyRecorder>();
        // The request is delivered on the shell's main thread through dispatch_invoke, taking the
        // path a page's call takes.
        live.on_main([&] {
            live.app().dispatch_invoke(shell::InvokeRequest {
                "get_web_theme", core::Json::object(), test::local_caller(), recorder->responder() });
        });
        // The reply is awaited after on_main has finished, through the recorder's one-minute wait.
        return recorder->wait();
    };
    auto after = call();
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.payload, "null");
}

} // namespace
} // namespace zelvo::app
