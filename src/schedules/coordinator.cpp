#include "schedules/coordinator.h"

#include "app_config/event_names.h"
#include "core/log.h"
#include "paths/paths.h"
#include "schedules/coordinator_job.h"
#include "shell/window_labels.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <tuple>

namespace zelvo::schedules {

namespace {

// An entry whose reply nobody waits for: the queue's look skips it, as it skips a request its caller abandoned.
// The stop signal, the active account and the timer put one on the queue to wake the task, so that the task waits
// on the queue alone. A full queue is left as it is: the task has something to take and looks at every source
// before it takes it.
void nudge(const core::ChannelSender<QueuedRequest>& requests)
{
    // The receiver is dropped with the pair, before the entry is queued.
    auto reply = std::move(core::make_oneshot<Result<CoordinatorResponse>>().first);
    (void)requests.try_send(QueuedRequest { std::nullopt, AuthorizeToolCall {}, std::move(reply) });
}

// Follows the stop signal and the active account for the coordinator task and nudges it at each change. Ends once
// the stop signal is set or either cell can no longer change.
core::Task<void> nudge_on_change(
    core::WatchReceiver<bool> stop, account::AccountObserver account, core::ChannelSender<QueuedRequest> requests)
{
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        auto changed = stop.changed() || account.changed();
        co_await std::move(changed);
        nudge(requests);
        if (stop.current() || stop.is_closed() || account.is_closed())
            co_return;
    }
}

// The coordinator task: owns the CoordinatorState and runs one job at a time, on the blocking pool unless the job
// touches no file (job_runs_in_memory).
//
// Each pass looks at its four sources in a fixed order (stop, account, timer, queue) and acts on the first that
// is ready; only when none is does it wait, on the queue alone: the other three wake it by a nudge (an entry the
// look skips), the stop signal and the account through nudge_on_change, the timer through a clock alarm for the
// current deadline, started again whenever a job sets the deadline. A change that comes while the task is busy
// leaves a nudge behind, so it is still found by the next pass's look: no request or change can be dropped.
// The permit request before each scheduled tool call costs one wake-up of the task, and its answer one of the
// caller: no wait to set up or tear down around it.
class CoordinatorWorker {
public:
    CoordinatorWorker(CoordinatorSetup setup, core::WatchReceiver<bool> stop, account::AccountObserver account,
        core::ChannelReceiver<QueuedRequest> requests, core::ChannelSender<QueuedRequest> nudges)
        : m_notify(std::move(setup.notify))
        , m_clock(*setup.clock)
        , m_recheck_interval(setup.recheck_interval)
        , m_stop(std::move(stop))
        , m_account(std::move(account))
        , m_requests(std::move(requests))
        , m_nudges(std::move(nudges))
        , m_deadline(m_clock.monotonic_now())
    {
        m_state.loader = std::move(setup.loader);
    }
    CoordinatorWorker(const CoordinatorWorker&) = delete;
    CoordinatorWorker& operator=(const CoordinatorWorker&) = delete;
    // The clock outlives the task (CoordinatorSetup), so the alarm can still be withdrawn here.
    ~CoordinatorWorker()
    {
        if (m_alarm)
            m_alarm->cancel();
    }

    core::Task<void> run()
    {
        using namespace boost::asio::experimental::awaitable_operators;
        for (;;) {
            // (a) The stop signal.
            if (m_stop.has_changed()) {
                if (m_stop.borrow_and_update())
                    co_return;
                continue;
            }
            if (m_stop.is_closed())
                co_return;
            // (b) The active account.
            if (m_account.has_changed()) {
                bool go_on = co_await run_job(std::nullopt);
                if (!go_on)
                    co_return;
                continue;
            }
            if (m_account.is_closed())
                co_return;
            // (c) The timer.
            if (m_clock.monotonic_now() >= m_deadline) {
                bool go_on = co_await run_job(std::nullopt);
                if (!go_on)
                    co_return;
                continue;
            }
            // (d) The queue.
            auto taken = m_requests.try_recv();
            if (!taken)
                co_return; // every sender is gone
            if (auto& message = *taken) {
                if (message->reply.is_closed())
                    continue; // its caller gave up while it was queued
                bool go_on = co_await run_job(std::move(*message));
                if (!go_on)
                    co_return;
                continue;
            }
            // Nothing is ready: wait for the queue, which the other three sources nudge.
            arm_timer();
            co_await m_requests.ready();
        }
    }

private:
    // Starts the alarm for the current deadline unless it is already running for it.
    void arm_timer()
    {
        if (m_alarm_armed)
            return;
        if (m_alarm)
            m_alarm->cancel();
        m_alarm = m_clock.start_alarm(m_deadline, [requests = m_nudges] { nudge(requests); });
        m_alarm_armed = true;
    }

