// The tool registry's tables: registration and retirement, state operations, fingerprints, activity with its
// events, operation guards; and the connector interface's shared read-only answers.

#include "core/runtime.h"
#include "support/log_capture.h"
#include "support/tools/scripted_connector.h"
#include "tools/registry/tool_registry.h"

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools {
namespace {

using core::Json;
using test::ScriptedConnector;
using test::tool_named;

// A host that counts what the registry tells it.
class CountingHost final : public RegistryHost {
public:
    // Counts each request to save the state. The counter is atomic because persistence runs inside
    // tasks.
    core::Task<void> persist_state() override
    {
        ++persisted;
        co_return;
    }
    // Records the id of every connector the registry reports as changed, in order.
    void connector_changed(std::string_view connector_id) override { changed.emplace_back(connector_id); }

    std::atomic<int> persisted { 0 };
    std::vector<std::string> changed;
};

struct Registry {
    // The host is installed as the registry is built, so every operation in the tests reports to
    // it.
    Registry() { registry->install_host(host); }
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
};

TEST(ToolRegistry, ReplacedEntriesAreNotRetiredRemovedOnesAre)
{
    Registry r;
    auto first = std::make_shared<ScriptedConnector>("bash");
    r.registry->register_connector(first);
    // The entry is held as a shared pointer; its retired flag is atomic and tells a call in
    // progress that its connector was taken out.
    auto held = r.registry->find_connector("bash");
    ASSERT_TRUE(held);

    // A second registration under the id replaces the first; a call holding the first is not told.
    r.registry->register_connector(std::make_shared<ScriptedConnector>("bash"));
    EXPECT_FALSE(held->retired.load());
    // The registry now finds the new entry. The old one stays with whoever held it, and is not
    // marked retired.
    EXPECT_NE(r.registry->find_connector("bash"), held);

    r.registry->set_activity("bash", ConnectorActivity::succeeded());
    // Unregistering returns the removed entry, marks it retired and drops its activity. A second
    // unregister finds nothing.
    auto removed = r.registry->unregister_connector("bash");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->retired.load());
    EXPECT_FALSE(r.registry->activity("bash"));
    EXPECT_FALSE(r.registry->unregister_connector("bash"));

    // Replacing the whole set retires every earlier connector and forgets their activity.
    r.registry->register_connector(std::make_shared<ScriptedConnector>("echo"));
    auto echo = r.registry->find_connector("echo");
    r.registry->set_activity("echo", ConnectorActivity::succeeded());
    // Replacing the whole set retires each earlier entry and drops its activity, leaving only the
    // new list.
    r.registry->replace_connectors({ std::make_shared<ScriptedConnector>("filesystem") });
    EXPECT_TRUE(echo->retired.load());
    EXPECT_FALSE(r.registry->activity("echo"));
    ASSERT_EQ(r.registry->list_connectors().size(), 1u);
    EXPECT_EQ(r.registry->list_connectors()[0]->connector->id(), "filesystem");
}

TEST(ToolRegistry, ActivityTellsTheHostOnlyOfChanges)
{
    Registry r;
    struct Step {
        ConnectorActivity activity;
        bool announced;
    };
    // The host hears only when the activity differs from the last one. A repeated success or an
    // identical failure is silent, but a failure with a new message counts as a change.
    const Step steps[] = {
        { .activity = ConnectorActivity::succeeded(), .announced = true },
        { .activity = ConnectorActivity::succeeded(), .announced = false },
        { .activity = ConnectorActivity::failed("could not reach x"), .announced = true },
        { .activity = ConnectorActivity::failed("could not reach x"), .announced = false },
        { .activity = ConnectorActivity::failed("could not reach y"), .announced = true },
    };
    std::size_t expected = 0;
    for (const auto& step : steps) {
        r.registry->set_activity("mcp-a", step.activity);
        // The running total of expected reports after each step.
        expected += step.announced ? 1 : 0;
        EXPECT_EQ(r.host->changed.size(), expected);
    }
}

TEST(ToolRegistry, OnlyTheFirstSuccessIsPersisted)
{
    Registry r;
    // The first success is persisted; a repeat of it is not.
    core::block_on(r.registry->record_success("mcp-a"));
    EXPECT_EQ(r.host->persisted.load(), 1);
    EXPECT_TRUE(r.registry->has_succeeded_once("mcp-a"));
    core::block_on(r.registry->record_success("mcp-a"));
    EXPECT_EQ(r.host->persisted.load(), 1);

    // Forgetting persists, even when there was nothing to forget.
    core::block_on(r.registry->forget_success("mcp-a"));
    core::block_on(r.registry->forget_success("mcp-b"));
    // Each forget persists, even for an id with no success recorded: 1 + 2 = 3 saves.
    EXPECT_EQ(r.host->persisted.load(), 3);
    EXPECT_FALSE(r.registry->has_succeeded_once("mcp-a"));

    test::LogCapture log;
    // The warning carries the short reason, while the activity keeps the longer detail shown to
    // the user.
    r.registry->record_failure("mcp-a", "unreachable", "could not reach the server");
    EXPECT_EQ(log.records_of("zelvo_lib::tools::registry"),
        (std::vector<test::CapturedRecord> {
            { log::Level::Warn, "zelvo_lib::tools::registry", "connector mcp-a failed: unreachable" } }));
    EXPECT_EQ(r.registry->activity("mcp-a"), ConnectorActivity::failed("could not reach the server"));
}

// The approval records hold fingerprints: a definition keeps the same value from one version to the next.
TEST(ToolRegistry, AFingerprintIsTheHashOfTheDefinitionsCompactJson)
{
    struct Case {
        const char* name;
        ToolDefinition tool;
        const char* expected;
    };
    // Each definition must hash to the fixed expected value. A change to how definitions are
    // serialised or hashed would alter these values and void every approval on record.
    const Case cases[] = {
        { .name = "every member",
            .tool = { .name = "search",
                .title = "Search \xC3\xA9",
                .description = "Finds things",
                .input_schema = Json::parse(
                    R"({"type": "object", "required": ["query"], "properties": {"query": {"type": "string"}}})"),
                .read_only = true,
                .open_world = false,
                .policy = ToolPolicy::Ask },
            .expected = "c5dccd8b708ed84b23f10066692c60457d0f8e9958531f14272be2bc9b7dd515" },
        { .name = "the absent ones as null",
            .tool = { .name = "ping",
                .title = std::nullopt,
                .description = "",
                .input_schema = Json::object(),
                .read_only = std::nullopt,
                .open_world = std::nullopt,
                .policy = ToolPolicy::AutoApprove },
            .expected = "3b1bc51a82bace098eaff6fe840781eb61b1102df8219734d19d4568edeb1bf7" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool_definition_fingerprint(c.tool), c.expected) << c.name;
}

TEST(ToolRegistry, ToolPoliciesAndFingerprints)
{
    Registry r;
    // A tool server answers fingerprints; the filesystem connector does not.
    auto server = std::make_shared<ScriptedConnector>("mcp-a", std::vector { tool_named("send") });
    // Only this connector is set to answer fingerprints; the filesystem one is not.
    server->set_fingerprints(true);
    r.registry->register_connector(server);
    r.registry->register_connector(
        std::make_shared<ScriptedConnector>("filesystem", std::vector { tool_named("fs_read") }));

    auto fingerprint = r.registry->tool_fingerprint("mcp-a", "send");
    ASSERT_TRUE(fingerprint);
    // A fingerprint is 64 characters long.
    EXPECT_EQ(fingerprint->size(), 64u);
    // There is no fingerprint for a connector that answers none, for an unknown tool, or for an
    // unknown connector.
    EXPECT_FALSE(r.registry->tool_fingerprint("filesystem", "fs_read"));
    EXPECT_FALSE(r.registry->tool_fingerprint("mcp-a", "missing"));
    EXPECT_FALSE(r.registry->tool_fingerprint("mcp-b", "send"));

    // The schema's key order does not matter; what the model is told does.
    auto send = tool_named("send");
    // The same schema is given with its keys in two orders. Both give one fingerprint, while a
    // changed description gives another.
    send.input_schema = Json::parse(R"({"type": "object", "properties": {"b": {}, "a": {}}})");
    server->set_tools({ send });
    auto ordered = r.registry->tool_fingerprint("mcp-a", "send");
    send.input_schema = Json::parse(R"({"properties": {"a": {}, "b": {}}, "type": "object"})");
    server->set_tools({ send });
    EXPECT_EQ(r.registry->tool_fingerprint("mcp-a", "send"), ordered);
    send.description = "another description";
    server->set_tools({ send });
    EXPECT_NE(r.registry->tool_fingerprint("mcp-a", "send"), ordered);

    // auto_approve records the fingerprint; ask takes it and the always-allowed mark away.
    r.registry->change_state([](ConnectorState& state) { state.always_allowed["mcp-a"]["send"] = "x"; });
    // AutoApprove sets the policy, stores the tool's current fingerprint as approved, and clears
    // that tool's always-allowed mark.
    r.registry->apply_tool_policy("mcp-a", "send", ToolPolicy::AutoApprove);
    auto state = r.registry->snapshot_state();
    EXPECT_EQ(state.tool_policies["mcp-a"]["send"], ToolPolicy::AutoApprove);
    EXPECT_EQ(state.approved_tools["mcp-a"]["send"], r.registry->tool_fingerprint("mcp-a", "send"));
    EXPECT_TRUE(state.always_allowed["mcp-a"].empty());
    // Switching back to Ask removes the approved fingerprint.
    r.registry->apply_tool_policy("mcp-a", "send", ToolPolicy::Ask);
    state = r.registry->snapshot_state();
    EXPECT_EQ(state.tool_policies["mcp-a"]["send"], ToolPolicy::Ask);
    EXPECT_FALSE(state.approved_tools["mcp-a"].contains("send"));

    // Enabling and disabling edit the disabled set even for a connector that was never registered.
    r.registry->set_enabled_state("bash", false);
    EXPECT_TRUE(r.registry->snapshot_state().disabled_connectors.contains("bash"));
    r.registry->set_enabled_state("bash", true);
    EXPECT_FALSE(r.registry->snapshot_state().disabled_connectors.contains("bash"));
}

TEST(ToolRegistry, OneOperationAtATimePerConnector)
{
    Registry r;
    {
        // A permit is given per connector id; the id need not be registered. While this one is
        // held, a second try for the same id fails with code "failed" and kOperationInProgress,
        // but a different id still succeeds.
        auto first = r.registry->try_begin_operation("never-registered");
        ASSERT_TRUE(first);
        auto second = r.registry->try_begin_operation("never-registered");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), kOperationInProgress);
        EXPECT_EQ(second.error().code(), "failed");
        EXPECT_TRUE(r.registry->try_begin_operation("other"));
    }
    // The permit went back when it was dropped.
    EXPECT_TRUE(r.registry->try_begin_operation("never-registered"));

    // The same record comes back for the same id, so a cancel marked through one handle is seen
    // through another. Marks are kept per attempt id.
    auto record = r.registry->operation_record("c");
    record->mark_cancelled("attempt-1");
    EXPECT_TRUE(r.registry->operation_record("c")->is_cancelled("attempt-1"));
    record->clear_cancelled("attempt-1");
    EXPECT_FALSE(record->is_cancelled("attempt-1"));
}

