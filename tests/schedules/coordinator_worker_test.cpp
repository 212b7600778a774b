// The coordinator task on a fake clock, an active-account cell of its own and a recording notifier: the order in
// which it serves what is ready, a change of account during a job, abandoned and stranded requests, the notice
// before the reply, and when it wakes up. Nothing here sleeps in real time.

#include "account/active_account.h"
#include "core/clock.h"
#include "schedules/coordinator.h"
#include "schedules/occurrences.h"
#include "schedules/rules.h"
#include "support/temp_dir.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::schedules {
namespace {

using namespace std::chrono_literals;
using test::daily;

account::AccountId account_id_of(std::string_view text)
{
    return account::validate_account_id(text).value();
}

// Waits on a condition with a generous bound, so that a fault fails the test rather than hanging it.
template <class Predicate>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Predicate done)
{
    return cv.wait_for(lock, 60s, done);
}

// A door a worker stops at until the test opens it.
class Gate {
public:
    void pass()
    {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_cv.notify_all();
        wait_for(m_cv, lock, [&] { return m_open; });
    }
    void wait_entered()
    {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(wait_for(m_cv, lock, [&] { return m_entered; }));
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_entered { false };
    bool m_open { false };
};

// The fake clock, keeping the deadline of every alarm started on it.
class RecordingClock final : public core::Clock {
public:
    std::chrono::steady_clock::time_point monotonic_now() const override { return fake.monotonic_now(); }
    std::chrono::system_clock::time_point wall_now() const override { return fake.wall_now(); }
    std::unique_ptr<core::ClockAlarm> start_alarm(
        std::chrono::steady_clock::time_point deadline, std::function<void()> wake) const override
    {
        {
            std::lock_guard lock(m_mutex);
            m_deadlines.push_back(deadline);
            m_cv.notify_all();
        }
        return fake.start_alarm(deadline, std::move(wake));
    }
    // The deadlines of the first `count` alarms, once that many were started.
    std::vector<std::chrono::steady_clock::time_point> deadlines(std::size_t count) const
    {
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(wait_for(m_cv, lock, [&] { return m_deadlines.size() >= count; }));
        return m_deadlines;
    }

    core::FakeClock fake;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    mutable std::vector<std::chrono::steady_clock::time_point> m_deadlines;
};

using Reply = core::OneshotReceiver<Result<CoordinatorResponse>>;

struct Rig {
    Rig()
    {
        start_mono = clock.monotonic_now();
        now = Instant::from_system(clock.wall_now());
    }

    // The task uses this rig's clock, loader and notifier until it ends: stop it and wait for its queue to close.
    ~Rig()
    {
        if (!handle)
            return;
        stop_schedule_coordinator(*handle);
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!handle->requests.is_closed() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(handle->requests.is_closed()) << "the coordinator task did not end";
    }

    std::filesystem::path store_path(std::string_view account) const { return dir / account / "schedules.json"; }

    // A store for `account` with the daily schedule "s" at 09:00 UTC and, when asked, one pending manual run.
    void seed(std::string_view account, bool pending_run, std::vector<Schedule> extra = {})
    {
        auto store = ScheduleStore::empty(store_path(account));
        extra.push_back(daily("s", "09:00", "UTC"));
        ASSERT_TRUE(replace_schedules(store, extra, now));
        if (pending_run) {
            ASSERT_TRUE(run_now(store, "s", now));
        }
    }

    void sign_in(std::optional<std::string_view> account)
    {
        std::optional<account::AccountId> value;
        if (account)
            value = account_id_of(*account);
        account::switch_active_account(active, value);
    }

    void start()
    {
        CoordinatorSetup setup;
        setup.loader = [this](const account::AccountId& account) -> Result<ScheduleStore> {
            if (loader_hook)
                TRY(loader_hook(account));
            auto store = load_schedule_store(store_path(account.str()));
            if (!store)
                return fail(store.error().to_error());
            return std::move(*store);
        };
        setup.notify = [this](const std::string& connection) -> Result<void> {
            {
                std::lock_guard lock(mutex);
                notices.push_back(connection);
            }
            if (auto hook = std::exchange(notify_hook, nullptr))
                hook();
            return {};
        };
        setup.clock = &clock;
        handle = spawn_coordinator(active, std::move(setup));
    }

