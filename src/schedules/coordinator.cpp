#include "schedules/coordinator.h"

#include "paths/paths.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zelvo::schedules {

namespace {

// The coordinator task. The due-run calculation and the commands are not part of this build yet: the task keeps
// the life cycle that the rest of the program relies on (it reads the active account at each wake-up, stops on the
// stop signal, and answers every request it takes exactly once), and refuses each with "scheduled tasks are not
// built yet". Requests still queued when it ends are dropped with their replies, which their senders see as
// "scheduler stopped before replying".
//
// The receive is raced only against the stop signal: when two branches of `||` complete together, the loser's
// result is dropped, and a received request would be lost with it. Losing one to the stop signal is what its
// sender is told anyway ("scheduler stopped before replying"); losing one to an account change is not, so the
// account is not a branch of the race.
core::Task<void> coordinator_task(shell::App app, ScheduleStoreLoader loader, core::WatchReceiver<bool> stop,
    account::AccountObserver account, core::ChannelReceiver<QueuedRequest> requests)
{
    using namespace boost::asio::experimental::awaitable_operators;
    (void)app;
    (void)loader;
    for (;;) {
        if (stop.borrow_and_update())
            co_return;
        auto woke = co_await (stop.changed() || requests.recv());
        (void)account.borrow_and_update();
        switch (woke.index()) {
        case 0:
            if (!std::get<0>(woke))
                co_return; // the handle is gone: nobody can reach the coordinator any more
            break;
        case 1: {
            auto request = std::move(std::get<1>(woke));
            if (!request)
                co_return;
            request->reply.send(fail(Error::not_built("scheduled tasks", true)));
            break;
        }
        }
    }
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

std::shared_ptr<ScheduleCoordinatorHandle> start_schedule_coordinator(shell::App app, ScheduleStoreLoader loader)
{
    auto active = app.try_state<account::ActiveAccount>();
    auto [tx, rx] = core::make_channel<QueuedRequest>(kRequestQueueCapacity);
    auto handle = std::make_shared<ScheduleCoordinatorHandle>(tx, active->subscribe());
    core::spawn(coordinator_task(app, std::move(loader), handle->stop.subscribe(), active->subscribe(), std::move(rx)));
    return handle;
}

core::Task<Result<CoordinatorResponse>> request_coordinator(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, CoordinatorRequest request)
{
    // The stop signal is checked first: the task may still be draining its queue when exit has asked it to end.
    if (handle->stop.get())
        co_return fail(Error(ErrorKind::Closed, std::string(kSchedulerStopped)));
    auto [tx, rx] = core::make_oneshot<Result<CoordinatorResponse>>();
    QueuedRequest queued { std::move(request), std::move(tx) };
    auto sent = co_await handle->requests.send(std::move(queued));
    if (!sent) {
        if (sent.error().kind() == ErrorKind::Closed)
            co_return fail(Error(ErrorKind::Closed, std::string(kSchedulerStopped)));
        co_return fail(std::move(sent).error()); // the awaiting task was cancelled
    }
    auto answer = co_await rx.recv();
    if (!answer) {
        if (answer.error().kind() == ErrorKind::Closed)
            co_return fail(Error(ErrorKind::Closed, std::string(kSchedulerStoppedBeforeReplying)));
        co_return fail(std::move(answer).error());
    }
    co_return std::move(*answer);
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
