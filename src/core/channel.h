#pragma once
// A bounded multi-producer, single-consumer channel: the inbox of an owner that takes messages.
//
//     auto [tx, rx] = make_channel<Command>(32);
//     spawn(run_owner(std::move(rx)));         // while (auto command = co_await rx.recv()) ...
//     auto sent = co_await tx.send(Command { ... });   // (g++ 12 fails on co_await inside CO_TRY)
//     CO_TRY(std::move(sent));
//
// Thread-safe: senders on any threads, the receiver on one task at a time. Items arrive in the order their sends
// were accepted (a send that had to wait is accepted when its turn comes, first come first served).
// Ending: when every sender is gone, the receiver still gets every item accepted before, then Closed; when the
// receiver is gone, sends fail with Closed and items not yet received are dropped.

#include "core/wait_list.h"

#include <mutex>

namespace zelvo::core {

namespace detail {

template <class T> struct ChannelState {
    explicit ChannelState(std::size_t capacity)
        : capacity(capacity)
    {
    }

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> buffer; // never more than capacity items
    std::size_t senders { 1 };
    bool receiver_alive { true };
    std::uint64_t next_id { 1 };
    // The receiver's recv, when the buffer is empty and no send waits (at most one entry).
    WaitList<void(Result<T>)> receiving;
    // Sends waiting for room, each holding its item. Only non-empty while the buffer is full.
    WaitList<void(Result<void>), T> sending;
    // The receiver's ready, while there is nothing to take and a sender is left (at most one entry).
    WaitList<void(Result<void>)> ready_waiters;

    void cancel_waiter(std::uint64_t id)
    {
        std::unique_lock lock(mutex);
        auto receiver = receiving.remove(id);
        decltype(sending.remove(id)) sender;
        if (!receiver)
            sender = sending.remove(id);
        decltype(ready_waiters.remove(id)) ready;
        if (!receiver && !sender)
            ready = ready_waiters.remove(id);
        lock.unlock();
        if (ready)
            std::move(*ready).complete(Result<void>(fail(cancelled_error())));
        if (receiver)
            std::move(*receiver).complete(Result<T>(fail(cancelled_error())));
        // A cancelled send is withdrawn with its item: it is never delivered.
        if (sender)
            std::move(*sender).complete(Result<void>(fail(cancelled_error())));
    }

    // Hands `item` to a waiting recv or the buffer, if either can take it now. Called with `mutex` held through
    // `lock`; releases it when it hands the item to a waiting recv. Returns the item back when there is no room.
    std::optional<T> offer(std::unique_lock<std::mutex>& lock, T&& item)
    {
        if (auto receiver = receiving.pop_front()) {
            lock.unlock();
            std::move(*receiver).complete(Result<T>(tl::in_place, std::move(item)));
            return std::nullopt;
        }
        if (buffer.size() < capacity) {
            buffer.push_back(std::move(item));
            return std::nullopt;
        }
        return std::optional<T>(std::move(item));
    }

    // Wakes a waiting ready: something can be taken now (or nothing ever will). Called with `mutex` held through
    // `lock` (or already released); releases it.
    void wake_ready(std::unique_lock<std::mutex>& lock)
    {
        if (!lock.owns_lock())
            lock.lock();
        auto woken = ready_waiters.take_all();
        lock.unlock();
        for (auto& waiter : woken)
            std::move(waiter).complete(Result<void> {});
    }
};

} // namespace detail

template <class T> class ChannelReceiver;

// A sending handle. Copyable: each copy is one more sender, and the channel closes for the receiver when the
// last one is destroyed. A moved-from sender may only be destroyed or assigned to.
template <class T> class ChannelSender {
public:
    ChannelSender(const ChannelSender& other)
        : m_state(other.m_state)
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    ChannelSender(ChannelSender&& other) noexcept
        : m_state(std::move(other.m_state))
    {
    }
    ChannelSender& operator=(ChannelSender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~ChannelSender() { release(); }

    // Queues the item, waiting while the channel is full. Closed when the receiver is gone (the item is
    // dropped); Cancelled when the awaiting task is cancelled while waiting (the item is withdrawn, never
    // delivered). Does not use this handle after the call: the operation keeps the channel alive itself.
    Task<Result<void>> send(T item) const
    {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<void>)>(
            [](auto handler, std::shared_ptr<detail::ChannelState<T>> state, T item) {
                std::unique_lock lock(state->mutex);
                if (!state->receiver_alive) {
                    lock.unlock();
                    return detail::post_completion(std::move(handler), Result<void>(fail(detail::closed_error())));
                }
                auto refused = state->offer(lock, std::move(item));
                if (!refused) {
                    state->wake_ready(lock);
                    return detail::post_completion(std::move(handler), Result<void> {});
                }
                auto id = state->next_id++;
                auto slot = state->sending.push(id, std::move(handler), std::move(*refused));
                detail::cancel_on_request(slot, state, id);
                state->wake_ready(lock); // with capacity 0 a waiting send is what the receiver can take
            },
            boost::asio::use_awaitable, m_state, std::move(item));
    }

    // Queues the item if there is room now. Fails with Closed when the receiver is gone and with the message
    // "channel full" (kind Message) when there is no room; the item is dropped in both cases.
    Result<void> try_send(T item) const
    {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->receiver_alive)
            return fail(detail::closed_error());
        auto refused = m_state->offer(lock, std::move(item));
        if (refused)
            return fail("channel full");
        m_state->wake_ready(lock);
        return {};
    }