    // Queues a request now (from this thread, so it is in the queue when this returns) under the active account.
    Reply queue(CoordinatorRequest request)
    {
        auto [tx, rx] = core::make_oneshot<Result<CoordinatorResponse>>();
        auto sent = handle->requests.try_send(
            QueuedRequest { account::active_account_id(active), std::move(request), std::move(tx) });
        EXPECT_TRUE(sent);
        return std::move(rx);
    }

    Result<CoordinatorResponse> ask(CoordinatorRequest request)
    {
        return core::block_on(request_coordinator(handle, std::move(request)));
    }

    std::string connect(std::string_view account)
    {
        auto reply = ask(Connect { account_id_of(account), 1 });
        EXPECT_TRUE(reply) << reply.error().text();
        return reply ? std::get<Connected>(*reply).connection_id : std::string();
    }

    std::vector<std::string> notices_now()
    {
        std::lock_guard lock(mutex);
        return notices;
    }

    zelvo::test::TempDir dir;
    RecordingClock clock;
    account::ActiveAccount active;
    std::chrono::steady_clock::time_point start_mono;
    Instant now;
    std::function<Result<void>(const account::AccountId&)> loader_hook; // set before start
    std::function<void()> notify_hook; // runs once, at the next notice
    std::mutex mutex;
    std::vector<std::string> notices;
    std::shared_ptr<ScheduleCoordinatorHandle> handle;
};

std::size_t run_count(const Result<CoordinatorResponse>& reply)
{
    EXPECT_TRUE(reply) << reply.error().text();
    return reply ? std::get<Runs>(*reply).runs.size() : 0;
}

TEST(CoordinatorWorker, ATimerThatIsDueIsServedBeforeAQueuedRequest)
{
    Rig rig;
    rig.seed("acct-a", false, { daily("t", "00:10", "UTC") });
    rig.sign_in("acct-a");
    rig.start();
    auto c = rig.connect("acct-a");

    // The worker is held inside the notice of a manual run while the 00:10 run falls due and a listing is queued.
    Gate gate;
    rig.notify_hook = [&] { gate.pass(); };
    auto run_now_reply = rig.queue(RunNow { c, "s" });
    gate.wait_entered();
    rig.clock.fake.advance(11min);
    auto pending = rig.queue(Pending { c });
    gate.open();

    EXPECT_TRUE(run_now_reply.blocking_recv().value());
    // The check ran first: the listing sees the manual run and the 00:10 run.
    EXPECT_EQ(run_count(pending.blocking_recv().value()), 2u);
    EXPECT_EQ(rig.notices_now(), (std::vector<std::string> { c, c }));
}

TEST(CoordinatorWorker, AnAccountChangeDuringAJobReplacesItsReplyAndSilencesItsNotice)
{
    Rig rig;
    rig.seed("acct-a", true);
    Gate gate;
    int loads = 0;
    rig.loader_hook = [&](const account::AccountId& account) -> Result<void> {
        ++loads; // the first load (the start-up check) fails, the second (the Connect) waits at the gate
        if (loads == 1)
            return fail("the disk is not there yet");
        if (account == account_id_of("acct-a"))
            gate.pass();
        return {};
    };
    rig.sign_in("acct-a");
    rig.start();
    auto connect = rig.queue(Connect { account_id_of("acct-a"), 1 });
    gate.wait_entered();
    rig.sign_in("acct-b");
    gate.open();

    auto reply = connect.blocking_recv().value();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "schedule context changed; reconnect");
    // Account b has its own (empty) store and a connection of its own; nothing was told about a's pending run.
    auto b = rig.connect("acct-b");
    EXPECT_EQ(run_count(rig.ask(Pending { b })), 0u);
    EXPECT_TRUE(rig.notices_now().empty());
}

TEST(CoordinatorWorker, ARequestItsCallerAbandonedWhileQueuedIsSkipped)
{
    Rig rig;
    rig.seed("acct-a", true);
    rig.sign_in("acct-a");
    rig.start();
    auto c = rig.connect("acct-a");

    Gate gate;
    rig.notify_hook = [&] { gate.pass(); };
    auto run_now_reply = rig.queue(RunNow { c, "s" });
    gate.wait_entered();
    {
        auto abandoned = rig.queue(Replace { c, {} }); // would skip the pending run and drop "s"
    }
    auto pending = rig.queue(Pending { c });
    gate.open();

    EXPECT_TRUE(run_now_reply.blocking_recv().value());
    EXPECT_EQ(run_count(pending.blocking_recv().value()), 1u);
    auto stored = load_schedule_store(rig.store_path("acct-a"));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->schedules().contains("s"));
}

