#pragma once
// Building blocks of the run time's waiting primitives (oneshot, watch, channel, async mutex): a queue of
// suspended operations and the hook that withdraws one when its task is cancelled.
//
// The pattern every primitive follows: its shared state has a std::mutex held only for a few instructions
// (never across an await); an operation that must wait records its completion handler in a WaitList under that
// mutex; whoever makes it ready takes the entry out under the mutex and completes it after releasing the mutex,
// through post_completion (on the waiting task's own strand, never inline). A primitive may offer an explicit
// hand-over that completes inline instead (complete_here), for a caller that knows it may be re-entered there.

#include "core/runtime.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace zelvo::core::detail {

// Suspended operations of one primitive, first come first served. Not thread-safe: the owner holds its mutex
// around every call.
template <class Signature, class Payload = std::monostate> class WaitList {
public:
    struct Entry {
        std::uint64_t id;
        // Taken from the handler before it is type-erased: any_completion_handler's own executor cannot be told
        // to never run the handler inline, which completion needs.
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<Signature> handler;
        Payload payload;

        // Completes the waiting operation on its own executor. Call without holding the owner's mutex.
        template <class... Args> void complete(Args... args) &&
        {
            post_completion_on(executor, std::move(handler), std::move(args)...);
        }

        // Completes the waiting operation at once on the calling thread when that can be done within the run
        // time's rules (a task thread, the waiting task's strand free), else as complete does. The waiting task
        // then runs here until it next waits, before the caller goes on: call it holding no lock, at a point
        // where the caller may be re-entered.
        template <class... Args> void complete_here(Args... args) &&
        {
            dispatch_completion_on(executor, std::move(handler), std::move(args)...);
        }
    };

    bool empty() const { return m_entries.empty(); }
    std::size_t size() const { return m_entries.size(); }

    // Queues a waiting operation. Returns the cancellation slot to hook (cancel_on_request) for it: the
    // type-erased handler's own slot, because erasing it connects a forwarder into the original handler's slot,
    // replacing whatever was there.
    template <class Handler>
    boost::asio::cancellation_slot push(std::uint64_t id, Handler&& handler, Payload payload = {})
    {
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler, task_executor());
        m_entries.push_back({ id, std::move(executor), std::forward<Handler>(handler), std::move(payload) });
        return m_entries.back().handler.get_cancellation_slot();
    }

    std::optional<Entry> pop_front()
    {
        if (m_entries.empty())
            return std::nullopt;
        std::optional<Entry> entry(std::move(m_entries.front()));
        m_entries.pop_front();
        return entry;
    }

    // The entry with this id, if it is still waiting.
    std::optional<Entry> remove(std::uint64_t id)
    {
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->id == id) {
                std::optional<Entry> entry(std::move(*it));
                m_entries.erase(it);
                return entry;
            }
        }
        return std::nullopt;
    }

    std::deque<Entry> take_all() { return std::exchange(m_entries, {}); }

private:
    std::deque<Entry> m_entries;
};

// Arranges that a cancellation request on `slot` (with_timeout, or any Asio cancellation source) calls
// state->cancel_waiter(id), which must remove the waiter under the state's mutex and, if it was still waiting,
// complete it. The hook holds the state weakly. Call it with the slot WaitList::push returned, while still
// holding the state's mutex, from the initiating function (the slot belongs to the waiting task and is only
// touched on its strand).
template <class State>
void cancel_on_request(boost::asio::cancellation_slot slot, const std::shared_ptr<State>& state, std::uint64_t id)
{
    if (!slot.is_connected())
        return;
    slot.assign([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type) {
        if (auto strong = weak.lock())
            strong->cancel_waiter(id);
    });
}

// Values are put into Result<T> with tl::in_place throughout: T may itself be a Result (a reply that can fail),
// and tl::expected's converting constructor would otherwise take a Result<X> apart instead of holding it.

inline Error closed_error()
{
    return Error(ErrorKind::Closed, {});
}

inline Error cancelled_error()
{
    return Error(ErrorKind::Cancelled, {});
}

} // namespace zelvo::core::detail