    // Whether the receiver is gone.
    bool is_closed() const
    {
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_alive;
    }

private:
    template <class U> friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);

    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }

    void release() noexcept
    {
        auto state = std::move(m_state);
        if (!state)
            return;
        std::unique_lock lock(state->mutex);
        if (--state->senders != 0)
            return;
        // A waiting recv means the buffer is empty and no send waits: nothing more can ever arrive.
        auto receiver = state->receiving.pop_front();
        auto ready = state->ready_waiters.take_all();
        lock.unlock();
        if (receiver)
            std::move(*receiver).complete(Result<T>(fail(detail::closed_error())));
        for (auto& waiter : ready)
            std::move(waiter).complete(Result<void> {});
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// The receiving end. Move-only. Destroying it closes the channel for the senders.
template <class T> class ChannelReceiver {
public:
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { release(); }

    // The next item, waiting while there is none. Closed once every sender is gone and every accepted item has
    // been received; Cancelled when the awaiting task is cancelled. One recv at a time: a second concurrent recv
    // fails with an Internal error.
    Task<Result<T>> recv()
    {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<T>)>(
            [](auto handler, std::shared_ptr<detail::ChannelState<T>> state) {
                if (!state)
                    return detail::post_completion(std::move(handler), Result<T>(fail(detail::closed_error())));
                std::unique_lock lock(state->mutex);
                std::optional<T> item;
                if (!state->buffer.empty()) {
                    item.emplace(std::move(state->buffer.front()));
                    state->buffer.pop_front();
                }
                // The first waiting send takes the freed place (or, with capacity 0, hands its item over).
                auto sender = state->sending.pop_front();
                if (sender) {
                    if (item)
                        state->buffer.push_back(std::move(sender->payload));
                    else
                        item.emplace(std::move(sender->payload));
                }
                if (item) {
                    lock.unlock();
                    detail::post_completion(std::move(handler), Result<T>(tl::in_place, std::move(*item)));
                    if (sender)
                        std::move(*sender).complete(Result<void> {});
                    return;
                }
                if (state->senders == 0 || !state->receiving.empty()) {
                    bool twice = state->senders != 0;
                    lock.unlock();
                    return detail::post_completion(std::move(handler),
                        Result<T>(fail(twice ? Error(ErrorKind::Internal, "a channel is received from twice at once")
                                             : detail::closed_error())));
                }
                auto id = state->next_id++;
                auto slot = state->receiving.push(id, std::move(handler));
                detail::cancel_on_request(slot, state, id);
            },
            boost::asio::use_awaitable, m_state);
    }

    // The next item if one can be taken now, none if not; Closed once every sender is gone and every accepted
    // item has been received. Never waits. Takes an item exactly as recv would (a waiting send moves up).
    Result<std::optional<T>> try_recv()
    {
        if (!m_state)
            return fail(detail::closed_error());
        std::unique_lock lock(m_state->mutex);
        std::optional<T> item;
        if (!m_state->buffer.empty()) {
            item.emplace(std::move(m_state->buffer.front()));
            m_state->buffer.pop_front();
        }
        auto sender = m_state->sending.pop_front();
        if (sender) {
            if (item)
                m_state->buffer.push_back(std::move(sender->payload));
            else
                item.emplace(std::move(sender->payload));
        }
        bool closed = !item && m_state->senders == 0;
        lock.unlock();
        if (sender)
            std::move(*sender).complete(Result<void> {});
        if (closed)
            return fail(detail::closed_error());
        return item;
    }

    // Completes, taking nothing, once try_recv would not come back empty: an item is waiting or every sender is
    // gone. For an owner that waits on several sources at once and then looks at each in an order of its own, so
    // that no item is ever taken by a wait that loses a race. Cancelled when the awaiting task is cancelled; one
    // ready at a time.
    Task<Result<void>> ready()
    {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<void>)>(
            [](auto handler, std::shared_ptr<detail::ChannelState<T>> state) {
                if (!state)
                    return detail::post_completion(std::move(handler), Result<void>(fail(detail::closed_error())));
                std::unique_lock lock(state->mutex);
                if (!state->buffer.empty() || !state->sending.empty() || state->senders == 0) {
                    lock.unlock();
                    return detail::post_completion(std::move(handler), Result<void> {});
                }
                auto id = state->next_id++;
                auto slot = state->ready_waiters.push(id, std::move(handler));
                detail::cancel_on_request(slot, state, id);
            },
            boost::asio::use_awaitable, m_state);
    }

private:
    template <class U> friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);

    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }

    void release() noexcept
    {
        auto state = std::move(m_state);
        if (!state)
            return;
        std::deque<T> unread;
        std::unique_lock lock(state->mutex);
        state->receiver_alive = false;
        unread.swap(state->buffer);
        auto waiting_sends = state->sending.take_all();
        // A recv still pending belongs to an operation that outlived its receiver; it ends Closed.
        auto receiver = state->receiving.pop_front();
        auto ready = state->ready_waiters.take_all();
        lock.unlock();
        for (auto& waiter : ready)
            std::move(waiter).complete(Result<void>(fail(detail::closed_error())));
        for (auto& send : waiting_sends)
            std::move(send).complete(Result<void>(fail(detail::closed_error())));
        if (receiver)
            std::move(*receiver).complete(Result<T>(fail(detail::closed_error())));
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// A connected sender and receiver. `capacity` items fit in the channel before send waits; 0 makes every send
// wait until the receiver takes its item.
template <class T> std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity)
{
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return { ChannelSender<T>(state), ChannelReceiver<T>(state) };
}

} // namespace zelvo::core
