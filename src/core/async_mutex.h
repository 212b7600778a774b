#pragma once
// A mutex for tasks: waiting for it suspends the task instead of blocking its thread, and the guard may be held
// across awaits (which a std::mutex must never be).
//
//     auto guard = co_await m_mutex.lock();
//     ... awaits allowed here ...
//     // unlocked when guard is destroyed
//
// Thread-safe. Fair: waiting tasks get the mutex in the order they asked, each handed over directly on unlock,
// so a task that keeps locking cannot starve the others. Not recursive: locking it again while holding it
// waits forever.

#include "core/runtime.h"

#include <memory>
#include <optional>

namespace zelvo::core {

namespace detail {
struct AsyncMutexState;
}

// Ownership of a locked AsyncMutex. Move-only; unlocks on destruction. Default-constructed or moved-from: owns
// nothing. Keeps the mutex's state alive, so a guard may outlive its AsyncMutex object.
class AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
    AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
    AsyncMutexGuard(const AsyncMutexGuard&) = delete;
    AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
    ~AsyncMutexGuard() { unlock(); }

    bool owns_lock() const { return m_state != nullptr; }
    explicit operator bool() const { return owns_lock(); }

    // Unlocks now (hands the mutex to the first waiting task, if any). Nothing when the guard owns nothing.
    void unlock() noexcept;

private:
    friend class AsyncMutex;
    friend struct detail::AsyncMutexState;
    explicit AsyncMutexGuard(std::shared_ptr<detail::AsyncMutexState> state)
        : m_state(std::move(state))
    {
    }

    std::shared_ptr<detail::AsyncMutexState> m_state;
};

class AsyncMutex {
public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // The guard. A free mutex (nobody holds it, so nobody waits for it) is taken at once, without suspending the
    // task; else the task waits, suspended and first come first served, until the mutex is handed to it. When
    // the awaiting task is cancelled while waiting, the wait ends with a boost::system::system_error
    // (operation_aborted) that unwinds the cancelled task; it never gets the mutex then.
    Task<AsyncMutexGuard> lock();

    // The guard if the mutex is free and nobody waits for it, else nothing. Never waits.
    std::optional<AsyncMutexGuard> try_lock();

private:
    Task<AsyncMutexGuard> wait_for_lock();

    std::shared_ptr<detail::AsyncMutexState> m_state;
};

} // namespace zelvo::core
