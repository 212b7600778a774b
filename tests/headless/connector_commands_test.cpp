// The connector commands, the registry view and the folder picker through zelvo-headless's own start-up, in test
// mode (the test account, the filesystem and echo connectors); the account they report, in normal mode.

#include "core/json.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zelvo {
namespace {

using core::Json;
using test::Home;
using test::Program;

using zelvo::test::command;

const Json* manifest_of(const Json& manifests, std::string_view id)
{
    for (const auto& manifest : manifests)
        if (manifest["id"] == id)
            return &manifest;
    return nullptr;
}

TEST(ConnectorCommandsHeadless, TheRegistryViewAndThePolicyOfATool)
{
    Home home;
    Program program(home, /*test_mode=*/true);
    program.start_up();

    auto registry = program.call(command("get_tool_registry"));
    ASSERT_TRUE(registry.contains("ok")) << registry.dump();
    const Json* echo = manifest_of(registry["ok"], "echo");
    ASSERT_NE(echo, nullptr) << registry.dump();
    EXPECT_EQ((*echo)["capabilities"], (Json { { "credentials", false }, { "session", false } }));
    EXPECT_EQ((*echo)["activity"], nullptr);
    EXPECT_EQ((*echo)["status"], (Json { { "state", "ready" } }));
    ASSERT_NE(manifest_of(registry["ok"], "filesystem"), nullptr);
    EXPECT_EQ((*manifest_of(registry["ok"], "filesystem"))["status"],
        (Json { { "state", "not_ready" }, { "reason", "Add a folder to grant access" } }))
        << "no folder is allowed yet";

    auto builtins = program.call(command("get_builtin_tools"));
    ASSERT_EQ(builtins["ok"].size(), 1u) << builtins.dump();
    EXPECT_EQ(builtins["ok"][0]["name"], "tool_results__read");

    auto policy = program.call(
        command("set_tool_policy", { { "connectorId", "echo" }, { "toolName", "ask" }, { "policy", "auto_approve" } }));
    EXPECT_EQ(policy, (Json { { "id", policy["id"] }, { "ok", nullptr } }));
    registry = program.call(command("get_tool_registry"));
    echo = manifest_of(registry["ok"], "echo");
    ASSERT_NE(echo, nullptr);
    for (const auto& tool : (*echo)["tools"])
        EXPECT_EQ(tool["policy"], "auto_approve") << tool.dump();
    EXPECT_TRUE(std::filesystem::exists(home.config() / "accounts" / "e2e-test-account" / "connector_state.json"));

    struct Case {
        Json message;
        std::string error;
    };
    const Case refusals[] = {
        { command("connect_connector", { { "connectorId", "echo" } }),
            "echo has no credentials to obtain and no session to open" },
        { command("disconnect_connector", { { "connectorId", "filesystem" } }),
            "filesystem has no credentials to forget" },
        // Granted to the settings overlay only: the main window's pages are refused before the command runs.
        { command("always_allow_tool", { { "connectorId", "echo" }, { "toolName", "ask" } }),
            "command always_allow_tool is not allowed for this page" },
        { command("set_tool_policy", { { "connectorId", "echo" }, { "toolName", "ask" }, { "policy", "deny" } }), "" },
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.message.dump());
        auto reply = program.call(c.message);
        ASSERT_TRUE(reply.contains("error")) << reply.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(reply["error"], c.error);
        }
    }
    auto cancel
        = program.call(command("cancel_connector_connection", { { "connectorId", "echo" }, { "attemptId", "a" } }));
    EXPECT_TRUE(cancel.contains("ok")) << cancel.dump();

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// The success value of a call as the program wrote it, byte for byte (Program::call would parse it and write it
// again): the text between {"id":<id>,"ok": and the closing brace of the line; "" and a failure for an error.
std::string raw_ok_value(Program& program, const Json& message)
{
    const std::string prefix = "{\"id\":" + std::to_string(program.send(message)) + ",";
    for (;;) {
        auto line = program.child.read_line();
        if (!line) {
            ADD_FAILURE() << "no reply; stderr:\n" << program.child.stderr_text();
            return "";
        }
        if (!line->starts_with(prefix)) {
            program.other_lines.push_back(Json::parse(*line, nullptr, false));
            continue;
        }
        const std::string ok = prefix + "\"ok\":";
        if (!line->starts_with(ok) || !line->ends_with("}")) {
            ADD_FAILURE() << "not a success: " << *line;
            return "";
        }
        return line->substr(ok.size(), line->size() - ok.size() - 1);
    }
}

