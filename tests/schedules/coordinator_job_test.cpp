// One coordinator job at a time, called directly on a store in a temporary folder: every refusal of the requests,
// the connection and the execution contexts of scheduled runs, the permits, and the next deadline.

#include "account/active_account.h"
#include "core/clock.h"
#include "core/files.h"
#include "schedules/coordinator_job.h"
#include "schedules/rules.h"
#include "support/temp_dir.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelvo::schedules {
namespace {

using namespace std::chrono_literals;
using test::daily;

// Used only with ids the tests know to be valid, so the value is taken without checking.
account::AccountId id(std::string_view text)
{
    return account::validate_account_id(text).value();
}

// The coordinator's state and the world around it: stores under <temp>/<account>/schedules.json, an active-account
// cell and a fake clock (2025-01-01T00:00:00Z at the start).
struct Desk {
    // The loader reads each account's store from its own folder under the temporary directory, so
    // switching accounts loads a different file.
    Desk()
    {
        // A load failure becomes the job's error through `to_error`. A missing file is left to
        // `load_schedule_store` to handle.
        state.loader = [this](const account::AccountId& account) -> Result<ScheduleStore> {
            auto store = load_schedule_store(store_path(account.str()));
            if (!store)
                return fail(store.error().to_error());
            return std::move(*store);
        };
    }

    std::filesystem::path store_path(std::string_view account) const { return dir / account / "schedules.json"; }

    // Writes an account's store file as it is given (its folder made first).
    void write_store(std::string_view account, std::string_view text) const
    {
        // The account's folder is made first, so the atomic write has a parent to write into.
        std::filesystem::create_directories(store_path(account).parent_path());
        ASSERT_TRUE(core::write_file_atomically(store_path(account), text));
    }

    // Passing nothing signs out, which clears the active account.
    void sign_in(std::optional<std::string_view> account)
    {
        std::optional<account::AccountId> value;
        if (account)
            value = id(*account);
        account::switch_active_account(active, value);
    }

    // Runs one job and keeps its state; the snapshot is the active account unless given.
    CoordinatorJobOutcome run(std::optional<CoordinatorRequest> request,
        std::optional<std::optional<account::AccountId>> snapshot = std::nullopt)
    {
        // The state is moved into the job and moved back from the outcome after it runs. Every
        // call therefore sees the result of the one before. The previous deadline goes in so a
        // failed request can hand it back unchanged.
        CoordinatorJob job { .state = std::move(state),
            .message = std::nullopt,
            .recheck_interval = kCoordinatorTick,
            .deadline = deadline,
            .account = active.subscribe(),
            .clock = &clock };
        // No request means a periodic check. The outer optional of `snapshot` picks between the
        // active account and a given value, and a given empty inner value means a request sent
        // with no account.
        if (request)
            job.message = JobRequest { snapshot ? *snapshot : account::active_account_id(active), std::move(*request) };
        auto outcome = run_coordinator_job(std::move(job));
        // Without this the next run would start from a moved-from state.
        state = std::move(outcome.state);
        return outcome;
    }

    Result<CoordinatorResponse> ask(CoordinatorRequest request) { return run(std::move(request)).reply; }

    // Connects with protocol version 1 and returns the new connection's id for later requests.
    std::string connect(std::string_view account = "acct-a")
    {
        auto reply = ask(Connect { .account_id = id(account), .protocol_version = 1 });
        EXPECT_TRUE(reply) << reply.error().text();
        return std::get<Connected>(reply.value()).connection_id;
    }

    // A new manual run of `schedule` at the clock's time, reported as `status` (pending: not reported).
    std::string run_of(const std::string& connection, std::string_view schedule, RunStatus status)
    {
        // Each report walks the run forward one step. Running is reached as Accepted then Running,
        // Accepted is one report, and Pending sends none.
        auto made = ask(RunNow { .connection_id = connection, .schedule_id = std::string(schedule) });
        EXPECT_TRUE(made) << made.error().text();
        auto run_id = std::get<Run>(made.value()).run.run_id;
        // A run is accepted before it runs.
        std::vector<RunStatus> steps;
        if (status == RunStatus::Running)
            steps.push_back(RunStatus::Accepted);
        if (status != RunStatus::Pending)
            steps.push_back(status);
        for (auto step : steps) {
            auto reported = ask(ReportStatus { .connection_id = connection, .run_id = run_id, .status = step });
            EXPECT_TRUE(reported) << reported.error().text();
        }
        // Moving the clock keeps two manual runs of the same schedule from landing on the same
        // occurrence time.
        clock.advance(1s); // the next manual run is another occurrence
        return run_id;
    }

