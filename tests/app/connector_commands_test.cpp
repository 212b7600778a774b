// The connector commands through the real dispatcher, against connectors held on latches: the operation guard,
// cancellation before and during a connect, what a failed or cancelled attempt leaves behind, the events and
// telemetry of a success, and the state commands' account and caller rules.

#include "account/active_account.h"
#include "app/dispatch.h"
#include "core/runtime.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "support/tools/latched_connector.h"
#include "tools/registry/connector_operations.h"
#include "tools/registry/tool_registry.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::app {
namespace {

using core::Json;
using test::LatchedConnector;
using test::LatchedConnectorOptions;
using tools::ConnectorActivity;
using tools::ConnectorAuthError;

// The refusal that a second change of a connector gets while another change of that same connector
// is still running; a disconnect of a connector with no credentials to forget gets it too. The
// tests compare replies to it byte for byte.
constexpr std::string_view kBusy = "A connection or configuration change is already in progress for this connector";

// The application as set-up makes it for these commands: the active-account cell and the registry with the
// application's host, and a configuration folder of its own.
struct CommandsFixture {
    // A temporary home whose config subfolder is never created here, so a folder found there later
    // can only come from a command that wrote state.
    test::TempDir home;
    // XDG_CONFIG_HOME points under the temporary home for the fixture's lifetime, so any connector
    // state a command writes lands inside the test's own folder.
    test::ScopedEnv config { "XDG_CONFIG_HOME", (home.path() / "config").c_str() };
    // ZELVO_E2E_TESTING is given no value for the fixture's lifetime, so the commands run with
    // that variable absent rather than inherited from whatever runs the tests.
    test::ScopedEnv normal_mode { "ZELVO_E2E_TESTING", nullptr };
    // Handed to the LiveApp as a managed state and to the registry host. The test and the commands
    // therefore read and switch the same active-account cell.
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    // The same registry is managed by the application and read directly by the tests, so activity,
    // success marks and snapshots show what the commands did.
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    // Built in the constructor body, after the states above exist, because its options hand those
    // shared pointers to the application.
    std::unique_ptr<test::LiveApp> live;

    CommandsFixture()
    {
        // The states make the commands' own state lookups succeed. The single webview is the
        // window that the settings-overlay callers below name as theirs.
        live = std::make_unique<test::LiveApp>(test::LiveAppOptions {
            .invoke_handler = handle_invoke, .states = { active, registry }, .webviews = { { "zelvo-window" } } });
        // The host is installed only once the LiveApp exists, because it takes that application.
        // It shares the fixture's registry and active account.
        registry->install_host(std::make_shared<tools::AppRegistryHost>(live->app(), registry, active));
    }

    // Registers a latched connector under `id` and returns it, so a test can close its latches
    // before a call and read its counters (connects, forgets, closes) afterwards.
    std::shared_ptr<LatchedConnector> add(std::string id, LatchedConnectorOptions options = {})
    {
        auto connector = std::make_shared<LatchedConnector>(std::move(id), std::move(options));
        registry->register_connector(connector);
        return connector;
    }

    // Every command these tests send is one the dispatcher handles, so an unhandled call is a test
    // failure; only the recorded reply is returned.
    test::RecordedReply call(std::string command, Json args, shell::CallerIdentity caller = test::local_caller()) const
    {
        auto outcome = live->call_json(std::move(command), std::move(args), std::move(caller));
        EXPECT_TRUE(outcome.handled);
        return outcome.reply;
    }

    // The call on a thread of its own, for a reply that waits on a latch.
    std::future<test::RecordedReply> call_later(std::string command, Json args) const
    {
        // std::launch::async forces a new thread, so the call can block on a latch while the test
        // thread goes on. The lambda captures `this`, so the fixture must outlive the future's
        // get().
        return std::async(std::launch::async,
            [this, command = std::move(command), args = std::move(args)] { return call(command, args); });
    }

