#include "core/clock_sleep.h"

#include "core/wait_list.h"

#include <mutex>

namespace zelvo::core {

namespace {

// One sleep. The clock's pending alarm owns it (through the wake function); the cancellation hook holds it
// weakly. Whoever takes the waiter out under the mutex completes it: the alarm (success), the cancellation
// (Cancelled), or the destructor when the clock dropped the alarm uncalled (Cancelled).
struct SleepState {
    using Waiters = detail::WaitList<void(Result<void>)>;
    static constexpr std::uint64_t waiter_id = 1;

    std::mutex mutex;
    Waiters waiters; // at most one
    std::unique_ptr<ClockAlarm> alarm; // set once started, unless the alarm already fired

    ~SleepState()
    {
        if (auto waiter = waiters.pop_front())
            std::move(*waiter).complete(Result<void>(fail(detail::cancelled_error())));
    }

    void fire()
    {
        std::unique_lock lock(mutex);
        auto waiter = waiters.pop_front();
        lock.unlock();
        if (waiter)
            std::move(*waiter).complete(Result<void> {});
    }

    void cancel_waiter(std::uint64_t id)
    {
        std::unique_lock lock(mutex);
        auto waiter = waiters.remove(id);
        auto started = std::move(alarm);
        lock.unlock();
        if (waiter)
            std::move(*waiter).complete(Result<void>(fail(detail::cancelled_error())));
        // Withdrawn after the waiter is done: the clock then drops the wake function and, with it, this state.
        if (started)
            started->cancel();
    }
};

template <class Deadline> Task<Result<void>> sleep_on(const Clock& clock, Deadline deadline)
{
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<void>)>(
        [&clock](auto handler, Deadline deadline) {
            auto state = std::make_shared<SleepState>();
            {
                std::lock_guard lock(state->mutex);
                auto slot = state->waiters.push(SleepState::waiter_id, std::move(handler));
                detail::cancel_on_request(slot, state, SleepState::waiter_id);
            }
            // Started outside the state's mutex: an alarm whose deadline has passed fires inside this call.
            auto alarm = clock.start_alarm(deadline(), [state] { state->fire(); });
            std::lock_guard lock(state->mutex);
            if (!state->waiters.empty())
                state->alarm = std::move(alarm);
        },
        boost::asio::use_awaitable, std::move(deadline));
}

} // namespace

Task<Result<void>> sleep_for(const Clock& clock, std::chrono::steady_clock::duration duration)
{
    return sleep_on(clock, [&clock, duration] { return clock.monotonic_now() + duration; });
}

Task<Result<void>> sleep_until(const Clock& clock, std::chrono::steady_clock::time_point deadline)
{
    return sleep_on(clock, [deadline] { return deadline; });
}

} // namespace zelvo::core
