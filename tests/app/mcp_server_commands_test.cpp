// The tool servers of an account: the connector set build's step (the endpoint migration, the experimental filter),
// and "save_mcp_server" / "remove_mcp_server" with their plans, their refusals through the real dispatcher, their
// error paths over a secret store that fails on demand, and an account change while one of them runs.

#include "account/active_account.h"
#include "app/account_change.h"
#include "app/dispatch.h"
#include "app_config/event_names.h"
#include "core/runtime.h"
#include "support/log_capture.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "tools/assembly/connector_set.h"
#include "tools/assembly/tool_server_changes.h"
#include "tools/assembly/tool_servers.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/mcp/credentials.h"
#include "tools/connectors/mcp/mcp_servers_file.h"
#include "tools/registry/connector_state.h"
#include "tools/registry/tool_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::app {
namespace {

namespace fs = std::filesystem;
namespace mcp = tools::connectors::mcp;
using account::AccountId;
using core::Json;
using mcp::CustomHeader;
using mcp::HeadersAuth;
using mcp::McpHttpConfig;
using mcp::McpServerConfig;
using mcp::McpStdioConfig;
using mcp::NoAuth;
using mcp::OAuthAuth;
using mcp::TokenAuth;
using tools::assembly::plan_mcp_server_removal;
using tools::assembly::plan_mcp_server_save;

constexpr std::string_view kHost = "mcp.example-tools.test";

AccountId server_account_id(std::string_view text)
{
    return account::validate_account_id(text).value();
}

McpServerConfig http_server(std::string server_id, std::string url, mcp::HttpAuth auth = OAuthAuth {})
{
    return McpServerConfig { .id = std::move(server_id),
        .display_name = "Remote",
        .description = "a remote server",
        .transport
        = McpHttpConfig { .url = std::move(url), .auth = std::move(auth), .request_headers = { { "X-Plain", "1" } } } };
}

McpServerConfig stdio_server(
    std::string server_id, std::map<std::string, std::string> env = {}, std::vector<std::string> secret_env = {})
{
    return McpServerConfig { .id = std::move(server_id),
        .display_name = "Local",
        .description = std::nullopt,
        .transport = McpStdioConfig {
            .command = "node", .args = { "server.js" }, .env = std::move(env), .secret_env = std::move(secret_env) } };
}

std::vector<std::string> ids_of(const std::vector<McpServerConfig>& servers)
{
    std::vector<std::string> ids;
    for (const auto& server : servers)
        ids.push_back(server.id);
    return ids;
}

// A secret store in memory whose deletions can fail or be held, for the error paths and the races.
class FakeSecretStore final : public tools::auth::SecretStore {
public:
    core::Task<Result<void>> write_secret(std::string name, core::SecretBytes value) const override
    {
        std::lock_guard lock(m_mutex);
        m_secrets[name] = std::string(value.view());
        co_return Result<void> {};
    }
    core::Task<Result<std::optional<core::SecretBytes>>> read_secret(std::string name) const override
    {
        std::lock_guard lock(m_mutex);
        auto found = m_secrets.find(name);
        if (found == m_secrets.end())
            co_return std::optional<core::SecretBytes> {};
        co_return std::optional<core::SecretBytes>(core::SecretBytes::copy_of(found->second));
    }
    core::Task<Result<void>> delete_secret(std::string name) const override
    {
        if (m_hold_deletes) {
            m_held.set_value();
            m_release_future.wait();
            m_hold_deletes = false;
        }
        std::lock_guard lock(m_mutex);
        if (name == m_refused)
            co_return fail("could not delete secret: Permission denied");
        m_secrets.erase(name);
        m_deleted.push_back(name);
        co_return Result<void> {};
    }

