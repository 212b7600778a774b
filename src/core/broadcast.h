#pragma once
// A broadcast channel: every message published goes, as a copy, to each receiver subscribed at that moment.
//
//     Broadcast<Url> channel(16);
//     auto receiver = channel.subscribe();          // before the event that makes the message
//     channel.publish(url);                         // no receiver: nothing happens
//     auto next = co_await receiver.recv();         // (g++ 12 fails on co_await inside CO_TRY)
//
// Each receiver has room for `capacity` messages that it has not received yet. A receiver that falls further
// behind loses its oldest messages, never a newer one; its next recv reports how many were lost (an error of
// kind Message, "missed N messages"), and the recv after that goes on with the oldest message still kept.
// Publishing never waits and never fails.
//
// Thread-safe: publish and subscribe from any thread; each receiver is used by one task at a time. The channel
// outlives nothing: receivers hold their own queue, so a receiver may outlive its channel (it then drains what
// it has and reports Closed).

#include "core/wait_list.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo::core {

namespace detail {

// The queue of one receiver.
template <class T> struct BroadcastQueue {
    explicit BroadcastQueue(std::size_t capacity)
        : capacity(capacity)
    {
    }

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> items; // never more than capacity
    std::uint64_t missed { 0 }; // lost since the last recv
    bool closed { false }; // the channel is gone: nothing more arrives
    std::uint64_t next_id { 1 };
    detail::WaitList<void(Result<T>)> receiving; // the receiver's recv while the queue is empty

    void cancel_waiter(std::uint64_t id)
    {
        std::unique_lock lock(mutex);
        auto waiter = receiving.remove(id);
        lock.unlock();
        if (waiter)
            std::move(*waiter).complete(Result<T>(fail(detail::cancelled_error())));
    }

    // Hands a copy to the waiting recv, or keeps it (dropping the oldest when full).
    void deliver(const T& message)
    {
        std::unique_lock lock(mutex);
        if (auto waiter = receiving.pop_front()) {
            lock.unlock();
            std::move(*waiter).complete(Result<T>(tl::in_place, message));
            return;
        }
        if (capacity == 0) {
            ++missed;
            return;
        }
        if (items.size() == capacity) {
            items.pop_front();
            ++missed;
        }
        items.push_back(message);
    }

    void close()
    {
        std::unique_lock lock(mutex);
        closed = true;
        auto waiters = receiving.take_all();
        lock.unlock();
        for (auto& waiter : waiters)
            std::move(waiter).complete(Result<T>(fail(detail::closed_error())));
    }
};

inline Error missed_messages_error(std::uint64_t count)
{
    return Error::message("missed " + std::to_string(count) + " messages");
}

} // namespace detail

template <class T> class Broadcast;

// One subscription. Move-only; destroying it unsubscribes.
template <class T> class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

    // The next message, waiting while there is none. "missed N messages" once after messages were lost;
    // Closed when the channel is gone and every kept message was received; Cancelled when the awaiting task
    // is cancelled. One recv at a time.
    core::Task<Result<T>> recv()
    {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<T>)>(
            [](auto handler, std::shared_ptr<detail::BroadcastQueue<T>> queue) {
                std::unique_lock lock(queue->mutex);
                std::optional<Result<T>> ready;
                if (queue->missed != 0) {
                    ready.emplace(fail(detail::missed_messages_error(std::exchange(queue->missed, 0))));
                } else if (!queue->items.empty()) {
                    ready.emplace(tl::in_place, std::move(queue->items.front()));
                    queue->items.pop_front();
                } else if (queue->closed) {
                    ready.emplace(fail(detail::closed_error()));
                } else if (!queue->receiving.empty()) {
                    ready.emplace(fail(Error(ErrorKind::Internal, "a broadcast receiver is awaited twice at once")));
                }
                if (ready) {
                    lock.unlock();
                    return detail::post_completion(std::move(handler), std::move(*ready));
                }
                auto id = queue->next_id++;
                auto slot = queue->receiving.push(id, std::move(handler));
                detail::cancel_on_request(slot, queue, id);
            },
            boost::asio::use_awaitable, m_queue);
    }

private:
    friend class Broadcast<T>;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastQueue<T>> queue)
        : m_queue(std::move(queue))
    {
    }

    std::shared_ptr<detail::BroadcastQueue<T>> m_queue;
};

template <class T> class Broadcast {
public:
    explicit Broadcast(std::size_t capacity)
        : m_capacity(capacity)
    {
    }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    ~Broadcast()
    {
        for (auto& weak : m_queues)
            if (auto queue = weak.lock())
                queue->close();
    }

    // A receiver of every message published after this call.
    BroadcastReceiver<T> subscribe()
    {
        auto queue = std::make_shared<detail::BroadcastQueue<T>>(m_capacity);
        std::lock_guard lock(m_mutex);
        prune();
        m_queues.push_back(queue);
        return BroadcastReceiver<T>(std::move(queue));
    }

    // A copy to every receiver alive now; nothing (and no error) when there is none. The channel's lock is held
    // while the copies are handed out, so concurrent publishes reach every receiver in the same order.
    void publish(const T& message)
    {
        std::lock_guard lock(m_mutex);
        for (auto& weak : m_queues)
            if (auto queue = weak.lock())
                queue->deliver(message);
        prune();
    }

    // How many receivers are alive now. A snapshot, for diagnostics and tests.
    std::size_t receiver_count() const
    {
        std::lock_guard lock(m_mutex);
        std::size_t count = 0;
        for (const auto& weak : m_queues)
            count += weak.expired() ? 0 : 1;
        return count;
    }

    // How many receivers are suspended in recv right now. A snapshot, for diagnostics and tests.
    std::size_t waiting_receivers() const
    {
        std::lock_guard lock(m_mutex);
        std::size_t count = 0;
        for (const auto& weak : m_queues) {
            if (auto queue = weak.lock()) {
                std::lock_guard queue_lock(queue->mutex);
                count += queue->receiving.size();
            }
        }
        return count;
    }

    std::size_t capacity() const { return m_capacity; }

private:
    // Forgets receivers that are gone. Called with m_mutex held.
    void prune()
    {
        std::erase_if(m_queues, [](const std::weak_ptr<detail::BroadcastQueue<T>>& weak) { return weak.expired(); });
    }

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<detail::BroadcastQueue<T>>> m_queues;
};

} // namespace zelvo::core
