#pragma once
// Helpers for tests of the run time and its primitives. No sleeps: waiting is on real conditions.

#include "core/runtime.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace zelvo::core::test {

// Lets other tasks on the pool run before the calling task carries on.
inline Task<void> yield_now()
{
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Spins (yielding the thread) until pred() holds. For states the primitives expose as snapshots, such as the
// number of parked waiters; the test's own timeout is the only limit.
template <class Pred> void wait_until(Pred pred)
{
    while (!pred())
        std::this_thread::yield();
}

// Installs a reporter that records what it is given, and puts the previous one back on destruction.
class CapturedReports {
public:
    CapturedReports()
        : m_previous(set_unhandled_exception_reporter([this](std::string_view what) {
            // Notified under the lock: the waiting test may destroy this object as soon as it sees the report.
            std::lock_guard lock(m_mutex);
            m_reports.emplace_back(what);
            m_changed.notify_all();
        }))
    {
    }
    ~CapturedReports() { set_unhandled_exception_reporter(std::move(m_previous)); }
    CapturedReports(const CapturedReports&) = delete;
    CapturedReports& operator=(const CapturedReports&) = delete;

    // Blocks until at least `count` reports arrived and returns all of them.
    std::vector<std::string> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_reports.size() >= count; });
        return m_reports;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_reports;
    UnhandledExceptionReporter m_previous;
};

} // namespace zelvo::core::test