    void put(std::string name, std::string value)
    {
        std::lock_guard lock(m_mutex);
        m_secrets[std::move(name)] = std::move(value);
    }
    std::set<std::string> names() const
    {
        std::lock_guard lock(m_mutex);
        std::set<std::string> names;
        for (const auto& [name, value] : m_secrets)
            names.insert(name);
        return names;
    }
    std::vector<std::string> deleted() const
    {
        std::lock_guard lock(m_mutex);
        return m_deleted;
    }
    void refuse_deleting(std::string name) { m_refused = std::move(name); }
    // The next deletion waits until release(); held() is ready once it waits.
    void hold_next_delete() { m_hold_deletes = true; }
    std::future<void>& held() { return m_held_future; }
    void release() { m_release.set_value(); }

private:
    mutable std::mutex m_mutex;
    mutable std::map<std::string, std::string> m_secrets;
    mutable std::vector<std::string> m_deleted;
    std::string m_refused;
    mutable std::atomic<bool> m_hold_deletes { false };
    mutable std::promise<void> m_held;
    std::future<void> m_held_future = m_held.get_future();
    std::promise<void> m_release;
    std::shared_future<void> m_release_future = m_release.get_future().share();
};

// ---- the endpoint migration ----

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
        EXPECT_EQ(tools::assembly::uses_retired_endpoint(c.server, kHost), c.moved) << c.name;
}

TEST(ToolServerMigration, AMovedServerKeepsEverythingButItsUrlAndScopes)
{
    OAuthAuth auth { .scopes = { "read:me" },
        .client_id = "client-1",
        .resource = "https://example.test/r",
        .authorize_params = { { "prompt", "consent" } } };
    auto before = http_server("atl", "https://" + std::string(kHost) + "/v1/sse/", auth);
    auto after = tools::assembly::moved_to_current_endpoint(before, kHost);

    auto expected = before;
    auto& http = std::get<McpHttpConfig>(expected.transport);
    http.url = "https://" + std::string(kHost) + "/v2/mcp";
    std::get<OAuthAuth>(http.auth).scopes = { "read:me", "read:account", "offline_access", "read:jira:agent-interface",
        "write:jira:agent-interface", "search:jira:agent-interface", "read:confluence:agent-interface",
        "write:confluence:agent-interface", "search:confluence:agent-interface", "search:rovo:agent-interface" };
    EXPECT_EQ(after, expected);
}

struct MigrationFixture {
    test::TempDir home;
    test::ScopedEnv config { "XDG_CONFIG_HOME", (home.path() / "config").c_str() };
    AccountId account = server_account_id("u1");
    fs::path file = home.path() / "config" / "com.korvan.zelvo" / "accounts" / "u1" / "mcp_servers.json";
    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();