    zelvo::test::TempDir dir;
    core::FakeClock clock;
    account::ActiveAccount active;
    CoordinatorState state;
    // The first job's previous deadline is the clock's start.
    std::chrono::steady_clock::time_point deadline = clock.monotonic_now();
};

ScheduleExecutionContext execution(std::string run_id, std::vector<std::string> connectors,
    std::vector<std::string> read_only = {}, bool auto_approve = false)
{
    return ScheduleExecutionContext { .run_id = std::move(run_id),
        .attached_connector_ids = std::move(connectors),
        .read_only_connector_ids = std::move(read_only),
        .auto_approve = auto_approve };
}

// A success prints as "(no error)", so an unexpected success shows up readably in the failure
// message.
std::string error_of(const Result<CoordinatorResponse>& reply)
{
    return reply ? std::string("(no error)") : reply.error().text();
}

// One run each in Accepted, Running and Pending. Only the accepted one gets a context, with
// "files" attached and read-only.
TEST(CoordinatorJob, EveryRefusalOfTheRequests)
{
    Desk desk;
    desk.sign_in("acct-a");
    auto c = desk.connect();
    ASSERT_TRUE(desk.ask(Replace { .connection_id = c, .schedules = { daily("s", "09:00", "UTC") } }));
    auto registered = desk.run_of(c, "s", RunStatus::Accepted);
    auto unregistered = desk.run_of(c, "s", RunStatus::Running);
    auto pending = desk.run_of(c, "s", RunStatus::Pending);
    ASSERT_TRUE(desk.ask(RegisterExecutionContext { execution(registered, { "echo", "files" }, { "files" }) }));

    const std::string stale = "00000000-0000-4000-8000-000000000000";
    struct Case {
        const char* name;
        CoordinatorRequest request;
        std::string error;
        // Defaults to the signed-in account, so only the first two rows send a snapshot that
        // differs.
        std::optional<std::string_view> snapshot = "acct-a";
    };
    const Case cases[] = {
        { .name = "sent under another account",
            .request = Pending { c },
            .error = "schedule context changed; reconnect",
            .snapshot = "acct-b" },
        { .name = "sent with no account",
            .request = Pending { c },
            .error = "schedule context changed; reconnect",
            .snapshot = std::nullopt },
        { .name = "another protocol",
            .request = Connect { id("acct-a"), 2 },
            .error = "unsupported schedule bridge protocol" },
        { .name = "another account",
            .request = Connect { id("acct-b"), 1 },
            .error = "schedule account does not match the active account" },
        { .name = "authorize, stale connection",
            .request = AuthorizeToolCall { { stale, registered }, "echo" },
            .error = "schedule connection expired; reconnect" },
        { .name = "replace, stale connection",
            .request = Replace { stale, {} },
            .error = "schedule connection expired; reconnect" },
        { .name = "run now, stale connection",
            .request = RunNow { stale, "s" },
            .error = "schedule connection expired; reconnect" },
        { .name = "pending, stale connection",
            .request = Pending { stale },
            .error = "schedule connection expired; reconnect" },
        { .name = "unsettled, stale connection",
            .request = Unsettled { stale },
            .error = "schedule connection expired; reconnect" },
        { .name = "report, stale connection",
            .request = ReportStatus { stale, registered, RunStatus::Succeeded },
            .error = "schedule connection expired; reconnect" },
        { .name = "read-only connector not attached",
            .request = RegisterExecutionContext { execution(unregistered, { "b" }, { "a" }) },
            .error = "read-only connectors must be attached to this scheduled task" },
        { .name = "register a pending run",
            .request = RegisterExecutionContext { execution(pending, { "echo" }) },
            .error = "schedule run is not accepted or running" },
        { .name = "register an unknown run",
            .request = RegisterExecutionContext { execution("nope", { "echo" }) },
            .error = "schedule run is not accepted or running" },
        { .name = "register a different context",
            .request = RegisterExecutionContext { execution(registered, { "echo", "files" }, { "files" }, true) },
            .error = "schedule execution permissions already registered" },
        { .name = "authorize a pending run",
            .request = AuthorizeToolCall { { c, pending }, "echo" },
            .error = "schedule run is not accepted or running" },
        { .name = "authorize without a context",
            .request = AuthorizeToolCall { { c, unregistered }, "echo" },
            .error = "schedule execution permissions are not registered" },
        { .name = "authorize a connector not attached",
            .request = AuthorizeToolCall { { c, registered }, "mail" },
            .error = "connector is not attached to this scheduled task" },
        { .name = "run a missing schedule now",
            .request = RunNow { c, "missing" },
            .error = "invalid schedule storage: schedule is missing or disabled" },
        { .name = "report an unknown run",
            .request = ReportStatus { c, "nope", RunStatus::Accepted },
            .error = "unknown run: nope" },
        { .name = "report an invalid transition",
            .request = ReportStatus { c, registered, RunStatus::Pending },
            .error = "invalid run transition from Accepted to Pending" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::optional<account::AccountId> snapshot;
        if (row.snapshot)
            snapshot = id(*row.snapshot);
        // Every row is sent with its snapshot, and none may notify a connection.
        auto outcome = desk.run(row.request, snapshot);
        EXPECT_EQ(error_of(outcome.reply), row.error);
        EXPECT_FALSE(outcome.notify);
    }
    // None of them changed the connection, nor the registered context.
    EXPECT_EQ(desk.state.connection_id, c);
    auto permit = desk.ask(AuthorizeToolCall { { c, registered }, "files" });
    ASSERT_TRUE(permit) << permit.error().text();
    EXPECT_EQ(std::get<Permitted>(*permit).permit,
        (ScheduledCallPermit {
            .attached_connector_ids = { "echo", "files" }, .auto_approve = false, .read_only_access = true }));
}

// Without a signed-in account every request kind is refused with the same text, before its own
// checks run.
TEST(CoordinatorJob, WithoutAnAccountOrConnection)
{
    Desk desk;
    const CoordinatorRequest requests[] = { AuthorizeToolCall { { "c", "r" }, "echo" }, Connect { id("acct-a"), 1 },
        Replace { "c", {} }, RunNow { "c", "s" }, Pending { "c" }, Unsettled { "c" },
        ReportStatus { "c", "r", RunStatus::Accepted }, RegisterExecutionContext { execution("r", { "echo" }) } };
    for (const auto& request : requests) {
        // The variant index names which request kind failed.
        SCOPED_TRACE(request.index());
        EXPECT_EQ(error_of(desk.ask(request)), "no account is signed in");
    }
    // A check without an account queues nothing and waits a full interval.
    auto check = desk.run(std::nullopt);
    ASSERT_TRUE(check.reply);
    EXPECT_EQ(std::get<Queued>(*check.reply), Queued { 0 });
    // The check succeeds with nothing queued and sets the next deadline one full interval from
    // now.
    EXPECT_EQ(check.next_deadline, desk.clock.monotonic_now() + kCoordinatorTick);

    // Signed in but not connected: registering has no connection to use.
    desk.sign_in("acct-a");
    EXPECT_EQ(error_of(desk.ask(RegisterExecutionContext { execution("r", { "echo" }) })),
        "schedule connection expired; reconnect");

    // A store that cannot be read: the loader's text, and no connection is made.
    desk.write_store("acct-a", "{ not json");
    auto refused = desk.ask(Connect { id("acct-a"), 1 });
    // `rfind(..., 0) == 0` checks that the error starts with this prefix, leaving the parser's
    // detail free.
    EXPECT_EQ(error_of(refused).rfind("invalid schedule storage JSON: ", 0), 0u) << error_of(refused);
    EXPECT_FALSE(desk.state.connection_id);
}

// A context lives from registration until its run settles, a new connection is made or the account
// changes.
TEST(CoordinatorJob, ExecutionContextsLiveWhileTheirRunIsAcceptedOrRunning)
{
    Desk desk;
    desk.sign_in("acct-a");
    auto c = desk.connect();
    ASSERT_TRUE(desk.ask(Replace { .connection_id = c, .schedules = { daily("s", "09:00", "UTC") } }));
    auto run = desk.run_of(c, "s", RunStatus::Accepted);
    auto context = execution(run, { "echo", "files" }, { "files" }, true);

    // The same context twice is accepted; a reordered list or another flag is not.
    for (int i = 0; i < 2; ++i) {
        auto registered = desk.ask(RegisterExecutionContext { context });
        ASSERT_TRUE(registered) << registered.error().text();
        EXPECT_EQ(std::get<Registered>(*registered).context, (ScheduleToolContext { c, run }));
    }
    // The connector lists compare in order, so the same two ids reordered count as a different
    // context.
    EXPECT_EQ(error_of(desk.ask(RegisterExecutionContext { execution(run, { "files", "echo" }, { "files" }, true) })),
        "schedule execution permissions already registered");
    EXPECT_EQ(error_of(desk.ask(RegisterExecutionContext { execution(run, { "echo", "files" }, { "files" }, false) })),
        "schedule execution permissions already registered");

    // A connector in both lists is read-only; one only attached is not.
    auto echo = desk.ask(AuthorizeToolCall { { c, run }, "echo" });
    ASSERT_TRUE(echo);
    EXPECT_EQ(std::get<Permitted>(*echo).permit,
        (ScheduledCallPermit {
            .attached_connector_ids = { "echo", "files" }, .auto_approve = true, .read_only_access = false }));

    // Running keeps the context; an invalid report keeps it too.
    ASSERT_TRUE(desk.ask(ReportStatus { c, run, RunStatus::Running }));
    EXPECT_FALSE(desk.ask(ReportStatus { c, run, RunStatus::Accepted }));
    EXPECT_TRUE(desk.ask(AuthorizeToolCall { { c, run }, "echo" }));

    // Settled: the context is gone, and the run cannot be registered again.
    ASSERT_TRUE(desk.ask(ReportStatus { c, run, RunStatus::Succeeded }));
    EXPECT_FALSE(desk.state.execution_contexts.contains(run));
    EXPECT_EQ(error_of(desk.ask(AuthorizeToolCall { { c, run }, "echo" })), "schedule run is not accepted or running");
    EXPECT_EQ(error_of(desk.ask(RegisterExecutionContext { context })), "schedule run is not accepted or running");

    // A new connection ends the old one and every context.
    auto other = desk.run_of(c, "s", RunStatus::Accepted);
    ASSERT_TRUE(desk.ask(RegisterExecutionContext { execution(other, { "echo" }) }));
    auto c2 = desk.connect();
    EXPECT_NE(c2, c);
    // A connection id is 36 characters long.
    EXPECT_EQ(c2.size(), 36u);
    EXPECT_TRUE(desk.state.execution_contexts.empty());
    // The old connection id is now refused as expired.
    EXPECT_EQ(error_of(desk.ask(Pending { c })), "schedule connection expired; reconnect");
    EXPECT_EQ(error_of(desk.ask(AuthorizeToolCall { { c2, other }, "echo" })),
        "schedule execution permissions are not registered");

    // A change of account ends the connection and every context, and loads the new account's store.
    ASSERT_TRUE(desk.ask(RegisterExecutionContext { execution(other, { "echo" }) }));
    // The switch is only noticed when the next job runs, here a check with no request.
    desk.sign_in("acct-b");
    auto check = desk.run(std::nullopt);
    ASSERT_TRUE(check.reply);
    EXPECT_FALSE(desk.state.connection_id);
    EXPECT_TRUE(desk.state.execution_contexts.empty());
    // The slot now holds the new account's store, loaded through the Desk's loader.
    EXPECT_EQ(desk.state.slot.account, id("acct-b"));
}

TEST(CoordinatorJob, AContextOfARunNoLongerActiveIsDroppedByTheNextAuthorization)
{
    Desk desk;
    desk.sign_in("acct-a");
    auto c = desk.connect();
    ASSERT_TRUE(desk.ask(Replace { .connection_id = c, .schedules = { daily("s", "09:00", "UTC") } }));
    auto run = desk.run_of(c, "s", RunStatus::Accepted);
    ASSERT_TRUE(desk.ask(RegisterExecutionContext { execution(run, { "echo" }) }));
    // The run leaves accepted without a report through the coordinator (the store is changed directly).
    auto* store = &*desk.state.slot.store;
    ASSERT_TRUE(report_run_status(*store, run, RunStatus::Failed, Instant::from_system(desk.clock.wall_now())));
    // Authorization finds the run no longer active, refuses it and drops the stale context at the
    // same time.
    EXPECT_EQ(error_of(desk.ask(AuthorizeToolCall { { c, run }, "echo" })), "schedule run is not accepted or running");
    EXPECT_FALSE(desk.state.execution_contexts.contains(run));
}

// Collection fails after the replacement is written, and the replacement must still be kept in
// memory and on disk.
TEST(CoordinatorJob, AReplaceWhoseCollectionFailsKeepsTheReplacement)
{
    Desk desk;
    // A stored schedule whose mark lies in year 0: its occurrences cannot be computed.
    Snapshot snapshot;
    // A daily schedule with one catch-up run, stored with a mark in year 0 so computing its
    // occurrences fails.
    auto kept = daily("old", "09:00", "UTC", 1, MissedRunPolicy::RunOnce);
    snapshot.schedules.emplace("old", ScheduleEntry { kept, test::at("0000-06-01T00:00:00Z") });
    desk.write_store("acct-a", snapshot_text(snapshot));
    desk.sign_in("acct-a");
    auto c = desk.connect();

    // The reply carries the collection error even though the new schedules were already applied.
    auto replaced = desk.ask(Replace { .connection_id = c, .schedules = { kept, daily("new", "10:00", "UTC") } });
    EXPECT_EQ(error_of(replaced), "date is outside the supported range");
    EXPECT_TRUE(desk.state.slot.store->schedules().contains("new"));
    // Reading the file again shows the replacement was saved as well as kept in memory.
    auto reloaded = load_schedule_store(desk.store_path("acct-a"));
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->schedules().contains("new"));
}

// The next deadline is the time to the nearest occurrence, capped at 30 s. The same 30 s applies
// when there is no schedule.
TEST(CoordinatorJob, TheNextDeadline)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::optional<Timing> timing; // the one schedule, if any
        std::chrono::nanoseconds wait;
    };
    // The clock reads 2025-01-01T00:00:00Z when the store is made.
    const Case cases[] = {
        { .name = "five seconds away", .timing = OnceTiming { test::at("2025-01-01T00:00:05.250Z") }, .wait = 5250ms },
        { .name = "an hour away: capped", .timing = OnceTiming { test::at("2025-01-01T01:00:00Z") }, .wait = 30s },
        { .name = "years away: capped", .timing = OnceTiming { test::at("9999-01-01T00:00:00Z") }, .wait = 30s },
        { .name = "no schedule", .timing = std::nullopt, .wait = 30s },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Desk desk;
        desk.sign_in("acct-a");
        auto c = desk.connect();
        std::vector<Schedule> schedules;
        // One enabled schedule whose missed runs are caught up.
        if (row.timing)
            schedules.push_back(Schedule { "s", 1, true, *row.timing, MissedRunPolicy::CatchUp });
        auto replaced = desk.run(Replace { c, schedules });
        ASSERT_TRUE(replaced.reply) << replaced.reply.error().text();
        // An occurrence 5.25 s after the clock gives a 5250 ms wait. An hour or years away is cut
        // to 30 s.
        EXPECT_EQ(replaced.next_deadline, desk.clock.monotonic_now() + row.wait);
    }

    // Already past (the mark is behind the occurrence and the clock has moved on): at once.
    Desk desk;
    desk.sign_in("acct-a");
    auto c = desk.connect();
    // A one-time occurrence 5 s after the clock's start.
    ASSERT_TRUE(
        desk.ask(Replace { c, { Schedule { "s", 1, true, OnceTiming { test::at("2025-01-01T00:00:05Z") }, {} } } }));
    // Ten seconds on, the occurrence is overdue, so a listing sets the deadline to now.
    desk.clock.advance(10s);
    auto pending = desk.run(Pending { c });
    EXPECT_EQ(pending.next_deadline, desk.clock.monotonic_now());
    // A failed request leaves the deadline as it was; a failed check retries after the interval.
    desk.deadline = desk.clock.monotonic_now() + 7s;
    EXPECT_EQ(desk.run(Pending { "stale" }).next_deadline, desk.deadline);
    // The overdue occurrence is queued by the check, giving a count of one.
    auto check = desk.run(std::nullopt);
    ASSERT_TRUE(check.reply);
    EXPECT_EQ(std::get<Queued>(*check.reply), Queued { 1 });
}

