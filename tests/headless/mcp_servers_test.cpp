// "list_mcp_servers" through zelvo-headless's own start-up: signed out, then with the account the page reports.

#include "core/json.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvo {
namespace {

using core::Json;
using test::Home;
using test::Program;

using zelvo::test::command;

// Walks one program through four states in turn: signed out, signed in with no file, a valid file,
// then a file it refuses; the file is rewritten between calls with no restart, and each call's
// answer follows the file as it stands.
TEST(McpServersHeadless, ListsTheSignedInAccountsServers)
{
    Home home;
    Program program(home);
    program.start_up();
    // This path under accounts/u1 only matters once u1 is the active account, set below.
    const auto file = home.config() / "accounts" / "u1" / "mcp_servers.json";

    auto signed_out = program.call(command("list_mcp_servers"));
    EXPECT_EQ(signed_out["error"], "no account is signed in") << signed_out.dump();
    // Until an account is active, the command answers an error rather than an empty list.
    ASSERT_TRUE(program.call(command("set_active_account", { { "userId", "u1" } })).contains("ok"));

    // With an account but no file yet, the answer is an empty list, not an error.
    auto empty = program.call(command("list_mcp_servers"));
    EXPECT_EQ(empty["ok"], Json::array()) << empty.dump();

    // Keys come out of order, with a null description and an unknown member; the expected list
    // drops both, adds the auth defaults and request_headers, and keeps the empty description.
    test::write_test_file(file, R"({"servers": [
        {"transport": "http", "id": "remote", "display_name": "Remote", "description": null, "unknown": 1,
         "url": "https://mcp.example.com/mcp", "auth": {"type": "oauth", "scopes": ["read"]}},
        {"id": "local", "display_name": "Local", "description": "", "transport": "stdio", "command": "srv",
         "args": ["--stdio"], "env": {"LEVEL": "2"}, "secret_env": ["TOKEN"]}
    ]})");
    auto listed = program.call(command("list_mcp_servers"));
    // Json keeps member order, so this also checks the writing order of every key.
    const auto expected = core::parse_strict_json(R"([
        {"id": "remote", "display_name": "Remote", "transport": "http", "url": "https://mcp.example.com/mcp",
         "auth": {"type": "oauth", "scopes": ["read"], "client_id": null, "resource": null, "authorize_params": {}},
         "request_headers": {}},
        {"id": "local", "display_name": "Local", "description": "", "transport": "stdio", "command": "srv",
         "args": ["--stdio"], "env": {"LEVEL": "2"}, "secret_env": ["TOKEN"]}
    ])");
    EXPECT_EQ(listed["ok"], expected.value()) << listed.dump();

    // "sse" is neither allowed transport, so the whole list is refused, with the path to the bad
    // member.
    test::write_test_file(file, R"({"servers": [{"id": "a", "display_name": "A", "transport": "sse"}]})");
    auto malformed = program.call(command("list_mcp_servers"));
    EXPECT_EQ(malformed["error"],
        "member `servers`: element 0: member `transport`: unknown variant, expected `stdio` or `http`")
        << malformed.dump();

    // Closing stdin lets the program end; status 0 shows the error replies did not stop it.
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

} // namespace
} // namespace zelvo
