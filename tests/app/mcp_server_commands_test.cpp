// "save_mcp_server" and "remove_mcp_server": their refusals through the real dispatcher, their error paths over a
// secret store that fails on demand, and an account change while one of them runs.

#include "account/active_account.h"
#include "app/account_change.h"
#include "app/dispatch.h"
#include "app_config/event_names.h"
#include "core/runtime.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "support/tools/fake_secret_store.h"
#include "support/tools/tool_server_configs.h"
#include "tools/assembly/connector_set.h"
#include "tools/connectors/mcp/mcp_servers_file.h"
#include "tools/registry/connector_state.h"
#include "tools/registry/tool_registry.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::app {
namespace {

namespace fs = std::filesystem;
namespace mcp = tools::connectors::mcp;
using account::AccountId;
using core::Json;
using mcp::McpServerConfig;
using test::FakeSecretStore;
using test::ids_of;
using test::stdio_server;

AccountId server_account_id(std::string_view text)
{
    return account::validate_account_id(text).value();
}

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
