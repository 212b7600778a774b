#include "core/clock.h"

namespace zelvo::core {

namespace {

class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

// 2025-01-01T00:00:00Z: a fixed start keeps tests that print or compare wall times reproducible.
constexpr std::chrono::seconds fake_wall_start { 1735689600 };
// Far enough from the steady clock's zero that rewinding a test's worth of time stays positive.
constexpr std::chrono::hours fake_monotonic_start { 24 * 365 };

} // namespace

Clock& system_clock()
{
    // Stateless, so one instance serves every thread; a function-local static is built thread-safely.
    static RealClock clock;
    return clock;
}

FakeClock::FakeClock()
    : m_monotonic(fake_monotonic_start)
    , m_wall(fake_wall_start)
{
}

std::chrono::steady_clock::time_point FakeClock::monotonic_now() const
{
    std::lock_guard lock(m_mutex);
    return m_monotonic;
}

std::chrono::system_clock::time_point FakeClock::wall_now() const
{
    std::lock_guard lock(m_mutex);
    return m_wall;
}

void FakeClock::advance(std::chrono::nanoseconds by)
{
    std::lock_guard lock(m_mutex);
    m_monotonic += by;
    m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
}

void FakeClock::rewind(std::chrono::nanoseconds by)
{
    std::lock_guard lock(m_mutex);
    m_monotonic -= by;
}

} // namespace zelvo::core