// Where two texts first differ, with the bytes around it in each.
std::string first_difference(std::string_view actual, std::string_view expected)
{
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    const std::size_t from = at < 80 ? 0 : at - 80;
    return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size())
        + ", first difference at " + std::to_string(at) + "\nactual:   ..." + std::string(actual.substr(from, 160))
        + "\nexpected: ..." + std::string(expected.substr(from, 160));
}

// The registry view's exact text, kept in golden/registry_view.json, with connectors in several states and texts
// that JSON must escape (quotes, backslashes, control characters, a DEL, non-ASCII, line separators), planted in the
// test account's files before the start: every connector of test mode, two tool servers whose credentials cannot
// be read (secure storage is out of reach, so neither connects) with cached tools, one switched off, one tried and
// failed; stored policies that count and that do not (an approval for an older definition), always-allowed tools,
// and an approval whose definition is recorded by the view itself. Then a change of one connector's state, which
// the next view shows and nothing else.
TEST(ConnectorCommandsHeadless, TheRegistryViewsTextIsKeptByteForByte)
{
    Home home;
    const auto account = home.config() / "accounts" / "e2e-test-account";
    test::write_test_file(account / "mcp_servers.json", R"({"servers": [
        {"id": "odd", "display_name": "Odd \"quoted\" n\u00e9v \u2713\t\\", "description": "line 1\nline 2 \u0001\u001f\u007f",
         "transport": "stdio", "command": "srv", "args": ["--flag", "\u00fc/\u6f22"], "env": {"B": "2", "A": "\""},
         "secret_env": ["TOKEN"]},
        {"id": "remote", "display_name": "Remote", "transport": "http", "url": "https://mcp.example.com/mcp?a=1&b=\u00e9",
         "auth": {"type": "oauth", "scopes": ["read"]}}
    ]})");
    test::write_test_file(account / "mcp_tools" / "odd.json", R"([
        {"name": "say \"hi\"", "title": "T\u00eftle \ud83d\ude00", "description": "tab\there\r\nback\\slash \u0000 \u0008\u000c /",
         "input_schema": {"type": "object", "properties": {"n": {"type": "number", "minimum": -1.5, "maximum": 1e300,
         "default": 0.1}, "k\u00e9y": {"type": "string", "enum": ["a\"b", "\u001b[0m"]}}, "required": ["n"]},
         "read_only": true, "open_world": false, "policy": "ask"},
        {"name": "plain", "description": "", "input_schema": {}, "policy": "auto_approve"},
        {"name": "\u65e5\u672c", "description": "\u2028\u2029", "input_schema": {"type": "object"}, "read_only": false}
    ])");
    test::write_test_file(account / "mcp_tools" / "remote.json",
        R"([{"name": "fetch", "description": "Fetches", "input_schema": {"type": "object"}, "open_world": true}])");
    test::write_test_file(account / "connector_state.json", R"({
        "disabled_connectors": ["mcp-remote"],
        "tool_policies": {"echo": {"ask": "auto_approve", "auto": "disable"}, "mcp-odd": {"plain": "ask",
            "say \"hi\"": "auto_approve", "\u65e5\u672c": "disable"}, "mcp-remote": {"fetch": "auto_approve"}},
        "approved_tools": {"mcp-odd": {"say \"hi\"": "an older definition"}},
        "always_allowed": {"echo": {"ask": ""}, "mcp-odd": {"plain": "an older definition"}},
        "succeeded_once": ["mcp-remote"]
    })");
    const std::string golden
        = test::read_test_file(std::filesystem::path(ZV_TESTS_DIR) / "headless" / "golden" / "registry_view.json");
    const std::string expected = golden.ends_with('\n') ? golden.substr(0, golden.size() - 1) : golden;

    Program program(home, /*test_mode=*/true);
    program.start_up();
    program.next_event("connectors:changed");
    auto connect = program.call(command("connect_connector", { { "connectorId", "mcp-odd" } }));
    ASSERT_TRUE(connect.contains("error")) << connect.dump();

    const std::string first = raw_ok_value(program, command("get_tool_registry"));
    EXPECT_TRUE(first == expected) << first_difference(first, expected);
    EXPECT_NE(test::read_test_file(account / "connector_state.json").find("\"fetch\""), std::string::npos)
        << "the definition the approval of fetch holds for is recorded";
    const std::string again = raw_ok_value(program, command("get_tool_registry"));
    EXPECT_TRUE(again == expected) << "asked again, nothing changed: " << first_difference(again, expected);

    // Switched on again: the one member of that connector changes, nothing else.
    ASSERT_TRUE(program.call(command("set_connector_enabled", { { "connectorId", "mcp-remote" }, { "enabled", true } }))
                    .contains("ok"));
    std::string switched_on = expected;
    const std::string off = "\"open_world\":true,\"policy\":\"auto_approve\"}],\"enabled\":false";
    ASSERT_NE(switched_on.find(off), std::string::npos);
    switched_on.replace(switched_on.find(off) + off.size() - 5, 5, "true");
    const std::string after = raw_ok_value(program, command("get_tool_registry"));
    EXPECT_TRUE(after == switched_on) << first_difference(after, switched_on);

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// A tool server as the settings page sends it, with one field changed.
Json stdio_server(std::string id, std::string name, std::string description)
{
    return Json { { "id", std::move(id) }, { "display_name", std::move(name) },
        { "description", std::move(description) }, { "transport", "stdio" }, { "command", "srv" },
        { "args", Json::array() } };
}

