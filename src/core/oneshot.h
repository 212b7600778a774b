#pragma once
// A one-shot reply: one value from one sender to one receiver, used by owners that take messages with replies.
//
//     auto [tx, rx] = make_oneshot<Settings>();
//     owner_inbox.send(LoadSettings { std::move(tx) });
//     auto reply = co_await rx.recv();           // (g++ 12 fails on co_await inside CO_TRY)
//     auto settings = CO_TRY(std::move(reply));
//
// Both sides are move-only and may live on different threads; each side is used by one thread at a time.
// The receiver always learns the outcome: the value, or a Closed error once the sender is gone without sending
// (dropped, or moved-from and destroyed); it never waits forever for a sender that no longer exists.

#include "core/wait_list.h"

#include <condition_variable>
#include <mutex>

namespace zelvo::core {

namespace detail {

template <class T> struct OneshotState {
    std::mutex mutex;
    std::condition_variable settled; // wakes blocking_recv
    std::optional<T> value;
    bool sender_alive { true }; // false once the sender has sent or is gone
    bool receiver_alive { true };
    std::uint64_t next_id { 1 };
    WaitList<void(Result<T>)> waiters; // at most one: the receiver's recv

    void cancel_waiter(std::uint64_t id)
    {
        std::unique_lock lock(mutex);
        auto waiter = waiters.remove(id);
        lock.unlock();
        if (waiter)
            std::move(*waiter).complete(Result<T>(fail(cancelled_error())));
    }
};

} // namespace detail

template <class T> class OneshotReceiver;

template <class T> class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept
    {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    // A sender dropped without sending tells the receiver: Closed.
    ~OneshotSender() { drop(); }

    // Hands the value to the receiver. False when the receiver is gone (the value is dropped) or this sender
    // has already sent: a sender sends at most once, and after the first call it is spent either way.
    bool send(T value) { return deliver(std::move(value), false); }

    // send, but a receiver that already waits goes on at once on this thread where the run time allows it (see
    // dispatch_completion_on), until it next waits, before hand_over returns. For a sender on a task thread
    // that holds no lock and lets the receiver run first, such as a reader handing an answer to its requester:
    // the answer then stays on the thread that read it instead of waking another one.
    bool hand_over(T value) { return deliver(std::move(value), true); }

    // Whether a send would be pointless: the receiver is gone, or this sender is spent.
    bool is_closed() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_alive;
    }

private:
    template <class U> friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }

    bool deliver(T value, bool here)
    {
        auto state = std::move(m_state);
        if (!state)
            return false;
        std::unique_lock lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive)
            return false;
        if (auto waiter = state->waiters.pop_front()) {
            lock.unlock();
            Result<T> delivered(tl::in_place, std::move(value));
            if (here)
                std::move(*waiter).complete_here(std::move(delivered));
            else
                std::move(*waiter).complete(std::move(delivered));
            return true;
        }
        state->value.emplace(std::move(value));
        lock.unlock();
        state->settled.notify_all();
        return true;
    }

    void drop() noexcept
    {
        auto state = std::move(m_state);
        if (!state)
            return;
        std::unique_lock lock(state->mutex);
        state->sender_alive = false;
        auto waiter = state->waiters.pop_front();
        lock.unlock();
        state->settled.notify_all();
        if (waiter)
            std::move(*waiter).complete(Result<T>(fail(detail::closed_error())));
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <class T> class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept
    {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    // The sender's next send returns false; a value already sent is dropped.
    ~OneshotReceiver() { drop(); }

    // The value, once sent. Closed when the sender is gone without sending, or the value was already taken;
    // Cancelled when the awaiting task is cancelled (the value, if it comes later, stays for the next recv).
    // One recv at a time: a second concurrent recv fails with an Internal error.
    Task<Result<T>> recv()
    {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<T>)>(
            [](auto handler, std::shared_ptr<detail::OneshotState<T>> state) {
                auto done
                    = [&handler](Result<T> result) { detail::post_completion(std::move(handler), std::move(result)); };
                if (!state)
                    return done(fail(detail::closed_error()));
                std::unique_lock lock(state->mutex);
                if (state->value) {
                    Result<T> value(tl::in_place, std::move(*state->value));
                    state->value.reset();
                    lock.unlock();
                    return done(std::move(value));
                }
                if (!state->sender_alive) {
                    lock.unlock();
                    return done(fail(detail::closed_error()));
                }
                if (!state->waiters.empty()) {
                    lock.unlock();
                    return done(fail(Error(ErrorKind::Internal, "a one-shot reply is awaited twice at once")));
                }
                auto id = state->next_id++;
                auto slot = state->waiters.push(id, std::move(handler));
                detail::cancel_on_request(slot, state, id);
            },
            boost::asio::use_awaitable, m_state);
    }

    // recv for a plain thread: blocks until the value arrives or the sender is gone. Refused on a task thread
    // (an Internal error, without waiting), where blocking could stall the task the sender runs in.
    Result<T> blocking_recv()
    {
        if (on_task_thread())
            return fail(Error(ErrorKind::Internal, "blocking_recv was called on a task thread"));
        if (!m_state)
            return fail(detail::closed_error());
        std::unique_lock lock(m_state->mutex);
        m_state->settled.wait(lock, [this] { return m_state->value.has_value() || !m_state->sender_alive; });
        if (!m_state->value)
            return fail(detail::closed_error());
        Result<T> value(tl::in_place, std::move(*m_state->value));
        m_state->value.reset();
        return value;
    }

private:
    template <class U> friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }

    void drop() noexcept
    {
        auto state = std::move(m_state);
        if (!state)
            return;
        std::optional<T> unread;
        std::unique_lock lock(state->mutex);
        state->receiver_alive = false;
        unread.swap(state->value);
        // A recv still pending belongs to an operation that outlived its receiver; it ends Closed.
        auto waiter = state->waiters.pop_front();
        lock.unlock();
        if (waiter)
            std::move(*waiter).complete(Result<T>(fail(detail::closed_error())));
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

// A connected sender and receiver.
template <class T> std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot()
{
    auto state = std::make_shared<detail::OneshotState<T>>();
    return { OneshotSender<T>(state), OneshotReceiver<T>(state) };
}

} // namespace zelvo::core