    // Returns the payloads of the emitted events with that name, in emission order; the vector is
    // empty if none was emitted.
    std::vector<Json> events_named(std::string_view name) const
    {
        std::vector<Json> found;
        for (auto& line : live->events())
            if (line["event"] == name)
                found.push_back(line["payload"]);
        return found;
    }
};

// The "attemptId" key is added only when an attempt is given, so the no-attempt case sends no such
// key at all rather than a null one.
Json connect_args(std::string id, std::optional<std::string> attempt = std::nullopt)
{
    Json args { { "connectorId", std::move(id) } };
    if (attempt)
        args["attemptId"] = *attempt;
    return args;
}

// A "connect_connector" of a tool server connector ("mcp-box", with a setup that stores and a session) held in its
// setup or, after the setup stored, while its session opens.
struct HeldConnect {
    std::shared_ptr<LatchedConnector> connector;
    // Points at one of the connector's own latches, so it is valid only while `connector` is kept
    // alive.
    test::Latch* held;
    std::future<test::RecordedReply> reply;
};

// Closes either the open latch (session) or the connect latch (setup), starts the connect on its
// own thread, then waits for one arrival. On return the connect is known to be parked at that
// latch. With connect_answer true the setup succeeds and stores, so a connect parked at the
// session has already stored credentials.
HeldConnect hold_connect(CommandsFixture& f, bool hold_session, std::optional<std::string> attempt)
{
    auto connector = f.add("mcp-box", { .with_session = true, .connect_answer = true });
    test::Latch& held = hold_session ? connector->open_latch : connector->connect_latch;
    held.close();
    auto reply = f.call_later("connect_connector", connect_args("mcp-box", std::move(attempt)));
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_TRUE(held.wait_arrivals(1));
    return { std::move(connector), &held, std::move(reply) };
}

TEST(ConnectorCommands, ASecondChangeOfAConnectorFailsWhileTheFirstRuns)
{
    CommandsFixture f;
    auto connector = f.add("korvan_mail");
    connector->connect_latch.close();
    auto first = f.call_later("connect_connector", connect_args("korvan_mail"));
    // Waiting for the arrival makes sure the first connect holds the guard before the second is
    // sent; without it the two calls would race.
    ASSERT_TRUE(connector->connect_latch.wait_arrivals(1));

    // Sent from the test thread while the first connect is parked. It must be refused at once with
    // the busy text.
    auto reply = f.call("connect_connector", connect_args("korvan_mail"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, kBusy);
    connector->connect_latch.open();
    reply = first.get();
    EXPECT_TRUE(reply.ok) << reply.payload;
    EXPECT_EQ(reply.payload, "null");
    // A single connect proves the refused call never reached the connector.
    EXPECT_EQ(connector->connects(), 1);
    // last_background records how the connector was last asked; false here, against true for the
    // warm-up further below.
    EXPECT_EQ(connector->last_background(), std::optional<bool>(false)) << "the user's connect is interactive";
    EXPECT_EQ(f.registry->activity("korvan_mail"), std::optional(ConnectorActivity::succeeded()));
    EXPECT_TRUE(f.registry->has_succeeded_once("korvan_mail"));
}

// A disconnect does not wait for a running connect, which may wait for a browser or a server for minutes: it stops
// the connect (with or without attempt id, held in its setup or in its session), which ends as cancelled and forgets
// what it stored, and then forgets the credentials itself. A connector without credentials to forget refuses as
// before and leaves the connect running.
TEST(ConnectorCommands, ADisconnectStopsARunningConnect)
{
    struct Case {
        const char* name;
        std::optional<std::string> attempt;
        bool hold_session;
        // The setup-held case expects 1 (only the disconnect's own forget, since nothing was
        // stored yet). The session-held case expects 2 (the cancelled connect forgets what its
        // setup stored, then the disconnect forgets).
        int forgets; // the connect's own forget of what it stored, then the disconnect's
    };
    const Case cases[] = {
        { .name = "a connect without attempt id, in its setup",
            .attempt = std::nullopt,
            .hold_session = false,
            .forgets = 1 },
        { .name = "a connect with attempt id, in its session", .attempt = "a-1", .hold_session = true, .forgets = 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandsFixture f;
        auto [connector, held, connect] = hold_connect(f, c.hold_session, c.attempt);

        // Sent while the connect is parked at its latch. It must reply without waiting for that
        // connect.
        auto disconnected = f.call("disconnect_connector", connect_args("mcp-box"));
        EXPECT_TRUE(disconnected.ok) << disconnected.payload;
        auto reply = connect.get();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.payload, "authentication cancelled");
        EXPECT_EQ(connector->forgets(), c.forgets);
        // After a disconnect the activity is gone entirely (nullopt), unlike a cancel, which
        // leaves an empty ConnectorActivity.
        EXPECT_EQ(f.registry->activity("mcp-box"), std::nullopt) << "the disconnect dropped the activity";
        // Reopens the latch so the following connect is not parked; the connector itself stays
        // registered.
        held->open();
        // A fresh connect that succeeds shows the cancelled connect released the operation guard.
        EXPECT_TRUE(f.call("connect_connector", connect_args("mcp-box")).ok) << "the guard was given back";
    }

    CommandsFixture f;
    // With no setup there are no credentials to forget, so the disconnect below is refused with
    // the busy text instead of stopping the connect.
    auto connector = f.add("mcp-plain", { .with_setup = false, .with_session = true });
    connector->open_latch.close();
    auto connect = f.call_later("connect_connector", connect_args("mcp-plain"));
    ASSERT_TRUE(connector->open_latch.wait_arrivals(1));
    auto refused = f.call("disconnect_connector", connect_args("mcp-plain"));
    EXPECT_EQ(refused.payload, kBusy);
    connector->open_latch.open();
    // The refused disconnect left the parked connect running, and it completes normally once the
    // latch opens.
    EXPECT_TRUE(connect.get().ok);
}

TEST(ConnectorCommands, ACancelBeforeTheConnectEndsItWithoutCallingTheConnector)
{
    CommandsFixture f;
    auto connector = f.add("luminance");
    // The cancel arrives before any connect with that attempt id exists, yet it still succeeds
    // with a null payload.
    auto cancel = f.call("cancel_connector_connection", connect_args("luminance", "attempt-1"));
    EXPECT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.payload, "null");

    auto reply = f.call("connect_connector", connect_args("luminance", "attempt-1"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, "authentication cancelled");
    // Zero connects: the pending cancel ended the attempt before the connector was called.
    EXPECT_EQ(connector->connects(), 0);
    // A cancelled attempt leaves an empty ConnectorActivity, not a failure record and not nullopt.
    EXPECT_EQ(f.registry->activity("luminance"), std::optional(ConnectorActivity {}));

    // The mark went with that attempt: the next one with the same id runs.
    auto again = f.call("connect_connector", connect_args("luminance", "attempt-1"));
    EXPECT_TRUE(again.ok) << again.payload;
    // One connect now: the earlier cancel mark was used up by the cancelled attempt and did not
    // stop this one.
    EXPECT_EQ(connector->connects(), 1);
}

TEST(ConnectorCommands, ACancelDuringTheConnectForgetsWhatThatAttemptStored)
{
    struct Case {
        const char* name;
        bool hold_session; // held while the session opens (after the setup stored), else during the setup
        int forgets;
    };
    const Case cases[] = {
        { .name = "while the setup checks", .hold_session = false, .forgets = 0 },
        { .name = "while the session opens, after the setup stored credentials", .hold_session = true, .forgets = 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandsFixture f;
        // Both cases use attempt "a-7", so the cancel below targets the running connect by its
        // attempt id.
        auto [connector, held, connect] = hold_connect(f, c.hold_session, "a-7");

        EXPECT_TRUE(f.call("cancel_connector_connection", connect_args("mcp-box", "a-7")).ok);
        auto reply = connect.get();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.payload, "authentication cancelled");
        // Zero forgets while the setup is still checking, since nothing was stored yet. One once
        // the setup has stored credentials and the session is opening.
        EXPECT_EQ(connector->forgets(), c.forgets);
        EXPECT_EQ(f.registry->activity("mcp-box"), std::optional(ConnectorActivity {}));
        // A cancelled attempt never counts as the connector's first success.
        EXPECT_FALSE(f.registry->has_succeeded_once("mcp-box"));
        // The guard was given back.
        held->open();
        EXPECT_TRUE(f.call("connect_connector", connect_args("mcp-box")).ok);
    }
}

TEST(ConnectorCommands, AFailedConnectRecordsTheFailureAndForgetsWhatItStored)
{
    CommandsFixture f;
    auto connector = f.add("mcp-box",
        { .with_session = true,
            .connect_answer = true,
            .open_answer = tl::unexpected(tools::ToolError::unreachable("box")) });
    auto reply = f.call("connect_connector", connect_args("mcp-box"));
    EXPECT_FALSE(reply.ok);
    // The reply carries the error's own text.
    EXPECT_EQ(reply.payload, "could not reach box");
    // One forget: what the setup stored is dropped because the session failed.
    EXPECT_EQ(connector->forgets(), 1);
    auto activity = f.registry->activity("mcp-box");
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->kind, ConnectorActivity::Kind::Failed);
    // The failure is kept as the connector's activity, with the same message the caller got.
    EXPECT_EQ(activity->message, "could not reach box");
}

TEST(ConnectorCommands, ABackgroundConnectOfAConnectorNeverSetUpStaysUntried)
{
    CommandsFixture f;
    auto connector = f.add("luminance", { .connect_answer = tl::unexpected(ConnectorAuthError::requires_setup()) });
    // A background warm-up of a connector whose setup answers requires_setup. The connector is
    // asked (connects() becomes 1), but no activity is recorded.
    core::block_on(tools::warm_up_connector(f.live->app(), "luminance"));
    EXPECT_EQ(connector->connects(), 1);
    EXPECT_EQ(connector->last_background(), std::optional<bool>(true));
    EXPECT_EQ(f.registry->activity("luminance"), std::nullopt);

    // The same error from an interactive connect is recorded as a failure, with the text also
    // being the reply.
    auto reply = f.call("connect_connector", connect_args("luminance"));
    EXPECT_EQ(reply.payload, "credentials not configured");
    EXPECT_EQ(
        f.registry->activity("luminance"), std::optional(ConnectorActivity::failed("credentials not configured")));
}

TEST(ConnectorCommands, TelemetryFollowsOnlyAChangedFirstSuccessOfACatalogueConnector)
{
    CommandsFixture f;
    // Both connectors are added the same way; the telemetry expected below holds events of kind
    // "catalog" only.
    f.add("luminance");
    f.add("mcp-box");
    EXPECT_TRUE(f.call("connect_connector", connect_args("luminance")).ok);
    EXPECT_TRUE(f.call("connect_connector", connect_args("luminance")).ok);
    EXPECT_TRUE(f.call("connect_connector", connect_args("mcp-box")).ok);
    EXPECT_TRUE(f.call("disconnect_connector", connect_args("luminance")).ok);
    EXPECT_TRUE(f.call("disconnect_connector", connect_args("mcp-box")).ok);

    // Five successful calls yield exactly two telemetry events, one "added" and one "removed",
    // both of kind "catalog". Repeated connects and the other connector add nothing.
    const std::vector<Json> expected {
        Json { { "action", "added" }, { "kind", "catalog" } },
        Json { { "action", "removed" }, { "kind", "catalog" } },
    };
    EXPECT_EQ(f.events_named("telemetry:connector"), expected);
    // The disconnect also cleared the first-success mark that the earlier connects had set.
    EXPECT_FALSE(f.registry->has_succeeded_once("luminance"));
    EXPECT_EQ(f.registry->activity("luminance"), std::nullopt) << "a disconnect drops the activity";
}

TEST(ConnectorCommands, WhatCannotBeConnectedOrForgotten)
{
    CommandsFixture f;
    // A connector with a session but no setup: it can be connected, but has no credentials to
    // forget.
    auto session_only = f.add("mcp-open", { .with_setup = false, .with_session = true });
    // A connector with neither setup nor session, so there is nothing a connect could do.
    f.add("plain", { .with_setup = false });
    struct Case {
        const char* command;
        const char* id;
        const char* reply;
    };
    const Case cases[] = {
        { "connect_connector", "nobody", "unknown connector: nobody" },
        { "connect_connector", "plain", "plain has no credentials to obtain and no session to open" },
        { "disconnect_connector", "nobody", "unknown connector: nobody" },
        { "disconnect_connector", "mcp-open", "mcp-open has no credentials to forget" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.id);
        auto reply = f.call(c.command, connect_args(c.id));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.payload, c.reply);
    }
    // The refused disconnect of "mcp-open" did not close its session either.
    EXPECT_EQ(session_only->closes(), 0) << "a refused disconnect leaves the session open";
}

