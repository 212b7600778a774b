#include "core/clock.h"

#include "core/runtime.h"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace zelvo::core {

namespace {

// A timer of the run time on a strand of its own: the wait is started and cancelled on that strand, so the
// timer is never touched by two threads at once. The pending wait owns the timer and the wake function; both
// go when it ends, fired or cancelled.
class TimerAlarm final : public ClockAlarm {
public:
    TimerAlarm(std::chrono::steady_clock::time_point deadline, std::function<void()> wake)
        : m_strand(boost::asio::make_strand(task_executor()))
        , m_timer(std::make_shared<boost::asio::steady_timer>(m_strand, deadline))
    {
        boost::asio::post(m_strand, [timer = m_timer, wake = std::move(wake)]() mutable {
            timer->async_wait([timer, wake = std::move(wake)](const boost::system::error_code& error) {
                if (!error)
                    wake();
            });
        });
    }

    void cancel() override
    {
        boost::asio::post(m_strand, [timer = m_timer] { timer->cancel(); });
    }

private:
    boost::asio::strand<TaskExecutor> m_strand;
    std::shared_ptr<boost::asio::steady_timer> m_timer;
};

class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }

    std::unique_ptr<ClockAlarm> start_alarm(
        std::chrono::steady_clock::time_point deadline, std::function<void()> wake) const override
    {
        return std::make_unique<TimerAlarm>(deadline, std::move(wake));
    }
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

class FakeClock::Alarm final : public ClockAlarm {
public:
    Alarm(const FakeClock& clock, AlarmKey key)
        : m_clock(clock)
        , m_key(key)
    {
    }

    void cancel() override { m_clock.cancel_alarm(m_key); }

private:
    const FakeClock& m_clock;
    AlarmKey m_key;
};

FakeClock::FakeClock()
    : m_monotonic(fake_monotonic_start)
    , m_wall(fake_wall_start)
{
}

FakeClock::~FakeClock()
{
    // Destroyed outside the lock: a wake function may own objects whose destructors call back into the clock.
    std::map<AlarmKey, std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_alarms);
    }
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
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(m_mutex);
        m_monotonic += by;
        m_wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
        auto end = m_alarms.begin();
        while (end != m_alarms.end() && end->first.first <= m_monotonic)
            ++end;
        for (auto it = m_alarms.begin(); it != end; ++it)
            due.push_back(std::move(it->second));
        m_alarms.erase(m_alarms.begin(), end);
    }
    for (auto& wake : due)
        wake();
}

void FakeClock::rewind(std::chrono::nanoseconds by)
{
    std::lock_guard lock(m_mutex);
    m_monotonic -= by;
}

std::unique_ptr<ClockAlarm> FakeClock::start_alarm(
    std::chrono::steady_clock::time_point deadline, std::function<void()> wake) const
{
    std::unique_lock lock(m_mutex);
    const AlarmKey key { deadline, m_next_alarm++ };
    if (deadline <= m_monotonic) {
        lock.unlock();
        wake();
    } else {
        m_alarms.emplace(key, std::move(wake));
    }
    return std::make_unique<Alarm>(*this, key);
}

std::size_t FakeClock::pending_alarms() const
{
    std::lock_guard lock(m_mutex);
    return m_alarms.size();
}

void FakeClock::cancel_alarm(const AlarmKey& key) const
{
    std::function<void()> dropped;
    std::lock_guard lock(m_mutex);
    auto it = m_alarms.find(key);
    if (it == m_alarms.end())
        return;
    dropped = std::move(it->second);
    m_alarms.erase(it);
    // `dropped` is declared before the lock, so it is destroyed after the lock is released.
}

} // namespace zelvo::core