    std::vector<McpServerConfig> migrate(std::vector<McpServerConfig> servers)
    {
        return core::block_on([](MigrationFixture& f, std::vector<McpServerConfig> servers)
                                  -> core::Task<Result<std::vector<McpServerConfig>>> {
            auto moved = co_await tools::assembly::migrate_tool_servers(f.account, f.store, std::move(servers), kHost);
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
    std::vector<McpServerConfig> servers { stdio_server("local"), http_server("atl", retired),
        http_server("atl-token", retired, TokenAuth { "Bearer" }), http_server("atl-stuck", retired) };
    f.store->put("mcp-atl", R"({"client_id":"old"})");
    f.store->put("mcp-atl:binding", "old binding");
    f.store->put("mcp-atl-token:token", "kept");
    f.store->put("mcp-atl-stuck", "stuck");
    f.store->refuse_deleting("mcp-atl-stuck");

    auto built = f.migrate(servers);

    // Moved: only "atl". "atl-stuck" could not lose its tokens and stays as it was, to be tried again.
    auto expected = servers;
    expected[1] = tools::assembly::moved_to_current_endpoint(expected[1], kHost);
    EXPECT_EQ(built, expected);
    EXPECT_EQ(mcp::load_mcp_servers(f.account).value(), expected) << "the moved list is saved";
    EXPECT_EQ(f.store->names(), (std::set<std::string> { "mcp-atl-stuck", "mcp-atl-token:token" }));

    EXPECT_EQ(log.records_of("zelvo_lib::tools::connectors::mcp::migrations"),
        (std::vector<test::CapturedRecord> { { log::Level::Warn, "zelvo_lib::tools::connectors::mcp::migrations",
            "atl-stuck: failed to drop legacy OAuth credentials, will retry: could not clear stored credentials: "
            "could not delete secret: Permission denied" } }));
    EXPECT_EQ(log.records_of("zelvo_lib::tools::connectors::mcp"),
        (std::vector<test::CapturedRecord> { { log::Level::Info, "zelvo_lib::tools::connectors::mcp",
            "atl: moved to the current MCP endpoint; reconnect required" } }));
}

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
    auto built = f.migrate({ http_server("atl", "https://" + std::string(kHost) + "/v1/mcp") });
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(std::get<McpHttpConfig>(built[0].transport).url, "https://" + std::string(kHost) + "/v2/mcp");
    auto records = log.records_of("zelvo_lib::tools::connectors::mcp");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with("failed to save migrated MCP servers, will retry: "))
        << records[0].message;
}

TEST(ToolServerStep, ExperimentalPresetsAreLeftOutWhileTheyAreOff)
{
    const std::vector<McpServerConfig> servers { stdio_server("slack"), stdio_server("mine"), stdio_server("Slack"),
        stdio_server("polixis"), stdio_server("google-drive"), stdio_server("bigquery-2") };
    EXPECT_EQ(ids_of(tools::assembly::servers_to_build(servers, false)),
        (std::vector<std::string> { "mine", "Slack", "bigquery-2" }));
    EXPECT_EQ(ids_of(tools::assembly::servers_to_build(servers, true)), ids_of(servers));
}

// ---- the plans of a save and a removal ----

TEST(McpServerSavePlan, WhatAnEditChanges)
{
    const auto headers = [](std::vector<std::string> names) {
        HeadersAuth auth;
        for (auto& name : names)
            auth.headers.push_back(CustomHeader { .name = std::move(name), .prefix = "" });
        return mcp::HttpAuth(auth);
    };
    auto renamed = [](McpServerConfig server) {
        server.display_name = "Renamed";
        server.description = "new words";
        return server;
    };
    const auto url_a = http_server("s", "https://a.test/mcp", headers({ "X-Old" }));
    auto url_b = http_server("s", "https://b.test/mcp", headers({ "X-New" }));
    auto header_changed = http_server("s", "https://a.test/mcp", headers({ "X-Old" }));
    std::get<McpHttpConfig>(header_changed.transport).request_headers["X-Plain"] = "2";
    const auto local = stdio_server("s", { { "MODE", "a" } }, { "API_KEY" });
    const auto local_env = stdio_server("s", { { "MODE", "b" } }, { "OTHER_KEY" });

    struct Case {
        const char* name;
        std::vector<McpServerConfig> saved;
        McpServerConfig server;
        bool is_new;
        bool connection_changed;
        std::vector<std::string> must_delete; // among the keys to delete (empty with `none`)
        bool none; // nothing is deleted
    };
    const Case cases[] = {
        { .name = "a new server drops what an earlier server left under its id",
            .saved = { stdio_server("other") },
            .server = url_a,
            .is_new = true,
            .connection_changed = true,
            .must_delete = { "mcp-s:header:X-Old", "mcp-s:binding" },
            .none = false },
        { .name = "name and description only",
            .saved = { url_a },
            .server = renamed(url_a),
            .is_new = false,
            .connection_changed = false,
            .must_delete = {},
            .none = true },
        { .name = "a plain request header changes the connection, not where secrets go",
            .saved = { url_a },
            .server = header_changed,
            .is_new = false,
            .connection_changed = true,
            .must_delete = {},
            .none = true },
        { .name = "a new URL drops the secrets of both versions",
            .saved = { url_a },
            .server = url_b,
            .is_new = false,
            .connection_changed = true,
            .must_delete = { "mcp-s:header:X-Old", "mcp-s:header:X-New", "mcp-s:binding" },
            .none = false },
        { .name = "a local server's environment drops both versions' secret variables",
            .saved = { local },
            .server = local_env,
            .is_new = false,
            .connection_changed = true,
            .must_delete = { "mcp-s:env:API_KEY", "mcp-s:env:OTHER_KEY", "mcp-s:binding" },
            .none = false },
        { .name = "another authentication kind",
            .saved = { url_a },
            .server = http_server("s", "https://a.test/mcp", TokenAuth { "Bearer" }),
            .is_new = false,
            .connection_changed = true,
            .must_delete = { "mcp-s:header:X-Old", "mcp-s:token" },
            .none = false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_mcp_server_save(c.saved, c.server);
        EXPECT_EQ(plan.is_new, c.is_new);
        EXPECT_EQ(plan.connection_changed, c.connection_changed);
        if (c.none) {
            EXPECT_TRUE(plan.secrets_to_delete.empty()) << plan.secrets_to_delete.size() << " keys";
        }
        for (const auto& key : c.must_delete)
            EXPECT_NE(std::find(plan.secrets_to_delete.begin(), plan.secrets_to_delete.end(), key),
                plan.secrets_to_delete.end())
                << key;
        for (const auto& key : plan.secrets_to_delete)
            EXPECT_TRUE(key.starts_with("mcp-s")) << key;
    }
}

TEST(McpServerSavePlan, AnEditKeepsItsPlaceAndANewServerGoesLast)
{
    auto edited = stdio_server("b");
    edited.display_name = "Edited";
    auto plan = plan_mcp_server_save({ stdio_server("a"), stdio_server("b"), stdio_server("c") }, edited);
    EXPECT_EQ(ids_of(plan.servers), (std::vector<std::string> { "a", "b", "c" }));
    EXPECT_EQ(plan.servers[1].display_name, "Edited");

    plan = plan_mcp_server_save({ stdio_server("a"), stdio_server("c") }, stdio_server("b"));
    EXPECT_EQ(ids_of(plan.servers), (std::vector<std::string> { "a", "c", "b" }));
}

TEST(McpServerRemovePlan, EveryMatchGoesTheOthersKeepTheirOrder)
{
    struct Case {
        std::vector<std::string> saved;
        std::string removed;
        std::size_t matches;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        { { "a", "b", "c" }, "b", 1, { "a", "c" } },
        { { "a", "b", "a" }, "a", 2, { "b" } },
        { { "a", "b" }, "x", 0, { "a", "b" } },
        { {}, "x", 0, {} },
        { { "a", "../a" }, "../a", 1, { "a" } },
    };
    for (const auto& c : cases) {
        std::vector<McpServerConfig> saved;
        for (const auto& server_id : c.saved)
            saved.push_back(stdio_server(server_id));
        auto plan = plan_mcp_server_removal(saved, c.removed);
        EXPECT_EQ(plan.matches.size(), c.matches) << c.removed;
        EXPECT_EQ(ids_of(plan.kept), c.kept) << c.removed;
    }
}

// ---- the commands ----

// The application as set-up makes it for these commands: the active-account cell, the registry with the
// application's host, a configuration folder of its own, outside test mode.
struct ServerFixture {
    test::TempDir home;
    test::ScopedEnv config { "XDG_CONFIG_HOME", (home.path() / "config").c_str() };
    test::ScopedEnv normal_mode { "ZELVO_E2E_TESTING", nullptr };
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
    // Every account's secrets in the fake store.
    std::shared_ptr<tools::assembly::ConnectorSet> set = std::make_shared<tools::assembly::ConnectorSet>(
        active, registry, [store = store](const AccountId&) { return store; });
    std::unique_ptr<test::LiveApp> live;

    ServerFixture()
    {
        live = std::make_unique<test::LiveApp>(test::LiveAppOptions {
            .invoke_handler = handle_invoke, .states = { active, registry, set }, .webviews = { { "zelvo-window" } } });
        registry->install_host(std::make_shared<tools::AppRegistryHost>(live->app(), registry, active));
    }

    fs::path account_dir(std::string_view account) const
    {
        return home.path() / "config" / "com.korvan.zelvo" / "accounts" / std::string(account);
    }

    void sign_in(std::string_view account) { account::switch_active_account(*active, server_account_id(account)); }

    test::RecordedReply call(std::string command, Json args) const
    {
        auto outcome = live->call_json(std::move(command), std::move(args));
        EXPECT_TRUE(outcome.handled);
        return outcome.reply;
    }

    // The commands through the dispatcher, over the fake store: "ok" or the error text.
    std::string save(const McpServerConfig& server, bool featured = false) const
    {
        return outcome_of(call(
            "save_mcp_server", { { "server", mcp::mcp_server_config_to_json(server) }, { "featured", featured } }));
    }
    std::string remove(const std::string& server_id, bool featured = false) const
    {
        return outcome_of(call("remove_mcp_server", { { "serverId", server_id }, { "featured", featured } }));
    }
    static std::string outcome_of(const test::RecordedReply& reply)
    {
        if (!reply.ok)
            return reply.payload;
        EXPECT_EQ(reply.payload, "null");
        return "ok";
    }

    std::vector<std::string> connector_ids() const
    {
        std::vector<std::string> ids;
        for (const auto& handle : registry->list_connectors())
            ids.emplace_back(handle->connector->id());
        return ids;
    }

    std::vector<Json> events_named(std::string_view name) const
    {
        std::vector<Json> found;
        for (auto& line : live->events())
            if (line["event"] == name)
                found.push_back(line["payload"]);
        return found;
    }
};

TEST(McpServerCommands, RefusedBeforeAnythingChanges)
{
    ServerFixture f;
    const Json server = { { "id", "a:b" }, { "display_name", "Bad" }, { "transport", "stdio" }, { "command", "node" },
        { "args", Json::array() }, { "env", Json::object() }, { "secret_env", Json::array() } };

    // An id the id rule refuses is answered before the guard is taken.
    auto held = f.registry->try_begin_operation("mcp-a:b");
    ASSERT_TRUE(held.has_value());
    auto reply = f.call("save_mcp_server", { { "server", server } });
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, "invalid MCP server id: a:b");

    // Another change of the same connector runs: both commands refuse at once.
    auto busy = f.registry->try_begin_operation("mcp-x");
    ASSERT_TRUE(busy.has_value());
    Json good = server;
    good["id"] = "x";
    reply = f.call("save_mcp_server", { { "server", good } });
    EXPECT_EQ(reply.payload, "A connection or configuration change is already in progress for this connector");
    reply = f.call("remove_mcp_server", { { "serverId", "x" } });
    EXPECT_EQ(reply.payload, "A connection or configuration change is already in progress for this connector");

    // Signed out.
    reply = f.call("save_mcp_server", { { "server", { { "id", "y" } } } });
    EXPECT_FALSE(reply.ok) << "the command layer refuses a server object that does not read";
    good["id"] = "y";
    reply = f.call("save_mcp_server", { { "server", good } });
    EXPECT_EQ(reply.payload, "no account is signed in");
    reply = f.call("remove_mcp_server", { { "serverId", "y" }, { "featured", true } });
    EXPECT_EQ(reply.payload, "no account is signed in");
    EXPECT_TRUE(f.events_named(app_config::kConnectorTelemetryEvent).empty());
}

TEST(McpServerCommands, AnUnreadableListOrASecretThatStaysChangesNothing)
{
    ServerFixture f;
    f.sign_in("u1");
    const auto file = f.account_dir("u1") / "mcp_servers.json";

    test::write_test_file(file, "{\"servers\": [");
    EXPECT_NE(f.save(stdio_server("x")), "ok");
    EXPECT_NE(f.remove("x"), "ok");
    EXPECT_EQ(test::read_test_file(file), "{\"servers\": [");

    ASSERT_TRUE(mcp::save_mcp_servers(server_account_id("u1"), { stdio_server("x", {}, { "KEY" }) }));
    const std::string saved = test::read_test_file(file);
    f.store->put("mcp-x:env:KEY", "secret");
    f.store->refuse_deleting("mcp-x:env:KEY");

    // An edit whose binding changes must drop the old secret first; it cannot, so the list stays.
    auto edit = stdio_server("x", { { "MODE", "new" } }, { "KEY" });
    EXPECT_EQ(f.save(edit), "could not clear stored credentials: could not delete secret: Permission denied");
    EXPECT_EQ(f.remove("x"), "could not clear stored credentials: could not delete secret: Permission denied");
    EXPECT_EQ(test::read_test_file(file), saved);
    EXPECT_TRUE(f.connector_ids().empty());
    EXPECT_TRUE(f.events_named(app_config::kConnectorTelemetryEvent).empty());
}

TEST(McpServerCommands, SaveEditAndRemoveWithTheirEvents)
{
    ServerFixture f;
    f.sign_in("u1");
    tools::ConnectorState state;
    state.succeeded_once = { "mcp-x", "bash" };
    f.registry->install_state(state);

    ASSERT_EQ(f.save(stdio_server("x"), /*featured=*/true), "ok");
    EXPECT_EQ(f.connector_ids(), (std::vector<std::string> { "mcp-x" }));
    EXPECT_EQ(f.events_named(app_config::kConnectorTelemetryEvent),
        (std::vector<Json> { Json::parse(R"({"action":"added","kind":"catalog"})") }));
    EXPECT_FALSE(f.registry->has_succeeded_once("mcp-x")) << "a new connection has not connected yet";
    EXPECT_TRUE(f.registry->has_succeeded_once("bash"));

    // An edit: the connector is replaced and announced, no telemetry.
    f.registry->change_state([](tools::ConnectorState& s) { s.succeeded_once.insert("mcp-x"); });
    auto renamed = stdio_server("x");
    renamed.display_name = "Renamed";
    const auto before = f.registry->find_connector("mcp-x");
    ASSERT_EQ(f.save(renamed), "ok");
    EXPECT_NE(f.registry->find_connector("mcp-x"), before);
    EXPECT_TRUE(f.registry->has_succeeded_once("mcp-x")) << "a new name keeps the membership";
    EXPECT_EQ(f.events_named(app_config::kConnectorTelemetryEvent).size(), 1u);
    EXPECT_EQ(mcp::load_mcp_servers(server_account_id("u1")).value(), (std::vector<McpServerConfig> { renamed }));

    // Removal: the list, the registry, the state's entries of the connector, the cache file.
    f.registry->set_enabled_state("mcp-x", false);
    f.registry->apply_tool_policy("mcp-x", "echo", tools::ToolPolicy::Disable);
    const auto cache = f.account_dir("u1") / "mcp_tools" / "x.json";
    test::write_test_file(cache, "[]");
    ASSERT_EQ(f.remove("x"), "ok");
    EXPECT_TRUE(mcp::load_mcp_servers(server_account_id("u1")).value().empty());
    EXPECT_TRUE(f.connector_ids().empty());
    EXPECT_FALSE(fs::exists(cache));
    auto stored = tools::load_connector_state(server_account_id("u1"));
    EXPECT_FALSE(stored.disabled_connectors.contains("mcp-x"));
    EXPECT_FALSE(stored.tool_policies.contains("mcp-x"));
    EXPECT_EQ(f.events_named(app_config::kConnectorTelemetryEvent).back(),
        Json::parse(R"({"action":"removed","kind":"mcp"})"));

    // An id that is not in the list: null, "connector:changed", no telemetry. An id the id rule refuses is not
    // checked here; nothing outside the account's folders is touched.
    const auto telemetry = f.events_named(app_config::kConnectorTelemetryEvent).size();
    const auto changed = f.events_named("connector:changed").size();
    ASSERT_EQ(f.remove("../../x/.."), "ok");
    EXPECT_EQ(f.events_named(app_config::kConnectorTelemetryEvent).size(), telemetry);
    EXPECT_TRUE(f.live->wait_for_line(
        [&](const Json& line) { return line["event"] == "connector:changed" && line["payload"] == "mcp-../../x/.."; }));
    EXPECT_GT(f.events_named("connector:changed").size(), changed);
}

// An account change while a save runs: the save finishes on the account it began with, and its connector never
// serves the account that follows.
TEST(McpServerCommands, AnAccountChangeDuringASaveLeavesNoConnectorInTheWrongAccount)
{
    ServerFixture f;
    f.sign_in("A");
    core::block_on(f.set->build_for_active(f.live->app()));

    f.store->hold_next_delete();
    auto saving = std::async(std::launch::async, [&] { return f.save(stdio_server("x")); });
    ASSERT_EQ(f.store->held().wait_for(std::chrono::minutes(1)), std::future_status::ready);
    // The switch moves the cell at once; its rebuild waits for the save, which holds the connector set's lock.
    auto switching = std::async(
        std::launch::async, [&] { core::block_on(apply_active_account(f.live->app(), server_account_id("B"))); });
    while (account::active_account_id(*f.active) != server_account_id("B"))
        std::this_thread::yield();
    f.store->release();
    EXPECT_EQ(saving.get(), "ok");
    switching.get();

    EXPECT_EQ(ids_of(mcp::load_mcp_servers(server_account_id("A")).value()), (std::vector<std::string> { "x" }));
    EXPECT_TRUE(mcp::load_mcp_servers(server_account_id("B")).value().empty());
    EXPECT_FALSE(f.registry->find_connector("mcp-x")) << "B's registry holds A's server";
}

// The other order: the save takes the lock after the cell moved to B but before B's rebuild. It acts on B (the
// active account), leaves the registry (still A's) alone, and B's rebuild brings the server in from B's file.
TEST(McpServerCommands, ASaveBetweenAnAccountChangeAndItsRebuildActsOnTheNewAccount)
{
    ServerFixture f;
    f.sign_in("A");
    core::block_on(f.set->build_for_active(f.live->app()));
    tools::ConnectorState a_state;
    a_state.succeeded_once = { "mcp-x" };
    a_state.disabled_connectors = { "only-A" };
    f.registry->install_state(a_state);

    // A change holds the lock while the save queues behind it and then the switch: the removal of a server A does
    // not list, waiting at its first secret deletion.
    f.store->hold_next_delete();
    auto blocking = std::async(std::launch::async, [&] { return f.remove("w"); });
    ASSERT_EQ(f.store->held().wait_for(std::chrono::minutes(1)), std::future_status::ready);
    auto saving = std::async(std::launch::async, [&] { return f.save(stdio_server("x")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // lets the save queue first; order only, no timing
    auto switching = std::async(
        std::launch::async, [&] { core::block_on(apply_active_account(f.live->app(), server_account_id("B"))); });
    while (account::active_account_id(*f.active) != server_account_id("B"))
        std::this_thread::yield();
    f.store->release();
    EXPECT_EQ(blocking.get(), "ok");
    EXPECT_EQ(saving.get(), "ok");
    switching.get();

    EXPECT_EQ(ids_of(mcp::load_mcp_servers(server_account_id("B")).value()), (std::vector<std::string> { "x" }));
    EXPECT_TRUE(mcp::load_mcp_servers(server_account_id("A")).value().empty());
    EXPECT_TRUE(f.registry->find_connector("mcp-x")) << "B's rebuild loads B's server";
    EXPECT_FALSE(tools::load_connector_state(server_account_id("B")).disabled_connectors.contains("only-A"))
        << "A's state was written as B's";
}

} // namespace
} // namespace zelvo::app