// Which connection, if any, is told that runs are waiting.
TEST(CoordinatorJob, WhoIsToldOfPendingRuns)
{
    Desk desk;
    desk.sign_in("acct-a");
    auto c = desk.connect();
    ASSERT_TRUE(desk.ask(Replace { c, { daily("s", "09:00", "UTC") } }));
    auto run_now = desk.run(RunNow { c, "s" });
    ASSERT_TRUE(run_now.reply);
    // A manual run notifies the connection that asked for it.
    EXPECT_EQ(run_now.notify, c);
    // A listing does not notify; a new connection with runs pending does.
    EXPECT_FALSE(desk.run(Pending { c }).notify);
    // Connecting again while a run is pending notifies the new connection.
    auto connected = desk.run(Connect { id("acct-a"), 1 });
    ASSERT_TRUE(connected.reply);
    EXPECT_EQ(connected.notify, std::get<Connected>(*connected.reply).connection_id);
    // A check that queues nothing stays silent.
    EXPECT_FALSE(desk.run(std::nullopt).notify);
    // A check that queues runs tells the connection.
    desk.clock.advance(9h + 1s);
    auto check = desk.run(std::nullopt);
    ASSERT_TRUE(check.reply);
    EXPECT_EQ(std::get<Queued>(*check.reply), Queued { 1 });
    EXPECT_EQ(check.notify, desk.state.connection_id);
}

} // namespace
} // namespace zelvo::schedules
