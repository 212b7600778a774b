/*
 * Implements the log capture. The constructor installs a record observer that appends each record
 * to the shared Records block and notifies its condition variable; the destructor puts the
 * previous observer back. Every query copies or scans the list under the same mutex.
 */
#include "support/log_capture.h"

#include <fmt/format.h>

namespace zelvo::test {

std::string describe(const CapturedRecord& record)
{
    static constexpr const char* kLevels[] = { "TRACE", "DEBUG", "INFO", "WARN", "ERROR" };
    return fmt::format("{} {}: {}", kLevels[static_cast<int>(record.level)], record.target, record.message);
}

LogCapture::LogCapture()
    : m_records(std::make_shared<Records>())
{
    m_previous = log::set_record_observer(
        [records = m_records](log::Level level, std::string_view target, std::string_view message) {
            {
                std::lock_guard lock(records->mutex);
                records->list.push_back({ level, std::string(target), std::string(message) });
            }
            // Notified after the lock is released, so a woken waiter can take the mutex at once.
            records->changed.notify_all();
        });
}

LogCapture::~LogCapture()
{
    // Restores the observer that was installed before this capture, so captures must end in the
    // reverse order of their creation.
    log::set_record_observer(std::move(m_previous));
}

std::vector<CapturedRecord> LogCapture::records() const
{
    std::lock_guard lock(m_records->mutex);
    return m_records->list;
}

std::vector<CapturedRecord> LogCapture::records_of(std::string_view target) const
{
    std::lock_guard lock(m_records->mutex);
    std::vector<CapturedRecord> found;
    for (const auto& record : m_records->list)
        if (record.target == target)
            found.push_back(record);
    return found;
}

void LogCapture::clear()
{
    std::lock_guard lock(m_records->mutex);
    m_records->list.clear();
}

bool LogCapture::wait_for(std::function<bool(const CapturedRecord&)> match, std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(m_records->mutex);
    // The predicate runs with the mutex held, so match must not write log records: the observer
    // would block on the same mutex.
    return m_records->changed.wait_for(lock, deadline, [&] {
        for (const auto& record : m_records->list)
            if (match(record))
                return true;
        return false;
    });
}

} // namespace zelvo::test
