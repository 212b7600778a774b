// Scheduled tasks through zelvo-headless's own start-up: the hosted app's main web view connects, hands over its
// schedules, starts a run, reports it, and the run's tool calls pass the coordinator; who may call; and what a
// change of account ends.

#include "core/json.h"
#include "support/program/headless_program.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zelvo {
namespace {

using core::Json;
using test::Home;
using test::kTestAccount;
using test::Program;

constexpr const char* kHostedApp = "https://zelvo.korvan.com/chat";

// Whether the process `pid` has the shared library `name` ("libdate-tz") mapped.
bool maps_library(pid_t pid, const std::string& name)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/" + name + ".so") != std::string::npos;
}

// A call from the hosted app's top frame in the main web view.
Json app_call(const std::string& cmd, Json args)
{
    return Json { { "cmd", cmd }, { "url", kHostedApp }, { "args", std::move(args) } };
}

Json echo_call(const std::string& tool, const std::string& connection, const std::string& run)
{
    return app_call("invoke_tool",
        { { "connectorId", "echo" }, { "toolName", tool }, { "input", { { "message", "hi" } } },
            { "scheduleContext", { { "connectionId", connection }, { "runId", run } } } });
}

Json context_args(const std::string& run, Json connectors, bool auto_approve, const std::string& user = "acct-a")
{
    return { { "runId", run }, { "connectorIds", std::move(connectors) }, { "autoApprove", auto_approve },
        { "userId", user } };
}

std::string error_of(const Json& reply)
{
    return reply.value("error", std::string("(no error: ") + reply.dump() + ")");
}

// Signed in as `account` and listening to the work notice. In test mode (where the echo connector is) the program
// acts as its fixed test account from the start and keeps it; otherwise the page reports `account`.
struct SignedIn {
    explicit SignedIn(const Home& home, bool test_mode = false, std::string account = "acct-a")
        : program(home, test_mode)
        , account(std::move(account))
    {
        program.start_up();
        EXPECT_TRUE(
            program.call(app_call("core.event.listen", { { "event", "schedules:work_available" } })).contains("ok"));
        if (!test_mode) {
            EXPECT_TRUE(program.call(app_call("set_active_account", { { "userId", this->account } })).contains("ok"));
        }
    }

    std::string connect()
    {
        auto reply = program.call(app_call("schedule_connect", { { "accountId", account }, { "protocolVersion", 1 } }));
        EXPECT_TRUE(reply.contains("ok")) << reply.dump();
        EXPECT_EQ(reply["ok"].value("protocolVersion", 0), 1);
        return reply["ok"].value("connectionId", "");
    }

    std::string run_now(const std::string& connection)
    {
        auto reply
            = program.call(app_call("schedule_run_now", { { "connectionId", connection }, { "scheduleId", "s" } }));
        EXPECT_TRUE(reply.contains("ok")) << reply.dump();
        return reply["ok"].value("runId", "");
    }

    Json replace(const std::string& connection, Json schedules)
    {
        return program.call(
            app_call("schedule_replace", { { "connectionId", connection }, { "schedules", std::move(schedules) } }));
    }

    Json report(const std::string& connection, const std::string& run, const std::string& status)
    {
        return program.call(app_call(
            "schedule_report_status", { { "connectionId", connection }, { "runId", run }, { "status", status } }));
    }

    Program program;
    std::string account;
};

const Json kDaily = { { "id", "s" }, { "timing_revision", 1 }, { "enabled", true },
    { "timing", { { "kind", "daily" }, { "time", "09:00" }, { "timezone", "UTC" } } },
    { "missed_run_policy", "catch_up" } };

