/*
 * Stands in for the schedules coordinator: the constructor makes a request queue, gives its
 * sending end to a real handle, and spawns a task that owns the receiving end. The task records
 * each request under a mutex and answers it with the test's script. Once every copy of the handle
 * is destroyed, the queue closes and the task ends. gone_coordinator_handle builds a handle whose
 * queue is already closed.
 */
#include "support/schedules/test_coordinator.h"

#include "core/channel.h"
#include "core/runtime.h"

#include <mutex>

namespace zelvo::test {

// Held through a shared_ptr by both the TestCoordinator and the reading task, so the record stays
// valid for whichever of them lives longer.
struct TestCoordinator::Shared {
    Script script;
    std::mutex mutex;
    std::vector<schedules::CoordinatorRequest> requests;

    static core::Task<void> read_queue(
        std::shared_ptr<Shared> shared, core::ChannelReceiver<schedules::QueuedRequest> queue)
    {
        for (;;) {
            auto queued = co_await queue.recv();
            // recv yields empty only when every sender is gone, which is the task's sole exit.
            if (!queued)
                co_return; // every copy of the handle is gone
            {
                // Locked because requests() copies this vector from the test thread while the task
                // runs on the runtime.
                std::lock_guard lock(shared->mutex);
                shared->requests.push_back(queued->request);
            }
            // The script runs without the lock held, so a script that calls requests() does not
            // deadlock.
            auto answer = shared->script(queued->request);
            if (auto* reply = std::get_if<Result<schedules::CoordinatorResponse>>(&answer))
                queued->reply.send(std::move(*reply));
            // DropReply: the reply's sender is destroyed with `queued` at the end of this turn, unanswered.
        }
    }
};

namespace {

// The account is a function-local static, so the subscription it hands out outlives every handle
// built from it.
account::AccountObserver no_account()
{
    static const account::ActiveAccount active;
    return active.subscribe();
}

} // namespace

TestCoordinator::TestCoordinator(Script script)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->script = std::move(script);
    auto [tx, rx] = core::make_channel<schedules::QueuedRequest>(schedules::kRequestQueueCapacity);
    m_handle = std::make_shared<schedules::ScheduleCoordinatorHandle>(std::move(tx), no_account());
    core::spawn(Shared::read_queue(m_shared, std::move(rx)));
}

std::vector<schedules::CoordinatorRequest> TestCoordinator::requests() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->requests;
}

std::shared_ptr<schedules::ScheduleCoordinatorHandle> gone_coordinator_handle()
{
    auto [tx, rx] = core::make_channel<schedules::QueuedRequest>(schedules::kRequestQueueCapacity);
    {
        // Moving rx into this scoped local destroys the receiver at the closing brace, so the
        // returned handle's sender faces a closed queue from the start.
        auto receiver = std::move(rx);
    } // closes the queue
    return std::make_shared<schedules::ScheduleCoordinatorHandle>(std::move(tx), no_account());
}

} // namespace zelvo::test
