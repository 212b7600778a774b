#pragma once
// The log file with its own rotation (spdlog's rotating sink numbers and shifts files; this one names each
// rotated file by the time of its rotation and keeps a fixed number of them).
//
// Files, with file name "Zelvo.log":
//   current:  <dir>/Zelvo.log
//   rotated:  <dir>/Zelvo_YYYY-MM-DD_HH-MM-SS.log, the UTC time of the rotation; when that name is taken
//             (two rotations in one second) a counter follows: Zelvo_YYYY-MM-DD_HH-MM-SS_1.log, _2, ...
//             always above every counter already present for that second, so newer never sorts as older.
// Rotation happens
//   (a) at open, when the current file already holds max_file_bytes or more;
//   (b) before a record is appended that would take a non-empty current file past max_file_bytes.
//       A record longer than the maximum goes whole into an empty file.
// A rotation renames the current file (never over an existing file), then deletes the oldest rotated files
// (by the time and counter in their names) until at most keep_rotated remain, then starts a new current
// file. Only regular files whose whole name fits the rotated pattern of this file name are ever deleted;
// the file just rotated is kept unless keep_rotated is 0.
//
// Records are gathered in memory and written together with one write(2), so that a busy log costs no system
// call per record. What is gathered goes to the file
//   - at once with a record of warning level or above (the record and every one before it),
//   - when it reaches kMaxPendingBytes,
//   - kWriteDelay after the first record gathered, by the sink's writer thread (started with that first record),
//   - at flush (log::flush: the program's end, a panic, a second launch handing over, a test that reads the
//     file), before a rotation, and when the sink is destroyed;
// flush_after_fatal_signal pushes what it can from a fatal-signal handler. So an ordinary end, a panic and a
// crash lose nothing that was handed over, and a process killed outright loses at most the last kWriteDelay of
// records below warning level. Files are created with mode 0600 and close on exec.
// When a write, rotation or reopening fails, the sink goes on (keeps the current file, or retries opening it
// at the next record) and says so once on standard error until it succeeds again; it never throws.
//
// Threads: spdlog's base_sink serialises every call with its mutex; the sink may be used from any thread.
// One sink per file: two sinks (or processes) writing the same file would each rotate on their own count.

#include "core/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace zelvo::log {

// The UTC wall clock of the sink: names rotated files. Injected so tests get fixed names.
using TimeSource = std::function<std::chrono::system_clock::time_point()>;

struct FileSinkOptions {
    std::filesystem::path directory; // must exist
    std::string file_name; // one name, no folder: "Zelvo.log"
    std::uint64_t max_file_bytes = 5'000'000;
    unsigned keep_rotated = 3;
};

// Where a rotated name sorts: the stamp "YYYY-MM-DD_HH-MM-SS" (which sorts as text), then the counter
// (0 when the name has none).
struct RotatedKey {
    std::string stamp;
    std::uint64_t counter = 0;
    auto operator<=>(const RotatedKey&) const = default;
};

// Whether `name` is a rotated file of `file_name`, and its key. The stem and the extension must match
// exactly; the stamp must be digits in place; a counter is 1 to 9 digits without a leading zero.
std::optional<RotatedKey> parse_rotated_name(std::string_view name, std::string_view file_name);

// The rotated name of `file_name` for a key (counter 0 gives no counter part).
std::string rotated_name(std::string_view file_name, const RotatedKey& key);

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // How long gathered records below warning level may wait for their write, and how much may wait.
    static constexpr std::chrono::milliseconds kWriteDelay { 250 };
    static constexpr std::size_t kMaxPendingBytes = 64 * 1024;

    // Opens (creating if needed) <directory>/<file_name> for appending, rotating first per (a).
    // Errors: an invalid file name, a zero maximum, a file that cannot be opened or is not a regular file
    // (a symbolic link is refused), a rotation at open that fails.
    static Result<std::shared_ptr<RotatingFileSink>> open(FileSinkOptions options, TimeSource now);
    static Result<std::shared_ptr<RotatingFileSink>> open(FileSinkOptions options); // the system clock

    ~RotatingFileSink() override;

    std::filesystem::path file_path() const { return m_options.directory / m_options.file_name; }

    // For a fatal-signal handler: writes the gathered records unless the sink is in use right now (the crash
    // may have come from inside it). Takes no lock it could wait for and allocates nothing.
    void flush_after_fatal_signal() noexcept;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    RotatingFileSink(FileSinkOptions options, TimeSource now);

    // Renames the current file, prunes, opens a new one. On a failed rename the current file stays in use.
    Result<void> rotate();
    Result<void> open_current();
    void prune(const std::string& just_rotated);
    // Reports on standard error, once until the next success.
    void report_failure(std::string_view what, const Error& error);
    // Writes the gathered records (under the sink's mutex); what cannot be written is dropped and reported.
    void write_pending();
    // Has the writer thread write the gathered records after kWriteDelay (under the sink's mutex).
    void arm_writer();
    void run_writer();

    FileSinkOptions m_options;
    TimeSource m_now;
    int m_fd { -1 }; // -1 after a rotation whose new file could not be opened: retried at the next record
    std::uint64_t m_size { 0 };
    bool m_failing { false }; // a failure was reported on standard error and nothing has succeeded since
    std::string m_pending; // formatted records not yet written, oldest first (counted in m_size)

    // The writer thread and its signal; its mutex is taken after the sink's, never around it.
    std::mutex m_writer_mutex;
    std::condition_variable m_writer_wake;
    bool m_armed { false }; // records wait for the writer
    bool m_stopping { false }; // the sink is being destroyed
    std::thread m_writer;
};

} // namespace zelvo::log
