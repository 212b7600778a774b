#pragma once
// A watch cell: the latest value of some state (the active account, the connection status) that many observers
// follow. Observers learn that it changed and read the newest value; intermediate values may be skipped.
//
//     Watch<Status> status(Status::Offline);             // the sender side, owned by whoever changes it
//     auto observer = status.subscribe();                  // one per observer
//     while (co_await observer.changed())
//         show(observer.borrow_and_update());
//
// Thread-safe: every call may come from any thread. The value sits in a Guarded over a std::shared_mutex (readers
// in parallel, writers alone, held only for a copy or a comparison). The version starts at 0 and advances by one
// for each set that really changed the value; it is never reset.

#include "core/guarded.h"
#include "core/wait_list.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace zelvo::core {

namespace detail {

template <class T> struct WatchState {
    explicit WatchState(T initial)
        : value(std::move(initial))
    {
    }

    Guarded<T, std::shared_mutex> value;
    std::atomic<std::uint64_t> version { 0 }; // advanced only inside value.with()

    std::mutex wait_mutex; // taken after value's lock is released, never inside it
    std::size_t senders { 1 }; // under wait_mutex
    bool closed { false }; // under wait_mutex: the last sender is gone
    std::uint64_t next_id { 1 };
    WaitList<void(Result<std::uint64_t>)> waiters; // each completes with the version current at wake-up

    void cancel_waiter(std::uint64_t id)
    {
        std::unique_lock lock(wait_mutex);
        auto waiter = waiters.remove(id);
        lock.unlock();
        if (waiter)
            std::move(*waiter).complete(Result<std::uint64_t>(fail(cancelled_error())));
    }
};

// Completes once the version is past `seen` (with the version current then), or Closed.
template <class T> Task<Result<std::uint64_t>> watch_changed(std::shared_ptr<WatchState<T>> state, std::uint64_t seen)
{
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<std::uint64_t>)>(
        [](auto handler, std::shared_ptr<WatchState<T>> state, std::uint64_t seen) {
            std::unique_lock lock(state->wait_mutex);
            // A set advances the version before it takes the waiters (under this mutex), so a version read here
            // that is not yet past `seen` means the next set will find this waiter.
            auto now = state->version.load();
            if (now > seen || state->closed) {
                bool closed = now <= seen;
                lock.unlock();
                post_completion(std::move(handler),
                    closed ? Result<std::uint64_t>(fail(closed_error())) : Result<std::uint64_t>(now));
                return;
            }
            auto id = state->next_id++;
            auto slot = state->waiters.push(id, std::move(handler));
            cancel_on_request(slot, state, id);
        },
        boost::asio::use_awaitable, std::move(state), seen);
}

} // namespace detail

// One observer of a Watch. Copyable (a copy continues from the same seen version). Not shared between threads
// at once; keep it alive while a changed() on it is awaited. Outlives its Watch: the last value stays readable.
template <class T> class WatchReceiver {
public:
    // Completes when the version has moved past the one this receiver has seen (at once if it already has)
    // and marks the version current at that moment as seen: several changes since the last look are reported
    // once. Closed when every Watch handle is gone and nothing newer is left to see; Cancelled when the
    // awaiting task is cancelled.
    Task<Result<void>> changed()
    {
        auto moved = co_await detail::watch_changed(m_state, m_seen);
        const std::uint64_t version = CO_TRY(moved);
        m_seen = std::max(m_seen, version);
        co_return Result<void> {};
    }

    // A copy of the current value; marks its version as seen.
    T borrow_and_update()
    {
        return m_state->value.read([&](const T& value) {
            m_seen = m_state->version.load();
            return value;
        });
    }

    // A copy of the current value, marking nothing: a change read this way still wakes the next changed().
    T current() const
    {
        return m_state->value.read([](const T& value) { return value; });
    }
    // Whether the value changed since this receiver last looked (no waiting, marks nothing).
    bool has_changed() const { return m_state->version.load() > m_seen; }

    std::uint64_t seen_version() const { return m_seen; }
    // Whether every Watch handle is gone, so that no change can come any more (no waiting, marks nothing).
    bool is_closed() const
    {
        std::lock_guard lock(m_state->wait_mutex);
        return m_state->closed;
    }

private:
    template <class U> friend class Watch;

    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : m_state(std::move(state))
        , m_seen(seen)
    {
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
    std::uint64_t m_seen;
};

// The sender side. Copies are further handles on the same cell (shareable between owners); the cell is closed
// for its receivers when the last handle is destroyed. T is copyable and equality-comparable.
// A moved-from Watch may only be destroyed or assigned to.
template <class T> class Watch {
public:
    explicit Watch(T initial)
        : m_state(std::make_shared<detail::WatchState<T>>(std::move(initial)))
    {
    }

    Watch(const Watch& other)
        : m_state(other.m_state)
    {
        std::lock_guard lock(m_state->wait_mutex);
        ++m_state->senders;
    }
    Watch(Watch&& other) noexcept
        : m_state(std::move(other.m_state))
    {
    }
    Watch& operator=(Watch other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Watch() { release(); }

    // Replaces the value and wakes every waiting receiver, but only when the new value differs (operator==)
    // from the current one; an equal value changes nothing, not even the version. Returns whether it changed.
    bool set(T value)
    {
        bool changed = m_state->value.with([&](T& current) {
            if (current == value)
                return false;
            current = std::move(value);
            m_state->version.fetch_add(1);
            return true;
        });
        if (!changed)
            return false;
        std::unique_lock lock(m_state->wait_mutex);
        auto woken = m_state->waiters.take_all();
        lock.unlock();
        auto now = m_state->version.load();
        for (auto& waiter : woken)
            std::move(waiter).complete(Result<std::uint64_t>(now));
        return true;
    }

    // A copy of the current value, taken under the read lock.
    T get() const
    {
        return m_state->value.read([](const T& value) { return value; });
    }

    std::uint64_t version() const { return m_state->version.load(); }

    // A new receiver that has seen the current version: its first changed() waits for the next change.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(m_state, m_state->version.load()); }

    // How many changed() calls are suspended right now. A snapshot, for diagnostics and tests.
    std::size_t waiting_receivers() const
    {
        std::lock_guard lock(m_state->wait_mutex);
        return m_state->waiters.size();
    }

private:
    void release() noexcept
    {
        auto state = std::move(m_state);
        if (!state)
            return;
        std::unique_lock lock(state->wait_mutex);
        if (--state->senders != 0)
            return;
        state->closed = true;
        auto woken = state->waiters.take_all();
        lock.unlock();
        for (auto& waiter : woken)
            std::move(waiter).complete(Result<std::uint64_t>(fail(detail::closed_error())));
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
};

} // namespace zelvo::core