TEST(CoordinatorWorker, StopEndsTheTaskWithRequestsStillQueued)
{
    Rig rig;
    rig.seed("acct-a", true);
    rig.sign_in("acct-a");
    rig.start();
    auto c = rig.connect("acct-a");

    Gate gate;
    rig.notify_hook = [&] { gate.pass(); };
    auto run_now_reply = rig.queue(RunNow { c, "s" });
    gate.wait_entered();
    auto first = rig.queue(Pending { c });
    auto second = rig.queue(Unsettled { c });
    stop_schedule_coordinator(*rig.handle);
    gate.open();

    // The job in hand ended before the stop: its reply stands. The queued ones are never answered.
    EXPECT_TRUE(run_now_reply.blocking_recv().value());
    for (auto* queued : { &first, &second }) {
        auto answer = queued->blocking_recv();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), ErrorKind::Closed);
    }
    auto later = rig.ask(Pending { c });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), "scheduler is stopped");
}

TEST(CoordinatorWorker, DroppingTheHandleStopsTheTask)
{
    Rig rig;
    rig.start();
    // A second sender keeps the queue open: only the stop signal set by the handle's drop can end the task.
    auto sender = rig.handle->requests;
    rig.handle.reset();
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!sender.is_closed() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(sender.is_closed());
}

TEST(CoordinatorWorker, AConnectWithRunsPendingNotifiesBeforeItsReply)
{
    Rig rig;
    rig.seed("acct-a", true);
    rig.sign_in("acct-a");
    rig.start();
    auto c = rig.connect("acct-a");
    // The reply has arrived: the notice was already made.
    EXPECT_EQ(rig.notices_now(), (std::vector<std::string> { c }));
}

TEST(CoordinatorWorker, AJobThatEndsAbnormallyEndsTheTask)
{
    Rig rig;
    rig.loader_hook = [](const account::AccountId&) -> Result<void> { throw std::runtime_error("loader broke"); };
    rig.sign_in("acct-a");
    rig.start();
    // The start-up check dies; from then on nothing is taken.
    auto answer = rig.ask(Connect { account_id_of("acct-a"), 1 });
    ASSERT_FALSE(answer);
    EXPECT_TRUE(
        answer.error().text() == "scheduler is stopped" || answer.error().text() == "scheduler stopped before replying")
        << answer.error().text();
    auto later = rig.ask(Connect { account_id_of("acct-a"), 1 });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), "scheduler is stopped");
}

TEST(CoordinatorWorker, WakesAtTheNextOccurrenceAtMostThirtySecondsAhead)
{
    Rig rig;
    rig.seed("acct-a", false, { Schedule { "five", 1, true, OnceTiming { rig.now.plus(5s) }, {} } });
    rig.sign_in("acct-a");
    rig.start();
    // The start-up check: the once schedule fires in 5 s.
    EXPECT_EQ(rig.clock.deadlines(1).at(0), rig.start_mono + 5s);
    rig.clock.fake.advance(5s);
    // After it fired, the daily one is nine hours away: the next check is capped at 30 s.
    EXPECT_EQ(rig.clock.deadlines(2).at(1), rig.start_mono + 5s + 30s);
    auto c = rig.connect("acct-a");
    EXPECT_EQ(run_count(rig.ask(Pending { c })), 1u);
}

TEST(CoordinatorWorker, WithoutAnAccountChecksEveryThirtySecondsAndAnAccountWakesItAtOnce)
{
    Rig rig;
    rig.seed("acct-a", true);
    rig.start();
    EXPECT_EQ(rig.clock.deadlines(1).at(0), rig.start_mono + 30s);
    rig.clock.fake.advance(30s);
    EXPECT_EQ(rig.clock.deadlines(2).at(1), rig.start_mono + 60s);
    // Signing in wakes it without the clock moving: the store is loaded by that check.
    rig.sign_in("acct-a");
    EXPECT_EQ(rig.clock.deadlines(3).at(2), rig.start_mono + 30s + 30s);
    auto c = rig.connect("acct-a");
    EXPECT_EQ(run_count(rig.ask(Pending { c })), 1u);
}

} // namespace
} // namespace zelvo::schedules
