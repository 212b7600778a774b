// The account's tool server list as the feature flags read it: "mcp_servers.json" in the account folder.

#include "account/account_id.h"
#include "support/temp_dir.h"
#include "tools/connectors/mcp/mcp_servers_file.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools::connectors::mcp {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ids(const std::vector<McpServerConfig>& servers)
{
    std::vector<std::string> out;
    for (const auto& server : servers)
        out.push_back(mcp_server_id(server));
    return out;
}

TEST(McpServersFile, ReadsTheServersInFileOrder)
{
    test::TempDir root;
    test::ScopedEnv env("XDG_CONFIG_HOME", root.path().c_str());
    auto account = account::validate_account_id("u1").value();
    auto file = root / "com.korvan.zelvo" / "accounts" / "u1" / "mcp_servers.json";

    EXPECT_EQ(ids(load_mcp_servers(account).value()), std::vector<std::string> {}) << "a missing file";

    struct Case {
        const char* text;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        { R"({"servers": [{"id": "b", "display_name": "B", "transport": "stdio"}, {"id": "a"}]})", { "b", "a" } },
        { R"([{"id": "slack"}, {"id": "x", "unknown": {"deep": [1]}}])", { "slack", "x" } },
        { "{}", {} },
        { R"({"servers": [], "version": 3})", {} },
        { "[]", {} },
        { "\n [ {\"id\": \"spaced\"} ]  \n", { "spaced" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_test_file(file, c.text);
        auto servers = load_mcp_servers(account);
        ASSERT_TRUE(servers.has_value()) << servers.error().text();
        EXPECT_EQ(ids(*servers), c.expect);
    }
}

TEST(McpServersFile, RefusesTheWholeFileForOneBadServer)
{
    const std::pair<const char*, const char*> cases[] = {
        { R"({"servers": [{"id": "a"}, {"display_name": "no id"}]})",
            "member `servers`: element 1: missing member `id`" },
        { R"([{"id": 5}])", "element 0: member `id`: expected a string, got number" },
        { R"([{"id": "a"}, "b"])", "element 1: expected an object, got string" },
        { R"({"servers": {"id": "a"}})", "member `servers`: expected an array, got object" },
        { R"("servers")", "expected an object with `servers` or an array of servers, got string" },
        { R"([{"id": "a", "id": "b"}])", "duplicate key \"id\" at line 1, column 14" },
        { "", "" },
        { "\xEF\xBB\xBF[]", "" },
        { "[] []", "trailing characters" },
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto servers = mcp_servers_from_text(text);
        ASSERT_FALSE(servers.has_value());
        EXPECT_NE(servers.error().text().find(error), std::string::npos) << servers.error().text();
    }
}

TEST(McpServersFile, PathAndReadErrorsAreTheSystemsText)
{
    test::TempDir root;
    test::ScopedEnv env("XDG_CONFIG_HOME", root.path().c_str());
    auto account = account::validate_account_id("u1").value();
    fs::create_directories(root / "com.korvan.zelvo" / "accounts" / "u1" / "mcp_servers.json");
    EXPECT_EQ(load_mcp_servers(account).error().text(), "Is a directory");

    test::ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
    test::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(load_mcp_servers(account).error().text(), "Could not find config directory: HOME is not set");
}

} // namespace
} // namespace zelvo::tools::connectors::mcp
