// The tool-server step of the connector set build: which saved servers use the retired endpoint, how they are
// moved (their old credentials first, then the list saved), and the experimental presets left out while they are
// off.

#include "core/runtime.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tools/fake_secret_store.h"
#include "support/tools/tool_server_configs.h"
#include "tools/assembly/tool_servers.h"
#include "tools/connectors/mcp/mcp_servers_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zelvo::tools::assembly {
namespace {

namespace fs = std::filesystem;
namespace mcp = connectors::mcp;
using account::AccountId;
using mcp::McpHttpConfig;
using mcp::NoAuth;
using mcp::OAuthAuth;
using mcp::TokenAuth;
using test::FakeSecretStore;
using test::http_server;
using test::ids_of;
using test::stdio_server;

// The host passed to every migration call; the tests build all their retired and current URLs from
// it.
constexpr std::string_view kHost = "mcp.example-tools.test";

// From the rows: a server moves only when it uses http or https, its host equals kHost exactly
// (case-sensitive, no sub-domain), its path is /v1/sse or /v1/mcp once trailing slashes are
// stripped, and it keeps the helper's default authentication; port and query are ignored, and a
// URL without a scheme does not count.
TEST(ToolServerMigration, WhichSavedServersUseTheRetiredEndpoint)
{
    const std::string host(kHost);
    struct Case {
        const char* name;
        McpServerConfig server;
        bool moved;
    };
    const Case cases[] = {
        { "the sse endpoint with a trailing slash", http_server("a", "https://" + host + "/v1/sse/"), true },
        { "the mcp endpoint", http_server("a", "https://" + host + "/v1/mcp"), true },
        { "every trailing slash goes", http_server("a", "https://" + host + "/v1/mcp///"), true },
        { "plain http, a port and a query", http_server("a", "http://" + host + ":8443/v1/sse?x=1"), true },
        { "the current endpoint", http_server("a", "https://" + host + "/v2/mcp"), false },
        { "another path", http_server("a", "https://" + host + "/v1/sse/more"), false },
        { "token authentication", http_server("a", "https://" + host + "/v1/sse", TokenAuth { "Bearer" }), false },
        { "no authentication", http_server("a", "https://" + host + "/v1/mcp", NoAuth {}), false },
        { "another host", http_server("a", "https://other.example-tools.test/v1/sse"), false },
        { "a sub-domain of the host", http_server("a", "https://eu." + host + "/v1/sse"), false },
        { "the host in capitals is not the host", http_server("a", "https://MCP.example-tools.test/v1/sse"), false },
        { "not a URL", http_server("a", "//" + host + "/v1/sse"), false },
        { "a local command", stdio_server("a"), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(uses_retired_endpoint(c.server, kHost), c.moved) << c.name;
}

// The move rewrites the URL to /v2/mcp and appends scopes after the earlier one; comparing whole
// configs shows that client_id, resource and authorize_params survive unchanged.
TEST(ToolServerMigration, AMovedServerKeepsEverythingButItsUrlAndScopes)
{
    OAuthAuth auth { .scopes = { "read:me" },
        .client_id = "client-1",
        .resource = "https://example.test/r",
        .authorize_params = { { "prompt", "consent" } } };
    auto before = http_server("atl", "https://" + std::string(kHost) + "/v1/sse/", auth);
    auto after = moved_to_current_endpoint(before, kHost);

    auto expected = before;
    auto& http = std::get<McpHttpConfig>(expected.transport);
    http.url = "https://" + std::string(kHost) + "/v2/mcp";
    std::get<OAuthAuth>(http.auth).scopes = { "read:me", "read:account", "offline_access", "read:jira:agent-interface",
        "write:jira:agent-interface", "search:jira:agent-interface", "read:confluence:agent-interface",
        "write:confluence:agent-interface", "search:confluence:agent-interface", "search:rovo:agent-interface" };
    EXPECT_EQ(after, expected);
}

// XDG_CONFIG_HOME points into the temporary home, so the account's server list is saved to and
// loaded from file, which the tests also check directly.
struct MigrationFixture {
    test::TempDir home;
    test::ScopedEnv config { "XDG_CONFIG_HOME", (home.path() / "config").c_str() };
    AccountId account = account::validate_account_id("u1").value();
    fs::path file = home.path() / "config" / "com.korvan.zelvo" / "accounts" / "u1" / "mcp_servers.json";
    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();

    // Runs the migration coroutine to completion on this thread and unwraps its result, so each
    // test sees the list the build would go on to use.
    std::vector<McpServerConfig> migrate(std::vector<McpServerConfig> servers)
    {
        return core::block_on(
            [](MigrationFixture& f,
                std::vector<McpServerConfig> servers) -> core::Task<Result<std::vector<McpServerConfig>>> {
                auto moved = co_await migrate_tool_servers(f.account, f.store, std::move(servers), kHost);
                co_return moved;
            }(*this, std::move(servers)))
            .value();
    }
};

TEST(ToolServerMigration, OldCredentialsGoFirstAndTheListIsSaved)
{
    MigrationFixture f;
    test::LogCapture log;
    const std::string retired = "https://" + std::string(kHost) + "/v1/sse/";
    // Four servers: a local one that never qualifies, "atl" on the retired URL, "atl-token" on it
    // with token authentication and so not moved, and "atl-stuck", which qualifies but whose
    // credentials cannot be deleted.
    std::vector<McpServerConfig> servers { stdio_server("local"), http_server("atl", retired),
        http_server("atl-token", retired, TokenAuth { "Bearer" }), http_server("atl-stuck", retired) };
    // Secrets before the run: both of atl's keys are expected to go, the token server's key stays,
    // and the stuck server's key resists deletion.
    f.store->put("mcp-atl", R"({"client_id":"old"})");
    f.store->put("mcp-atl:binding", "old binding");
    f.store->put("mcp-atl-token:token", "kept");
    f.store->put("mcp-atl-stuck", "stuck");
    f.store->refuse_deleting("mcp-atl-stuck");

    auto built = f.migrate(servers);

    // Moved: only "atl". "atl-stuck" could not lose its tokens and stays as it was, to be tried again.
    auto expected = servers;
    // Only index 1 changes; atl-stuck stays on the retired URL, so a later build can try it again.
    expected[1] = moved_to_current_endpoint(expected[1], kHost);
    EXPECT_EQ(built, expected);
    // The saved file holds the same list as the return value, unmoved servers included.
    EXPECT_EQ(mcp::load_mcp_servers(f.account).value(), expected) << "the moved list is saved";
    EXPECT_EQ(f.store->names(), (std::set<std::string> { "mcp-atl-stuck", "mcp-atl-token:token" }));

    // Failure and success land under different log targets: a warning under the migrations target
    // for atl-stuck, and an info line under the connectors target for atl.
    EXPECT_EQ(log.records_of("zelvo_lib::tools::connectors::mcp::migrations"),
        (std::vector<test::CapturedRecord> { { log::Level::Warn, "zelvo_lib::tools::connectors::mcp::migrations",
            "atl-stuck: failed to drop legacy OAuth credentials, will retry: could not clear stored credentials: "
            "could not delete secret: Permission denied" } }));
    EXPECT_EQ(log.records_of("zelvo_lib::tools::connectors::mcp"),
        (std::vector<test::CapturedRecord> { { log::Level::Info, "zelvo_lib::tools::connectors::mcp",
            "atl: moved to the current MCP endpoint; reconnect required" } }));
}

// "remote" uses the retired path on another host and stays put; with nothing moved, no file is
// created and no secret is deleted.
TEST(ToolServerMigration, NothingMovedWritesNothing)
{
    MigrationFixture f;
    auto built = f.migrate({ stdio_server("local"), http_server("remote", "https://elsewhere.test/v1/sse") });
    EXPECT_EQ(ids_of(built), (std::vector<std::string> { "local", "remote" }));
    EXPECT_FALSE(fs::exists(f.file));
    EXPECT_TRUE(f.store->deleted().empty());
}

TEST(ToolServerMigration, AListThatCannotBeSavedStillBuildsTheMovedServers)
{
    MigrationFixture f;
    test::LogCapture log;
    // A file where the account folder should be: the list cannot be written.
    test::write_test_file(f.file.parent_path(), "in the way");
    // The /v1/mcp form moves as well, and the returned server already carries the /v2/mcp URL
    // although saving failed.
    auto built = f.migrate({ http_server("atl", "https://" + std::string(kHost) + "/v1/mcp") });
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(std::get<McpHttpConfig>(built[0].transport).url, "https://" + std::string(kHost) + "/v2/mcp");
    auto records = log.records_of("zelvo_lib::tools::connectors::mcp");
    // The warning is the only record under this target, so no "moved" info line appears when the
    // save fails.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with("failed to save migrated MCP servers, will retry: "))
        << records[0].message;
}

// With the flag off, three lowercase ids are dropped while the capitalised copy of the first
// stays, so the match is case-sensitive; with it on, every server is built, in its saved order.
TEST(ToolServerStep, ExperimentalPresetsAreLeftOutWhileTheyAreOff)
{
    const std::vector<McpServerConfig> servers { stdio_server("slack"), stdio_server("mine"), stdio_server("Slack"),
        stdio_server("polixis"), stdio_server("google-drive"), stdio_server("bigquery-2") };
    EXPECT_EQ(ids_of(servers_to_build(servers, false)), (std::vector<std::string> { "mine", "Slack", "bigquery-2" }));
    EXPECT_EQ(ids_of(servers_to_build(servers, true)), ids_of(servers));
}

} // namespace
} // namespace zelvo::tools::assembly