// A change that stops a running connect: the connect is asked to stop and the permit passes straight to that change
// when the connect gives it back, so nothing else gets in between; a change never takes the permit from another
// change, and only one change waits for a connect.
TEST(ToolRegistry, AChangeTakesThePermitOverFromAConnect)
{
    Registry r;
    using Permit = tl::expected<OperationPermit, ConnectorActionError>;
    auto change = [&] {
        // Each call runs begin_change_stopping_connect to its end on its own block_on and hands
        // back its permit or refusal.
        auto begin = [](std::shared_ptr<ToolRegistry> registry) -> core::Task<Result<Permit>> {
            auto permit = co_await registry->begin_change_stopping_connect("c");
            co_return Result<Permit>(tl::in_place, std::move(permit));
        };
        return std::move(core::block_on(begin(r.registry)).value());
    };
    auto refusal = [](const Permit& permit) { return permit ? std::string("a permit") : permit.error().message(); };
    auto record = r.registry->operation_record("c");

    auto connect = r.registry->try_begin_connect("c");
    ASSERT_TRUE(connect);
    EXPECT_FALSE(record->takeover_requested());
    // The subscription is taken before the change starts, so the takeover signal cannot be missed.
    auto wake = record->subscribe(); // the takeover wakes the connect's cancel branch through it
    // The change runs on another thread. It flags the takeover and then waits there until the
    // connect gives its permit back.
    auto waiting = std::async(std::launch::async, change);
    // The wake reports that the takeover was asked for, while the connect still holds the permit.
    ASSERT_TRUE(core::block_on(wake.changed()));
    EXPECT_TRUE(record->takeover_requested());
    // A second change is refused at once rather than waiting behind the first, and a new connect
    // is refused too.
    EXPECT_EQ(refusal(change()), kOperationInProgress) << "a second change waits for no connect";
    EXPECT_FALSE(r.registry->try_begin_connect("c")) << "nor does a new connect get in";

    // Overwriting the connect's permit drops it. The permit goes straight to the waiting change,
    // and the takeover flag is cleared.
    connect = tl::unexpected(ConnectorActionError::failed("given back"));
    auto taken = waiting.get();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(record->takeover_requested());
    // While the change holds the permit, neither a connect nor another change can take it.
    EXPECT_FALSE(r.registry->try_begin_connect("c")) << "the change holds the permit";
    EXPECT_EQ(refusal(change()), kOperationInProgress) << "a change is not taken over";

    // Dropping the change's permit leaves the id free, so the next change gets it at once.
    taken = tl::unexpected(ConnectorActionError::failed("given back"));
    auto free = change();
    EXPECT_TRUE(free) << "a free permit is taken at once";
}

