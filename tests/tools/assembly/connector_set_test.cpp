// The connector set follows the active account: builds run one at a time under the connector set's lock, a build
// overtaken by a later account change drops its registrations, and a build for no account leaves nothing of the
// previous account behind.

#include "account/active_account.h"
#include "core/runtime.h"
#include "quick_ask/pending.h"
#include "support/log_capture.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "support/tools/scripted_connector.h"
#include "tools/approvals/approval_gate.h"
#include "tools/assembly/connector_set.h"
#include "tools/dispatch/tool_dispatch.h"
#include "tools/registry/connector_state.h"
#include "tools/registry/tool_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::tools::assembly {
namespace {

using account::AccountId;
using core::Json;
using test::ScopedEnv;

AccountId account_id_of(std::string_view text)
{
    return account::validate_account_id(text).value();
}

// Each account's state file names the account, so the installed state tells whose it is.
struct SetFixture {
    test::TempDir home;
    ScopedEnv config { "XDG_CONFIG_HOME", (home.path() / "config").c_str() };
    ScopedEnv normal_mode { "ZELVO_E2E_TESTING", nullptr };
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<quick_ask::PendingQuickAsk> quick_ask = std::make_shared<quick_ask::PendingQuickAsk>();
    std::shared_ptr<ConnectorSet> set = std::make_shared<ConnectorSet>(active, registry);
    std::unique_ptr<test::LiveApp> live;

    SetFixture()
    {
        for (const char* name : { "A", "B", "C" }) {
            ConnectorState state;
            state.disabled_connectors = { std::string("only-") + name };
            EXPECT_TRUE(save_connector_state(account_id_of(name), state));
        }
        live = std::make_unique<test::LiveApp>(test::LiveAppOptions {
            .states = { active, registry, set, quick_ask }, .webviews = { { "zelvo-window" } } });
        registry->install_approval_gate(std::make_shared<approvals::AppApprovalGate>(live->app()));
        registry->install_host(std::make_shared<AppRegistryHost>(live->app(), registry, active));
    }

    // An account change as the program makes it: the cell moves at once, then the set follows it under its lock.
    // The account change's own side effects (a pending sign-in, the skill cache, its log record) are not the set's.
    core::Task<void> change_account(std::optional<AccountId> account)
    {
        if (account::active_account_id(*active) == account || !account::switch_active_account(*active, account))
            co_return;
        co_await set->follow_account(live->app(), std::move(account), []() -> core::Task<void> { co_return; });
    }

    // The account whose state is installed, from the one disabled entry its file holds.
    std::string state_owner() const
    {
        auto state = registry->snapshot_state();
        if (state.disabled_connectors.size() != 1)
            return "(" + std::to_string(state.disabled_connectors.size()) + " entries)";
        return state.disabled_connectors.begin()->substr(5);
    }

    std::vector<std::string> connector_ids() const
    {
        std::vector<std::string> ids;
        for (const auto& handle : registry->list_connectors())
            ids.emplace_back(handle->connector->id());
        return ids;
    }

    int events_named(std::string_view name) const
    {
        int count = 0;
        for (auto& line : live->events())
            count += line["event"] == name ? 1 : 0;
        return count;
    }
};

// Runs the tasks at once and waits for all of them.
void run_together(std::vector<core::Task<void>> tasks)
{
    std::atomic<std::size_t> done { 0 };
    const std::size_t count = tasks.size();
    for (auto& task : tasks)
        core::spawn([](core::Task<void> task, std::atomic<std::size_t>& done) -> core::Task<void> {
            co_await std::move(task);
            ++done;
        }(std::move(task), done));
    while (done.load() < count)
        std::this_thread::yield();
}

TEST(ConnectorSet, OverlappingChangesEndWithTheLastAccountOnly)
{
    struct Case {
        const char* name;
        std::function<std::vector<core::Task<void>>(SetFixture&)> changes;
    };
    const Case cases[] = {
        { .name = "two quick switches",
            .changes =
                [](SetFixture& f) {
                    std::vector<core::Task<void>> tasks;
                    tasks.push_back(f.change_account(account_id_of("A")));
                    tasks.push_back(f.change_account(account_id_of("B")));
                    return tasks;
                } },
        { .name = "a switch during set-up's build",
            .changes =
                [](SetFixture& f) {
                    EXPECT_TRUE(account::switch_active_account(*f.active, account_id_of("A")));
                    std::vector<core::Task<void>> tasks;
                    tasks.push_back(f.set->build_for_active(f.live->app()));
                    tasks.push_back(f.change_account(account_id_of("B")));
                    return tasks;
                } },
        { .name = "a settings save's local rebuild during a switch",
            .changes =
                [](SetFixture& f) {
                    EXPECT_TRUE(account::switch_active_account(*f.active, account_id_of("A")));
                    std::vector<core::Task<void>> tasks;
                    tasks.push_back(f.change_account(account_id_of("B")));
                    // The rebuild a settings save of account A hands over (with the account settings it wrote:
                    // here those of an account that allowed nothing).
                    tasks.push_back(f.set->rebuild_local(account_id_of("A"), settings::AccountSettings {}));
                    return tasks;
                } },
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            SetFixture f;
            run_together(c.changes(f));
            auto active = account::active_account_id(*f.active);
            ASSERT_TRUE(active);
            EXPECT_EQ(f.state_owner(), active->str());
            EXPECT_EQ(
                f.connector_ids(), (std::vector<std::string> { "bash", "filesystem", "korvan_mail", "luminance" }));
        }
    }
}