// Ids, names and records longer than anyone types are refused before they reach "connector_state.json" or
// "mcp_servers.json", so a page cannot grow either past what the program reads back at the next start.
TEST(ConnectorCommandsHeadless, InputsTooLargeForTheAccountFilesAreRefused)
{
    Home home;
    Program program(home, /*test_mode=*/true);
    program.start_up();
    const auto account = home.config() / "accounts" / "e2e-test-account";

    struct Case {
        Json message;
        std::string error;
    };
    const Case refusals[] = {
        { command("set_connector_enabled", { { "connectorId", std::string(513, 'c') }, { "enabled", false } }),
            "connectorId is too long: at most 512 bytes" },
        { command("set_tool_policy",
              { { "connectorId", std::string(513, 'c') }, { "toolName", "ask" }, { "policy", "ask" } }),
            "connectorId is too long: at most 512 bytes" },
        { command("set_tool_policy",
              { { "connectorId", "echo" }, { "toolName", std::string(513, 't') }, { "policy", "ask" } }),
            "toolName is too long: at most 512 bytes" },
        { command("save_mcp_server", { { "server", stdio_server(std::string(257, 's'), "S", "") } }),
            "MCP server id is too long: at most 256 bytes" },
        { command("save_mcp_server", { { "server", stdio_server("s", std::string(257, 'n'), "") } }),
            "MCP server name is too long: at most 256 bytes" },
        { command("save_mcp_server", { { "server", stdio_server("s", "S", std::string(70'000, 'd')) } }),
            "MCP server settings are too large: at most 65536 bytes" },
    };
    for (const auto& c : refusals) {
        auto reply = program.call(c.message);
        EXPECT_EQ(reply.value("error", ""), c.error) << c.message.dump().substr(0, 200);
    }
    EXPECT_FALSE(std::filesystem::exists(account / "mcp_servers.json"));
    EXPECT_FALSE(std::filesystem::exists(account / "connector_state.json"));

    // At the bound itself the id is taken and stored.
    const std::string longest(512, 'c');
    auto enabled = program.call(command("set_connector_enabled", { { "connectorId", longest }, { "enabled", false } }));
    EXPECT_TRUE(enabled.contains("ok")) << enabled.dump().substr(0, 200);
    EXPECT_NE(test::read_test_file(account / "connector_state.json").find(longest), std::string::npos);

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// The commands that make the account a page reports the active one, through the product's own start-up in normal
// mode: an invalid "userId" is the reply of each and signs the desktop side out, whichever owner the command is
// for; a skill command refuses the same id and keeps the account.
TEST(ConnectorCommandsHeadless, AnInvalidReportedAccountIsTheReplyAndSignsOut)
{
    Home home;
    Program program(home);
    program.start_up();
    const std::string invalid = "account id contains an unexpected character: ' '";
    const Json settings_page = { { "webview", "settings-overlay" }, { "window", "zelvo-window" },
        { "url", "zelvo://localhost/settings.html" } };
    struct Case {
        const char* command;
        Json args;
        Json caller = Json::object(); // members of the call line; none: a local page of the main window
        bool signs_out = true;
    };
    const Case cases[] = {
        { "invoke_tool", { { "connectorId", "filesystem" }, { "toolName", "fs_list" }, { "input", Json::object() } } },
        { "always_allow_tool", { { "connectorId", "bash" }, { "toolName", "bash_run" } }, settings_page },
        { "set_tool_policy", { { "connectorId", "bash" }, { "toolName", "bash_run" }, { "policy", "ask" } } },
        { "set_connector_enabled", { { "connectorId", "bash" }, { "enabled", false } } },
        { "connect_connector", { { "connectorId", "bash" } } },
        { "cancel_connector_connection", { { "connectorId", "bash" }, { "attemptId", "a" } } },
        { "disconnect_connector", { { "connectorId", "bash" } } },
        { "get_tool_registry", Json::object() },
        { "get_builtin_tools", Json::object() },
        { "register_schedule_execution_context",
            { { "runId", "r" }, { "connectorIds", Json::array() }, { "autoApprove", false } } },
        { "skill_cache_retain", { { "skills", Json::array() } }, Json::object(), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(program.call(command("set_active_account", { { "userId", "u1" } })).contains("ok"));
        auto message = command(c.command, c.args);
        message["args"]["userId"] = "bad id";
        message.update(c.caller);
        auto reply = program.call(message);
        EXPECT_EQ(reply.value("error", ""), invalid) << reply.dump();
        EXPECT_EQ(program.call(command("is_account_signed_in"))["ok"], !c.signs_out);
    }

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

TEST(ConnectorCommandsHeadless, PickDirectoryAnswersTheChosenFolderOrNull)
{
    Home home;
    const std::string chosen = (home.dir.path() / "projects").string();
    Program program(home, /*test_mode=*/true, {}, { { "ZELVO_HEADLESS_PICKS", chosen } });
    program.start_up();

    auto picked = program.call(command("pick_directory"));
    EXPECT_EQ(picked["ok"], chosen) << picked.dump();
    bool dialog_shown = false;
    for (const auto& line : program.other_lines)
        if (line.contains("file_dialog"))
            dialog_shown = line["file_dialog"] == Json { { "title", "Select folder" }, { "directory", true } };
    EXPECT_TRUE(dialog_shown);

    auto dismissed = program.call(command("pick_directory"));
    EXPECT_TRUE(dismissed.contains("ok")) << dismissed.dump();
    EXPECT_EQ(dismissed["ok"], nullptr);

    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

} // namespace
} // namespace zelvo
