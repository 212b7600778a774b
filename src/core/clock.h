#pragma once
// Time is injected: code that measures or waits on time takes a Clock&, and tests advance a FakeClock.

#include <chrono>
#include <mutex>

namespace zelvo::core {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The real clocks. Thread-safe.
Clock& system_clock();

// A clock that moves only when told. Thread-safe. It starts at a fixed instant (wall time
// 2025-01-01T00:00:00Z) so runs are reproducible; advance() moves both readings by the same amount.
class FakeClock final : public Clock {
public:
    FakeClock();
    std::chrono::steady_clock::time_point monotonic_now() const override;
    std::chrono::system_clock::time_point wall_now() const override;
    void advance(std::chrono::nanoseconds by);
    // Moves the monotonic reading back (to test clocks that read earlier than a stored instant).
    void rewind(std::chrono::nanoseconds by);

private:
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_monotonic;
    std::chrono::system_clock::time_point m_wall;
};

} // namespace zelvo::core