TEST(Schedules, TheHostedAppDrivesARunAndItsToolCalls)
{
    Home home;
    SignedIn app(home, /*test_mode=*/true, kTestAccount);
    auto c = app.connect();
    ASSERT_EQ(c.size(), 36u);
    // The time-zone library comes with the first schedule that needs a zone, not with the start.
    EXPECT_FALSE(maps_library(app.program.child.pid(), "libdate-tz"));
    auto replaced = app.replace(c, Json::array({ kDaily }));
    EXPECT_EQ(replaced, (Json { { "id", replaced["id"] }, { "ok", nullptr } }));
    EXPECT_TRUE(maps_library(app.program.child.pid(), "libdate-tz"));
    EXPECT_EQ(app.program.call(app_call("schedule_pending", { { "connectionId", c } }))["ok"], Json::array());

    // A manual run: its record, and the notice to the main web view.
    auto made = app.program.call(app_call("schedule_run_now", { { "connectionId", c }, { "scheduleId", "s" } }));
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    auto record = made["ok"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "runId", "scheduleId", "timingRevision", "scheduledFor", "manual", "late", "status", "updatedAt" }));
    EXPECT_EQ(record["scheduleId"], "s");
    EXPECT_EQ(record["timingRevision"], 1);
    EXPECT_EQ(record["manual"], true);
    EXPECT_EQ(record["status"], "pending");
    EXPECT_EQ(record["scheduledFor"].get<std::string>().back(), 'Z');
    auto notice = app.program.next_event("schedules:work_available");
    EXPECT_EQ(notice["payload"], (Json { { "connectionId", c } }));
    EXPECT_EQ(notice["webview"], "zelvo-window");
    std::string run = record["runId"];
    EXPECT_EQ(app.program.call(app_call("schedule_pending", { { "connectionId", c } }))["ok"], Json::array({ record }));

    // Not accepted yet: neither permissions nor tool calls.
    EXPECT_EQ(error_of(app.program.call(
                  app_call("register_schedule_execution_context", context_args(run, { "echo" }, true, kTestAccount)))),
        "schedule run is not accepted or running");
    EXPECT_EQ(error_of(app.program.call(echo_call("auto", c, run))), "schedule run is not accepted or running");

    // Accepted and registered: the echo call runs, an "ask" tool without a prompt (approved in advance).
    EXPECT_TRUE(app.report(c, run, "accepted").contains("ok"));
    auto registered = app.program.call(
        app_call("register_schedule_execution_context", context_args(run, { "echo" }, true, kTestAccount)));
    EXPECT_EQ(registered["ok"], (Json { { "connectionId", c }, { "runId", run } })) << registered.dump();
    EXPECT_EQ(app.program.call(echo_call("ask", c, run))["ok"], (Json { { "echo", { { "message", "hi" } } } }));
    auto unsettled = app.program.call(app_call("schedule_unsettled", { { "connectionId", c } }))["ok"];
    ASSERT_EQ(unsettled.size(), 1u);
    EXPECT_EQ(unsettled[0]["status"], "accepted");

    // A run whose connectors do not include echo, registered without a userId (a page whose account bridge could
    // not tell the identity): it counts for the active account.
    auto other = app.run_now(c);
    EXPECT_TRUE(app.report(c, other, "accepted").contains("ok"));
    Json without_user = context_args(other, { "filesystem" }, true);
    without_user.erase("userId");
    auto registered_other = app.program.call(app_call("register_schedule_execution_context", without_user));
    EXPECT_EQ(registered_other["ok"], (Json { { "connectionId", c }, { "runId", other } })) << registered_other.dump();
    EXPECT_EQ(
        error_of(app.program.call(echo_call("auto", c, other))), "connector is not attached to this scheduled task");

    // Settled: the permission ends with the run.
    EXPECT_TRUE(app.report(c, run, "succeeded").contains("ok"));
    EXPECT_EQ(error_of(app.program.call(echo_call("auto", c, run))), "schedule run is not accepted or running");

    app.program.child.close_input();
    EXPECT_EQ(app.program.child.wait(), 0) << app.program.child.stderr_text();
}

TEST(Schedules, AChangeOfAccountEndsTheConnectionAndEveryPermission)
{
    Home home;
    SignedIn app(home);
    auto c = app.connect();
    ASSERT_TRUE(app.replace(c, Json::array({ kDaily })).contains("ok"));
    auto run = app.run_now(c);
    EXPECT_TRUE(app.report(c, run, "accepted").contains("ok"));
    EXPECT_TRUE(app.report(c, run, "running").contains("ok"));
    ASSERT_TRUE(app.program.call(app_call("register_schedule_execution_context", context_args(run, { "echo" }, true)))
                    .contains("ok"));
    // Admitted by the coordinator; outside test mode there is no echo connector to run it.
    EXPECT_EQ(error_of(app.program.call(echo_call("auto", c, run))), "unknown connector: echo");

    EXPECT_TRUE(app.program.call(app_call("set_active_account", { { "userId", "acct-b" } })).contains("ok"));
    EXPECT_EQ(error_of(app.program.call(echo_call("auto", c, run))), "schedule connection expired; reconnect");
    EXPECT_EQ(error_of(app.program.call(app_call("schedule_pending", { { "connectionId", c } }))),
        "schedule connection expired; reconnect");
    // Account a's runs are not b's: a fresh connection of b sees none, and a's run cannot be registered.
    auto b = app.program.call(app_call("schedule_connect", { { "accountId", "acct-b" }, { "protocolVersion", 1 } }));
    ASSERT_TRUE(b.contains("ok")) << b.dump();
    EXPECT_EQ(app.program.call(app_call("schedule_unsettled", { { "connectionId", b["ok"]["connectionId"] } }))["ok"],
        Json::array());
    EXPECT_EQ(error_of(app.program.call(
                  app_call("register_schedule_execution_context", context_args(run, { "echo" }, true, "acct-b")))),
        "schedule run is not accepted or running");

    app.program.child.close_input();
    EXPECT_EQ(app.program.child.wait(), 0) << app.program.child.stderr_text();
}

