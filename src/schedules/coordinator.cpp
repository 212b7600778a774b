#include "schedules/coordinator.h"

#include "paths/paths.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zelvo::schedules {

namespace {

// The coordinator task. The schedule model, the store and due-run calculation are not part of this build yet:
// the task keeps the life cycle that the rest of the program relies on (it follows the active account, stops on
// the stop signal, and answers every request exactly once), and refuses requests with an honest error.
core::Task<void> coordinator_task(shell::App app, ScheduleStoreLoader loader, core::WatchReceiver<bool> stop,
    account::AccountObserver account, core::ChannelReceiver<CoordinatorRequest> requests)
{
    using namespace boost::asio::experimental::awaitable_operators;
    (void)app;
    (void)loader;
    for (;;) {
        if (stop.borrow_and_update())
            co_return;
        auto woke = co_await (stop.changed() || account.changed() || requests.recv());
        switch (woke.index()) {
        case 0:
            if (!std::get<0>(woke))
                co_return; // the handle is gone: nobody can reach the coordinator any more
            break;
        case 1:
            if (!std::get<1>(woke))
                co_return;
            (void)account.borrow_and_update();
            break;
        case 2: {
            auto request = std::move(std::get<2>(woke));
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
    auto [tx, rx] = core::make_channel<CoordinatorRequest>(kRequestQueueCapacity);
    auto handle = std::make_shared<ScheduleCoordinatorHandle>(tx, active->subscribe());
    core::spawn(coordinator_task(app, std::move(loader), handle->stop.subscribe(), active->subscribe(), std::move(rx)));
    return handle;
}

core::Task<Result<core::Json>> request_coordinator(const shell::App& app, std::string kind, core::Json payload)
{
    auto handle = app.try_state<ScheduleCoordinatorHandle>();
    if (!handle)
        co_return fail("the schedules coordinator is not running");
    auto [tx, rx] = core::make_oneshot<Result<core::Json>>();
    auto sent
        = co_await handle->requests.send(CoordinatorRequest { std::move(kind), std::move(payload), std::move(tx) });
    if (!sent)
        co_return fail("the schedules coordinator is not running");
    auto answer = co_await rx.recv();
    if (!answer)
        co_return fail("the schedules coordinator stopped before it answered");
    co_return std::move(*answer);
}

core::Task<Result<ScheduledCallPermit>> authorize_tool_call(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, ScheduleToolContext context, std::string connector_id)
{
    (void)handle;
    (void)context;
    (void)connector_id;
    co_return fail(Error::not_built("scheduled tasks", true));
}

core::Task<Result<ScheduleToolContext>> register_execution_context(
    std::shared_ptr<ScheduleCoordinatorHandle> handle, ScheduleExecutionContext context)
{
    (void)handle;
    (void)context;
    co_return fail(Error::not_built("scheduled tasks", true));
}

} // namespace zelvo::schedules