TEST(ConnectorCommands, StateCommandsChangeMemoryThenNeedAnAccountToWrite)
{
    CommandsFixture f;
    f.add("luminance");
    // A local caller from the settings overlay inside the main window: the only caller that
    // always_allow_tool accepts.
    const auto overlay = test::local_caller("settings-overlay", "zelvo-window");
    struct Case {
        const char* command;
        Json args;
        // Only the always_allow_tool row overrides this default, with the overlay caller.
        shell::CallerIdentity caller = test::local_caller();
    };
    const Case cases[] = {
        { "set_connector_enabled", { { "connectorId", "luminance" }, { "enabled", false } } },
        { "set_tool_policy", { { "connectorId", "luminance" }, { "toolName", "search" }, { "policy", "disable" } } },
        { "always_allow_tool", { { "connectorId", "luminance" }, { "toolName", "open" } }, overlay },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Without a signed-in account each state command fails, yet the loop below and the
        // snapshot after it show the in-memory change was still made.
        auto reply = f.call(c.command, c.args, c.caller);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.payload, "no account is signed in");
    }
    // The snapshot holds all three changes made while signed out, even though each reply was an
    // error.
    auto state = f.registry->snapshot_state();
    EXPECT_TRUE(state.disabled_connectors.contains("luminance"));
    EXPECT_EQ(state.tool_policies["luminance"]["search"], tools::ToolPolicy::Disable);
    EXPECT_EQ(state.always_allowed["luminance"]["open"], "");
    // The config folder was never created, so none of the failed commands wrote anything to disk.
    EXPECT_FALSE(std::filesystem::exists(f.home.path() / "config")) << "nothing was written";

    // From the default main-webview caller, always_allow_tool is refused by its caller rule
    // instead.
    auto refused = f.call("always_allow_tool", { { "connectorId", "luminance" }, { "toolName", "x" } });
    EXPECT_EQ(refused.payload, "tools can only be always allowed from Settings");

    // Signs in acct-9 directly on the cell the application manages, without going through a
    // command.
    ASSERT_TRUE(account::switch_active_account(*f.active, account::validate_account_id("acct-9").value()));
    auto reply = f.call("set_connector_enabled", { { "connectorId", "luminance" }, { "enabled", true } });
    EXPECT_TRUE(reply.ok) << reply.payload;
    auto written = tools::load_connector_state(account::validate_account_id("acct-9").value());
    // The file written for acct-9 holds this call's change (enabled again) and also the
    // always-allowed entry made earlier while no account was signed in.
    EXPECT_FALSE(written.disabled_connectors.contains("luminance"));
    EXPECT_EQ(written.always_allowed["luminance"]["open"], "");
}

} // namespace
} // namespace zelvo::app
