#pragma once
// The lifetime of an object that dies before the process (a backend, a connector, a session, a sign-in flow, a
// connection), as the callbacks it hands out see it. The owner holds a Lifetime as a member; work it posts, a
// completion it registers or a thread it starts holds a LifetimeHandle instead of relying on a raw `this`:
//
//     class Session {
//         void start_read()
//         {
//             socket.async_read(m_lifetime.bind([this](Bytes bytes) { on_read(std::move(bytes)); }));
//         }
//         ...
//         core::Lifetime m_lifetime;   // last member: ended first, before the members callbacks touch
//     };
//
//     // A thread that outlives its owner: touch the owner only through run().
//     std::thread([alive = m_lifetime.handle(), this] {
//         while (auto item = wait_for_item())
//             if (!alive.run([&] { take(std::move(*item)); }))
//                 return;     // the owner is gone
//     }).detach();
//
// Guarantees
// - A callback given through a handle runs only while the owner lives, and the owner cannot end while one
//   runs: end() (and so the owner's destructor) waits for callbacks running on other threads, and once end()
//   has begun no callback starts. A callback after the owner's death does nothing.
// - end() does not wait for a callback running on its own thread: an owner ended from inside one of its own
//   callbacks (the last handle of it dropped there) ends at once, and that callback must not touch the owner
//   again after the call that ended it.
// - Handles are cheap to copy, may outlive the owner, and may be used from any thread.
//
// A callback keeps the owner from ending while it runs, so it must not wait for something that waits for the
// owner's end. Where the owner is reached through a std::shared_ptr anyway, a std::weak_ptr locked for the call
// gives the same guarantees; a Lifetime serves owners that are not shared (members, unique_ptr).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelvo::core {

namespace detail {

struct LifetimeState {
    std::mutex mutex;
    std::condition_variable idle;
    bool ended { false };
    // One entry per callback running now, with its thread.
    std::vector<std::thread::id> running;
};

} // namespace detail

class LifetimeHandle {
public:
    // A handle of no owner: run() never runs anything.
    LifetimeHandle() = default;

    // Runs f() when the owner still lives, holding off its end until f returns. Returns whether f ran. An
    // exception from f passes through (the hold ends with it).
    template <class F> bool run(F&& f) const
    {
        if (!enter())
            return false;
        Leave leave { m_state.get() };
        std::forward<F>(f)();
        return true;
    }

    // Whether the owner still lives. Only a hint: it may end right after; use run() to act on it.
    bool alive() const
    {
        if (!m_state)
            return false;
        std::lock_guard lock(m_state->mutex);
        return !m_state->ended;
    }

private:
    friend class Lifetime;
    explicit LifetimeHandle(std::shared_ptr<detail::LifetimeState> state)
        : m_state(std::move(state))
    {
    }

    bool enter() const
    {
        if (!m_state)
            return false;
        std::lock_guard lock(m_state->mutex);
        if (m_state->ended)
            return false;
        m_state->running.push_back(std::this_thread::get_id());
        return true;
    }

    struct Leave {
        detail::LifetimeState* state;
        ~Leave()
        {
            {
                std::lock_guard lock(state->mutex);
                auto& running = state->running;
                for (auto it = running.begin(); it != running.end(); ++it) {
                    if (*it == std::this_thread::get_id()) {
                        running.erase(it);
                        break;
                    }
                }
            }
            state->idle.notify_all();
        }
    };

    std::shared_ptr<detail::LifetimeState> m_state;
};

class Lifetime {
public:
    Lifetime()
        : m_state(std::make_shared<detail::LifetimeState>())
    {
    }
    ~Lifetime() { end(); }
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    LifetimeHandle handle() const { return LifetimeHandle(m_state); }

    // f wrapped so that calling the wrapper calls f (with the wrapper's arguments) only while the owner lives;
    // after the owner's end the wrapper does nothing. f must return void (a callback has no one to answer).
    template <class F> auto bind(F f) const
    {
        return [alive = handle(), f = std::move(f)](auto&&... args) mutable {
            static_assert(std::is_void_v<decltype(f(std::forward<decltype(args)>(args)...))>,
                "a bound callback returns nothing: after the owner's end there would be no value to return");
            alive.run([&] { f(std::forward<decltype(args)>(args)...); });
        };
    }

    // Ends the lifetime: no callback starts from now on, and this returns once every callback running on
    // another thread has returned. Idempotent. Call it first in the owner's destructor when members the
    // callbacks touch would otherwise die before it (a member Lifetime ends only after the members declared
    // after it).
    void end() noexcept
    {
        std::unique_lock lock(m_state->mutex);
        m_state->ended = true;
        const auto self = std::this_thread::get_id();
        m_state->idle.wait(lock, [&] {
            for (auto id : m_state->running)
                if (id != self)
                    return false;
            return true;
        });
    }

private:
    std::shared_ptr<detail::LifetimeState> m_state;
};

} // namespace zelvo::core