// Without secure storage the built-in connectors that keep secrets are listed but not connected: one warning each,
// none for the local ones.
TEST(ConnectorSet, WithoutSecureStorageTheSecretKeepingConnectorsAreListedButNotConnected)
{
    test::LogCapture log;
    SetFixture f;
    core::block_on(f.change_account(account_id_of("A")));
    EXPECT_EQ(f.connector_ids(), (std::vector<std::string> { "bash", "filesystem", "korvan_mail", "luminance" }));
    std::vector<std::string> warnings;
    for (const auto& record : log.records())
        if (record.message.starts_with("secure storage is unavailable"))
            warnings.push_back(record.message);
    EXPECT_EQ(warnings,
        (std::vector<std::string> { "secure storage is unavailable; not connecting korvan_mail",
            "secure storage is unavailable; not connecting luminance" }));
}

TEST(ConnectorSet, ABuildForNoAccountLeavesNothingOfThePreviousAccount)
{
    SetFixture f;
    ASSERT_TRUE(account::switch_active_account(*f.active, account_id_of("A")));
    auto session = std::make_shared<test::ScriptedConnector>(
        "mcp-box", std::vector<ToolDefinition> { test::tool_named("ask", ToolPolicy::Ask) });
    session->with_session();
    f.registry->register_connector(session);
    f.registry->result_store()->start_store_session(true);
    auto& store = *f.registry->result_store();
    ASSERT_TRUE(store.with_session(
        store.session_number(), [](StoreHold& hold) { return hold.register_pending_file("mcp-box", Json::object()); }));
    f.quick_ask->store({ "nonce-nonce-nonce-nonc", "what now?", std::chrono::steady_clock::now() });

    // A call waiting for the user's approval.
    auto call = std::async(std::launch::async, [&] {
        ToolCallRequest request;
        request.connector_id = "mcp-box";
        request.tool_name = "ask";
        request.input = Json::object();
        return test::await_call(dispatch_tool_call(f.registry, std::move(request)));
    });
    ASSERT_TRUE(
        f.live->wait_for_line([](const Json& line) { return line.value("event", "") == "tool:approval_request"; }));

    core::block_on(f.change_account(std::nullopt));

    auto denied = call.get();
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "tool call not approved");
    EXPECT_EQ(f.events_named("tool:approval_resolved"), 1);
    EXPECT_EQ(session->session_closes(), 1);
    EXPECT_TRUE(f.connector_ids().empty());
    EXPECT_FALSE(store.is_active());
    EXPECT_EQ(f.quick_ask->peek(), std::nullopt);
    EXPECT_EQ(f.registry->snapshot_state(), ConnectorState {});
    ASSERT_TRUE(
        f.live->wait_for_line([](const Json& line) { return line.value("event", "") == "connectors:changed"; }));
    EXPECT_EQ(f.events_named("connectors:changed"), 1);
}

// Between an account change and its rebuild the previous account's connectors are still registered; a success one
// of them records then belongs in that account's file, never in the newly active account's, which the rebuild
// loads next.
TEST(ConnectorSet, AStateWriteBeforeTheRebuildStaysWithTheAccountItBelongsTo)
{
    SetFixture f;
    core::block_on(f.change_account(account_id_of("A")));
    ASSERT_EQ(f.state_owner(), "A");

    ASSERT_TRUE(account::switch_active_account(*f.active, account_id_of("B"))); // the rebuild has not run yet
    core::block_on(f.registry->record_success("bash"));

    auto a = load_connector_state(account_id_of("A"));
    EXPECT_TRUE(a.succeeded_once.contains("bash"));
    auto b = load_connector_state(account_id_of("B"));
    EXPECT_FALSE(b.succeeded_once.contains("bash"));
    EXPECT_EQ(b.disabled_connectors, (std::set<std::string> { "only-B" }));

    // After a build for no account the registry holds nobody's state: a late write goes nowhere.
    core::block_on(f.change_account(std::nullopt));
    ASSERT_TRUE(account::switch_active_account(*f.active, account_id_of("C")));
    core::block_on(f.registry->record_success("filesystem"));
    auto c = load_connector_state(account_id_of("C"));
    EXPECT_FALSE(c.succeeded_once.contains("filesystem"));
}

} // namespace
} // namespace zelvo::tools::assembly
