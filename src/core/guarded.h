#pragma once
// State shared by several threads, reachable only inside a locked call.
//
//     struct Counters { int seen = 0; std::vector<std::string> names; };
//     core::Guarded<Counters> counters;
//     counters.with([&](Counters& c) { ++c.seen; c.names.push_back(name); });
//     int seen = counters.with([](const Counters& c) { return c.seen; });
//
// A managed state keeps its Guarded private and offers operations (take(), set(...)) built on with(), so its
// callers never see a lock at all.
//
// State read far more often than it changes sits behind a reader lock: Guarded<T, std::shared_mutex> adds read(),
// which runs f(const T&) under the shared lock, side by side with other readers; with() still runs alone.
//
//     core::Guarded<Flags, std::shared_mutex> flags;
//     bool on = flags.read([](const Flags& f) { return f.enabled; });
//
// Contract of with() and read(): the function runs on the calling thread with the lock held and its result is returned
// by value; a reference into the state cannot be returned (refused at compile time), and no pointer into it may be kept
// past the call. Keep the call short: no await (the function is a plain call, so a co_await cannot sit inside it; never
// hold on to the state across one by other means), no call back into the same Guarded (the lock is not recursive), no
// slow I/O unless the state's own contract says the lock covers it. An exception from the function releases the lock
// and passes through.

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace zelvo::core {

template <class T, class Mutex = std::mutex> class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args)
        : m_value(std::forward<Args>(args)...)
    {
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs f(T&) under the lock and returns its result. Any thread.
    template <class F> std::invoke_result_t<F, T&> with(F&& f)
    {
        static_assert(!std::is_reference_v<std::invoke_result_t<F, T&>>,
            "a reference into guarded state would outlive the lock: return a copy");
        std::lock_guard lock(m_mutex);
        return std::invoke(std::forward<F>(f), m_value);
    }

    // Runs f(const T&) under the lock and returns its result. Any thread.
    template <class F> std::invoke_result_t<F, const T&> with(F&& f) const
    {
        static_assert(!std::is_reference_v<std::invoke_result_t<F, const T&>>,
            "a reference into guarded state would outlive the lock: return a copy");
        std::lock_guard lock(m_mutex);
        return std::invoke(std::forward<F>(f), m_value);
    }

    // Runs f(const T&) under the shared lock and returns its result: readers run side by side, never beside a
    // with(). Only over a mutex with a shared mode. Any thread.
    template <class F>
    requires requires(Mutex& mutex) { mutex.lock_shared(); }
    std::invoke_result_t<F, const T&> read(F&& f) const
    {
        static_assert(!std::is_reference_v<std::invoke_result_t<F, const T&>>,
            "a reference into guarded state would outlive the lock: return a copy");
        std::shared_lock lock(m_mutex);
        return std::invoke(std::forward<F>(f), std::as_const(m_value));
    }

private:
    mutable Mutex m_mutex;
    T m_value;
};

} // namespace zelvo::core