// A replace without a list is refused before anything is sent to the coordinator: the schedules and their waiting
// runs stay. Only an empty list removes every schedule and skips the runs that wait.
TEST(Schedules, AReplaceWithoutAListKeepsEverySchedule)
{
    Home home;
    SignedIn app(home);
    auto c = app.connect();
    ASSERT_TRUE(app.replace(c, Json::array({ kDaily })).contains("ok"));
    const std::string run = app.run_now(c);
    struct Case {
        const char* name;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        { .name = "schedules missing",
            .args = { { "connectionId", c } },
            .error = "command schedule_replace: missing required argument schedules" },
        { .name = "schedules null",
            .args = { { "connectionId", c }, { "schedules", nullptr } },
            .error = "command schedule_replace: invalid argument schedules: expected an array, got null" },
        { .name = "schedules an object",
            .args = { { "connectionId", c }, { "schedules", kDaily } },
            .error = "command schedule_replace: invalid argument schedules: expected an array, got object" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(error_of(app.program.call(app_call("schedule_replace", row.args))), row.error);
        auto pending = app.program.call(app_call("schedule_pending", { { "connectionId", c } }))["ok"];
        ASSERT_EQ(pending.size(), 1u) << pending.dump();
        EXPECT_EQ(pending[0]["runId"], run);
        EXPECT_EQ(pending[0]["status"], "pending");
    }

    // The schedule is still there: another run of it can be started. An empty list removes it and skips both runs.
    app.run_now(c);
    EXPECT_TRUE(app.replace(c, Json::array()).contains("ok"));
    EXPECT_EQ(app.program.call(app_call("schedule_pending", { { "connectionId", c } }))["ok"], Json::array());
    EXPECT_NE(error_of(app.program.call(app_call("schedule_run_now", { { "connectionId", c }, { "scheduleId", "s" } })))
                  .find("schedule is missing"),
        std::string::npos);

    app.program.child.close_input();
    EXPECT_EQ(app.program.child.wait(), 0) << app.program.child.stderr_text();
}

TEST(Schedules, WhoMayCallAndWhatIsRefused)
{
    Home home;
    SignedIn app(home);
    const Json commands[] = {
        { { "cmd", "schedule_connect" }, { "args", { { "accountId", "acct-a" }, { "protocolVersion", 1 } } } },
        { { "cmd", "schedule_replace" }, { "args", { { "connectionId", "c" }, { "schedules", Json::array() } } } },
        { { "cmd", "schedule_run_now" }, { "args", { { "connectionId", "c" }, { "scheduleId", "s" } } } },
        { { "cmd", "schedule_pending" }, { "args", { { "connectionId", "c" } } } },
        { { "cmd", "schedule_unsettled" }, { "args", { { "connectionId", "c" } } } },
        { { "cmd", "schedule_report_status" },
            { "args", { { "connectionId", "c" }, { "runId", "r" }, { "status", "accepted" } } } },
    };
    for (const auto& command : commands) {
        std::string name = command["cmd"];
        SCOPED_TRACE(name);
        Json overlay = command;
        overlay["webview"] = "settings-overlay";
        overlay["window"] = "zelvo-window";
        overlay["url"] = "zelvo://localhost/settings.html";
        EXPECT_EQ(error_of(app.program.call(overlay)), "schedule commands require the main webview");
        Json frame = command;
        frame["url"] = kHostedApp;
        frame["main_frame"] = false;
        EXPECT_EQ(
            error_of(app.program.call(frame)), "command " + name + " is only available to the top frame of a page");
    }

    struct Case {
        const char* name;
        Json message;
        std::string error;
    };
    const Case cases[] = {
        { .name = "an account id too long",
            .message
            = app_call("schedule_connect", { { "accountId", std::string(129, 'a') }, { "protocolVersion", 1 } }),
            .error = "account id has an unexpected length: 129" },
        { .name = "another account",
            .message = app_call("schedule_connect", { { "accountId", "acct-b" }, { "protocolVersion", 1 } }),
            .error = "schedule account does not match the active account" },
        { .name = "another protocol",
            .message = app_call("schedule_connect", { { "accountId", "acct-a" }, { "protocolVersion", 2 } }),
            .error = "unsupported schedule bridge protocol" },
        { .name = "a protocol version out of range",
            .message = app_call("schedule_connect", { { "accountId", "acct-a" }, { "protocolVersion", -1 } }),
            .error = "" },
        { .name = "a status outside the seven",
            .message
            = app_call("schedule_report_status", { { "connectionId", "c" }, { "runId", "r" }, { "status", "done" } }),
            .error = "" },
        { .name = "no connection yet",
            .message = app_call("schedule_pending", { { "connectionId", "c" } }),
            .error = "schedule connection expired; reconnect" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto text = error_of(app.program.call(row.message));
        if (row.error.empty()) // the bridge's argument error, before the body runs
            EXPECT_EQ(text.rfind("command " + row.message["cmd"].get<std::string>() + ": invalid argument ", 0), 0u)
                << text;
        else
            EXPECT_EQ(text, row.error);
    }

    app.program.child.close_input();
    EXPECT_EQ(app.program.child.wait(), 0) << app.program.child.stderr_text();
}

} // namespace
} // namespace zelvo
