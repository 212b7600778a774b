#pragma once
// Time is injected: code that measures or waits on time takes a Clock&, and tests advance a FakeClock.
// A task waits on a clock with core::sleep_for / core::sleep_until (core/clock_sleep.h), which stand on the
// alarms below.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace zelvo::core {

// A wake-up that a clock owes (Clock::start_alarm). Destroying the handle does not withdraw the alarm; cancel()
// does.
class ClockAlarm {
public:
    virtual ~ClockAlarm() = default;
    // Withdraws the alarm: its wake function is then never called (unless it is already running) and the clock
    // lets go of it soon (the fake clock at once). Any thread, any number of times; the clock must still exist.
    virtual void cancel() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;

    // Calls `wake` once when monotonic_now() has reached `deadline` (at once when it already has), on some
    // thread: the system clock's on the task pool, the fake clock's on the thread that moves it past the
    // deadline, or the caller's own when the deadline has already passed, so `wake` must not need a lock its
    // caller may hold. A clock that is destroyed first drops its alarms uncalled (their functions are destroyed).
    // Thread-safe.
    virtual std::unique_ptr<ClockAlarm> start_alarm(
        std::chrono::steady_clock::time_point deadline, std::function<void()> wake) const = 0;
};

// The real clocks. Thread-safe. Its alarms are timers of the run time (core/runtime.h).
Clock& system_clock();

// A clock that moves only when told. Thread-safe. It starts at a fixed instant (wall time
// 2025-01-01T00:00:00Z) so runs are reproducible; advance() moves both readings by the same amount.
class FakeClock final : public Clock {
public:
    FakeClock();
    // Drops the alarms still pending without calling them.
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    std::chrono::steady_clock::time_point monotonic_now() const override;
    std::chrono::system_clock::time_point wall_now() const override;
    // Moves both readings forward, then calls, on the calling thread and in deadline order (ties in the order
    // they were started), the wake function of every alarm whose deadline the monotonic reading has reached.
    // No lock of the clock is held while they run.
    void advance(std::chrono::nanoseconds by);
    // Moves the monotonic reading back (to test clocks that read earlier than a stored instant). Wakes nothing;
    // pending alarms keep their deadlines.
    void rewind(std::chrono::nanoseconds by);

    std::unique_ptr<ClockAlarm> start_alarm(
        std::chrono::steady_clock::time_point deadline, std::function<void()> wake) const override;

    // The number of alarms started and neither called nor cancelled yet: a test waits until its task is asleep
    // before it advances the clock.
    std::size_t pending_alarms() const;

private:
    class Alarm;
    using AlarmKey = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

    void cancel_alarm(const AlarmKey& key) const;

    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_monotonic;
    std::chrono::system_clock::time_point m_wall;
    // Keyed by deadline, then by a start counter, so the map's order is the firing order.
    mutable std::map<AlarmKey, std::function<void()>> m_alarms;
    mutable std::uint64_t m_next_alarm { 0 };
};

} // namespace zelvo::core