TEST(Connector, TheSharedReadOnlyCheckAndCall)
{
    auto connector = std::make_shared<ScriptedConnector>("bash",
        std::vector { tool_named("list", ToolPolicy::Ask, true), tool_named("run"),
            tool_named("write", ToolPolicy::Ask, false) });
    // Only a tool marked read-only passes. The default tool, one marked not read-only, and an
    // unknown name are all refused with the same text.
    for (const char* name : { "run", "write", "missing" }) {
        auto checked = connector->check_read_only(name);
        ASSERT_FALSE(checked) << name;
        EXPECT_EQ(checked.error().message(),
            "access denied: Tool is not permitted by this scheduled task's read-only access");
        // A refused read-only call never reaches the connector.
        auto called = test::await_call(connector->call_tool_read_only(name, Json::object()));
        EXPECT_EQ(called.error().kind(), ToolErrorKind::AccessDenied);
    }
    // No call reached the connector during the refusals.
    EXPECT_TRUE(connector->calls().empty());
    EXPECT_TRUE(connector->check_read_only("list"));
    auto listed = test::await_call(connector->call_tool_read_only("list", Json { { "a", 1 } }));
    ASSERT_TRUE(listed);
    // The connector records each call as the tool name followed by its arguments in compact JSON.
    EXPECT_EQ(connector->calls(), std::vector<std::string> { R"(list {"a":1})" });
}

