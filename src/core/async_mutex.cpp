#include "core/async_mutex.h"

#include "core/wait_list.h"

#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace zelvo::core {
namespace detail {

struct AsyncMutexState {
    std::mutex mutex;
    bool locked { false }; // stays true while ownership passes straight to a waiter
    std::uint64_t next_id { 1 };
    WaitList<void(boost::system::error_code, AsyncMutexGuard)> waiters;

    void cancel_waiter(std::uint64_t id)
    {
        std::unique_lock lock(mutex);
        auto waiter = waiters.remove(id);
        lock.unlock();
        if (waiter)
            std::move(*waiter).complete(
                boost::system::error_code(boost::asio::error::operation_aborted), AsyncMutexGuard());
    }

    // Called by the owning guard. The next waiter's guard is created here: if its completion never ran, that
    // guard's destruction would still pass the mutex on.
    static void unlock(std::shared_ptr<AsyncMutexState> state)
    {
        std::unique_lock lock(state->mutex);
        auto next = state->waiters.pop_front();
        if (!next) {
            state->locked = false;
            return;
        }
        lock.unlock();
        std::move(*next).complete(boost::system::error_code(), AsyncMutexGuard(std::move(state)));
    }
};

} // namespace detail

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept
{
    if (this != &other) {
        unlock();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void AsyncMutexGuard::unlock() noexcept
{
    if (auto state = std::move(m_state))
        detail::AsyncMutexState::unlock(std::move(state));
}

AsyncMutex::AsyncMutex()
    : m_state(std::make_shared<detail::AsyncMutexState>())
{
}

Task<AsyncMutexGuard> AsyncMutex::lock()
{
    // Taking a free mutex is no wait: suspending here would only move the task to another thread (a task started
    // on the delivering thread would leave it for nothing).
    if (auto guard = try_lock())
        co_return std::move(*guard);
    auto waited = co_await wait_for_lock();
    co_return waited;
}

Task<AsyncMutexGuard> AsyncMutex::wait_for_lock()
{
    using State = detail::AsyncMutexState;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
        void(boost::system::error_code, AsyncMutexGuard)>(
        [](auto handler, std::shared_ptr<State> state) {
            std::unique_lock lock(state->mutex);
            if (!state->locked) {
                state->locked = true;
                lock.unlock();
                detail::post_completion(std::move(handler), boost::system::error_code(), AsyncMutexGuard(state));
                return;
            }
            auto id = state->next_id++;
            auto slot = state->waiters.push(id, std::move(handler));
            detail::cancel_on_request(slot, state, id);
        },
        boost::asio::use_awaitable, m_state);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->locked)
        return std::nullopt;
    m_state->locked = true;
    return AsyncMutexGuard(m_state);
}

} // namespace zelvo::core