    void set_deadline(std::chrono::steady_clock::time_point deadline)
    {
        m_deadline = deadline;
        m_alarm_armed = false;
    }

    // Runs one job for a check (no message) or a request, and acts on its outcome. False when the task must end.
    core::Task<bool> run_job(std::optional<QueuedRequest> message)
    {
        if (m_stop.current())
            co_return false; // a message is dropped with its reply: "scheduler stopped before replying"
        (void)m_account.borrow_and_update();

        std::optional<core::OneshotSender<Result<CoordinatorResponse>>> reply;
        CoordinatorJob job { .state = std::move(m_state),
            .message = std::nullopt,
            .recheck_interval = m_recheck_interval,
            .deadline = m_deadline,
            .account = m_account,
            .clock = &m_clock };
        if (message) {
            reply.emplace(std::move(message->reply));
            job.message = JobRequest { std::move(message->account), std::move(message->request) };
        }
        // A job that reads or writes no file runs in place: the blocking pool's two thread hops would cost the
        // permit request before every scheduled tool call far more than the work.
        bool in_place = job_runs_in_memory(job);
        auto work = [job = std::move(job)]() mutable { return run_coordinator_job(std::move(job)); };
        // Not one conditional expression: a co_await inside one is not safe with every compiler.
        Result<CoordinatorJobOutcome> ran = fail(Error::message("the coordinator job did not run"));
        if (in_place)
            ran = core::detail::invoke_as_result<Result<CoordinatorJobOutcome>>(work, "the coordinator job threw");
        else
            ran = co_await core::spawn_blocking(std::move(work));
        if (!ran) {
            log::error(kCoordinatorLogTarget, "scheduler worker stopped unexpectedly: {}", ran.error().text());
            co_return false;
        }
        auto outcome = std::move(*ran);
        m_state = std::move(outcome.state);

        bool stopping = m_stop.current();
        if (stopping || m_account.current() != outcome.job_account) {
            set_deadline(m_clock.monotonic_now());
            if (reply)
                reply->send(fail(Error::message(std::string(kContextChanged))));
            co_return true;
        }
        // A job in place changed no store, so the deadline it would set is never earlier than the current one: the
        // timer keeps running as it is.
        if (!in_place)
            set_deadline(outcome.next_deadline);
        if (outcome.notify && m_notify) {
            auto notified = m_notify(*outcome.notify);
            if (!notified)
                log::warn(kCoordinatorLogTarget, "could not notify web of scheduled work: {}", notified.error().text());
        }
        if (reply) {
            reply->send(std::move(outcome.reply));
        } else if (!outcome.reply) {
            log::warn(kCoordinatorLogTarget, "scheduler check failed; will retry: {}", outcome.reply.error().text());
        } else if (auto* queued = std::get_if<Queued>(&*outcome.reply); queued && queued->count > 0) {
            log::info(kCoordinatorLogTarget, "scheduler queued {} run(s)", queued->count);
        }
        co_return true;
    }

    WorkNotifier m_notify;
    const core::Clock& m_clock;
    std::chrono::seconds m_recheck_interval;
    core::WatchReceiver<bool> m_stop;
    account::AccountObserver m_account;
    core::ChannelReceiver<QueuedRequest> m_requests;
    core::ChannelSender<QueuedRequest> m_nudges; // the alarm's way to wake the task
    std::chrono::steady_clock::time_point m_deadline; // the next timed check; the first runs at once
    std::unique_ptr<core::ClockAlarm> m_alarm; // the timer's, for m_deadline once m_alarm_armed
    bool m_alarm_armed { false };
    CoordinatorState m_state;
};

core::Task<void> coordinator_worker(std::shared_ptr<CoordinatorWorker> worker)
{
    co_await worker->run();
}

} // namespace

ScheduleStoreLoader make_schedule_store_loader(shell::App app)
{
    return [app](const account::AccountId& account) -> Result<ScheduleStore> {
        (void)app;
        auto dir = TRY(paths::account_dir(account.str()));
        auto store = load_schedule_store(dir / kStoreFileName);
        if (!store)
            return fail(store.error().to_error());
        return std::move(*store);
    };
}