TEST(Connector, AStartedCallKeepsItsConnectorAlive)
{
    std::weak_ptr<ScriptedConnector> weak;
    // The only owning pointer the lambda held dies when it returns. The weak pointer staying alive
    // proves the started call keeps the connector.
    StartedCall call = [&] {
        auto connector = std::make_shared<ScriptedConnector>("echo");
        weak = connector;
        return connector->call_tool("echo", Json { { "text", "hi" } });
    }();
    EXPECT_FALSE(weak.expired());
    auto result = test::await_call(std::move(call));
    ASSERT_TRUE(result);
    // The scripted echo tool answers with the name of the tool that was called.
    EXPECT_EQ((*result)["tool"], "echo");
}

TEST(ConnectorRecords, SerialisedForms)
{
    ToolDefinition bare = tool_named("fs_read");
    // Absent optional members are left out of the serialised form; they are not written as null.
    EXPECT_EQ(tool_definition_to_json(bare).dump(),
        R"({"name":"fs_read","description":"a tool of the test","input_schema":{"type":"object"},"policy":"ask"})");
    ToolDefinition full = bare;
    full.title = "Read";
    full.read_only = true;
    full.open_world = false;
    full.policy = ToolPolicy::AutoApprove;
    EXPECT_EQ(tool_definition_to_json(full).dump(),
        R"({"name":"fs_read","title":"Read","description":"a tool of the test","input_schema":{"type":"object"},)"
        R"("read_only":true,"open_world":false,"policy":"auto_approve"})");

    ConnectorDescriptor echo;
    echo.id = "echo";
    echo.display_name = "Echo (E2E)";
    // A descriptor with only id and display name set is written with version "1.0.0", a null icon
    // and no-auth.
    const std::string echo_json = R"j({"id":"echo","display_name":"Echo (E2E)","version":"1.0.0","icon":null,)j"
                                  R"("auth":{"type":"none"}})";
    EXPECT_EQ(connector_descriptor_to_json(echo).dump(), echo_json);

    struct Case {
        ConnectorAuth auth;
        const char* json;
    };
    const Case cases[] = {
        { .auth = AuthMcpServer { McpHttpTransport { "https://x.example/mcp" } },
            .json = R"({"type":"mcp_server","transport":{"transport":"http","url":"https://x.example/mcp"}})" },
        { .auth = AuthMcpServer { McpStdioTransport {
              "npx", { "-y", "server" }, { { "B", "2" }, { "A", "1" } }, { "TOKEN" } } },
            .json = R"({"type":"mcp_server","transport":{"transport":"stdio","command":"npx","args":["-y","server"],)"
                    R"("env":{"A":"1","B":"2"},"secret_env":["TOKEN"]}})" },
        // A kind's own form: its tag beside the JSON its connector wrote, whatever that holds.
        { .auth = AuthOfKind { "a_kind", nullptr }, .json = R"({"type":"a_kind","config":null})" },
        { .auth = AuthOfKind { "a_kind", std::nullopt }, .json = R"({"type":"a_kind"})" },
        { .auth = AuthOfKind { "a_kind", Json { { "z", 1 }, { "a", Json::array({ "b" }) } } },
            .json = R"({"type":"a_kind","config":{"z":1,"a":["b"]}})" },
        { .auth = AuthBearerToken { TokenFromEnv { "API_TOKEN" } },
            .json = R"({"type":"bearer_token","source":{"type":"env","var":"API_TOKEN"}})" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(connector_auth_to_json(c.auth).dump(), c.json);
}

} // namespace
} // namespace zelvo::tools
