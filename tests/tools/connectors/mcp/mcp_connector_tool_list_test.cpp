// The tool list a tool server's connector holds: read without copying, the fingerprints computed when the list is
// installed, and a list handed out before a change left as it was.

#include "tools/connectors/mcp/mcp_connector.h"

#include "account/account_id.h"
#include "core/json.h"
#include "core/runtime.h"
#include "support/temp_dir.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/mcp/connector_calls.h"
#include "tools/connectors/mcp/tool_cache.h"
#include "tools/registry/tool_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zelvo::tools::connectors::mcp {
namespace {

using core::Json;

ToolDefinition tool(std::string name, std::string description, Json schema)
{
    return ToolDefinition {
        .name = std::move(name),
        .title = std::nullopt,
        .description = std::move(description),
        .input_schema = std::move(schema),
        .read_only = std::nullopt,
        .open_world = std::nullopt,
        .policy = ToolPolicy::Ask,
    };
}

// The connector of a stdio server without secrets: the build reads no secret, and its tools come from the cache.
std::shared_ptr<McpConnector> build_box(const account::AccountId& account)
{
    McpServerConfig config { .id = "box",
        .display_name = "Box",
        .description = std::nullopt,
        .transport = McpStdioConfig { .command = "/bin/true", .args = {}, .env = {}, .secret_env = {} } };
    McpConnectorContext context { .http = core::HttpClient::create().value(), .browser = nullptr };
    return blocking::build(
        std::move(context), account, std::move(config), auth::AccountSecretStore::for_account(account));
}

class McpConnectorToolList : public ::testing::Test {
protected:
    std::shared_ptr<McpConnector> build() { return build_box(m_account); }

    void cache(const std::vector<ToolDefinition>& tools) { McpToolCache(m_account, "box").save(tools); }

    test::TempDir m_dir;
    test::ScopedEnv m_config_home { "XDG_CONFIG_HOME", (m_dir / "config").c_str() };
    test::ScopedEnv m_secrets_home { "LOCALAPPDATA", (m_dir / "local").c_str() };
    account::AccountId m_account = account::validate_account_id("user-1").value();
};

TEST_F(McpConnectorToolList, FingerprintsAreThoseOfTheDefinitionsAndAHeldListStaysAsItWas)
{
    cache({ tool("list", "Lists", Json::parse(R"({"type": "object", "properties": {"b": {}, "a": {}}})")),
        tool("send", "Sends", Json::object()) });
    auto connector = build();
    const auto before = connector->shared_tools();
    ASSERT_EQ(before->size(), 2u);
    EXPECT_EQ(*before, connector->tools());
    for (const auto& listed : *before)
        EXPECT_EQ(connector->tool_fingerprint(listed.name), tool_definition_fingerprint(listed)) << listed.name;
    EXPECT_EQ(connector->tool_fingerprint("missing"), std::nullopt);

    // A closed connector brings back the cached list: a new list with new fingerprints.
    const auto old_send = connector->tool_fingerprint("send");
    cache({ tool("send", "Sends elsewhere", Json::object()) });
    core::block_on(connector->close());
    const auto after = connector->shared_tools();
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(connector->tool_fingerprint("send"), tool_definition_fingerprint(after->front()));
    EXPECT_NE(connector->tool_fingerprint("send"), old_send);
    EXPECT_EQ(connector->tool_fingerprint("list"), std::nullopt);
    EXPECT_EQ(before->size(), 2u) << "a list handed out earlier is never changed";
    EXPECT_EQ(before->back().description, "Sends");
}

} // namespace
} // namespace zelvo::tools::connectors::mcp