std::shared_ptr<ScheduleCoordinatorHandle> spawn_coordinator(
    const account::ActiveAccount& active, CoordinatorSetup setup)
{
    auto [tx, rx] = core::make_channel<QueuedRequest>(kRequestQueueCapacity);
    auto handle = std::make_shared<ScheduleCoordinatorHandle>(tx, active.subscribe());
    auto worker = std::make_shared<CoordinatorWorker>(
        std::move(setup), handle->stop.subscribe(), active.subscribe(), std::move(rx), tx);
    core::spawn(nudge_on_change(handle->stop.subscribe(), active.subscribe(), tx));
    core::spawn(coordinator_worker(std::move(worker)));
    return handle;
}

std::shared_ptr<ScheduleCoordinatorHandle> spawn_schedule_coordinator(shell::App app, ScheduleStoreLoader loader)
{
    auto active = app.try_state<account::ActiveAccount>();
    WorkNotifier notify = [app](const std::string& connection_id) -> Result<void> {
        core::Json payload = core::Json::object();
        payload["connectionId"] = connection_id;
        app.emit_to(shell::kMainWindowLabel, app_config::kScheduleWorkAvailableEvent, payload);
        return {};
    };
    return spawn_coordinator(*active,
        CoordinatorSetup { .loader = std::move(loader), .notify = std::move(notify), .clock = &core::system_clock() });
}

void stop_schedule_coordinator(ScheduleCoordinatorHandle& handle)
{
    handle.stop.set(true);
}

core::Task<Result<CoordinatorResponse>> request_coordinator(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, CoordinatorRequest request)
{
    // The stop signal is checked first: the task may still be draining its queue when exit has asked it to end.
    if (handle->stop.get())
        co_return fail(Error(ErrorKind::Closed, std::string(kSchedulerStopped)));
    auto [tx, rx] = core::make_oneshot<Result<CoordinatorResponse>>();
    // The account snapshot: read without marking it seen (the handle's receiver is never awaited).
    auto account = handle->account.current();
    // The permit request before each scheduled tool call is queued at once when there is room, so that its caller
    // waits only for the answer: a send completes on the caller's own strand, one more thread hop. That request is
    // small, and try_send drops what it refuses, so it is offered as a copy.
    bool queued = false;
    if (const auto* authorize = std::get_if<AuthorizeToolCall>(&request)) {
        auto offered = handle->requests.try_send(QueuedRequest { account, *authorize, std::move(tx) });
        if (!offered && offered.error().kind() == ErrorKind::Closed)
            co_return fail(Error(ErrorKind::Closed, std::string(kSchedulerStopped)));
        queued = offered.has_value();
        if (!queued) // the queue is full: the refused entry took the reply with it
            std::tie(tx, rx) = core::make_oneshot<Result<CoordinatorResponse>>();
    }
    if (!queued) {
        QueuedRequest queued_request { std::move(account), std::move(request), std::move(tx) };
        auto sent = co_await handle->requests.send(std::move(queued_request));
        if (!sent && sent.error().kind() == ErrorKind::Closed)
            co_return fail(Error(ErrorKind::Closed, std::string(kSchedulerStopped)));
        CO_TRY(sent); // the awaiting task was cancelled
    }
    auto answer = co_await rx.recv();
    if (!answer && answer.error().kind() == ErrorKind::Closed)
        co_return fail(Error(ErrorKind::Closed, std::string(kSchedulerStoppedBeforeReplying)));
    auto response = CO_TRY(answer);
    co_return response;
}

core::Task<Result<ScheduledCallPermit>> authorize_tool_call(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, ScheduleToolContext context, std::string connector_id)
{
    CoordinatorRequest request = AuthorizeToolCall { std::move(context), std::move(connector_id) };
    auto answer = co_await request_coordinator(std::move(handle), std::move(request));
    auto response = CO_TRY(answer);
    auto* permitted = std::get_if<Permitted>(&response);
    if (!permitted)
        co_return fail(std::string(kUnexpectedSchedulerResponse));
    co_return std::move(permitted->permit);
}

core::Task<Result<ScheduleToolContext>> register_execution_context(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, ScheduleExecutionContext context)
{
    CoordinatorRequest request = RegisterExecutionContext { std::move(context) };
    auto answer = co_await request_coordinator(std::move(handle), std::move(request));
    auto response = CO_TRY(answer);
    auto* registered = std::get_if<Registered>(&response);
    if (!registered)
        co_return fail(std::string(kUnexpectedSchedulerResponse));
    co_return std::move(registered->context);
}

} // namespace zelvo::schedules
