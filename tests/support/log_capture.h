#pragma once
// Captures the log records a test's code writes, through the log's record observer. One capture at a time:
// it installs itself on construction and restores the earlier observer when it dies.

#include "core/log.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::test {

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;

    bool operator==(const CapturedRecord&) const = default;
};

// "ERROR zelvo_lib::app: text", for failure messages and whole-list comparisons.
std::string describe(const CapturedRecord& record);
// How GoogleTest prints a record.
inline void PrintTo(const CapturedRecord& record, std::ostream* out)
{
    *out << describe(record);
}

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record so far, in the order written.
    std::vector<CapturedRecord> records() const;
    // The records of one target.
    std::vector<CapturedRecord> records_of(std::string_view target) const;
    // Drops what was captured so far.
    void clear();

    // Blocks until a record satisfies `match` (also one captured before the call) or the deadline passes;
    // returns whether one did. The deadline is a safety net for a broken test, not a measure of speed.
    bool wait_for(std::function<bool(const CapturedRecord&)> match,
        std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

private:
    // Shared with the observer: a writer that took the observer just before the capture ended still finds it.
    struct Records {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<CapturedRecord> list;
    };
    std::shared_ptr<Records> m_records;
    log::RecordObserver m_previous;
};

} // namespace zelvo::test
