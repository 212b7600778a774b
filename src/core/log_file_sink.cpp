/*
 * Formats each record, gathers it in memory and writes batches to a current log file, which is
 * renamed to a time-stamped name and replaced when it would grow past the size limit. open checks
 * the options, opens the file and may rotate at once. sink_it_ then decides for each record
 * whether to rotate, write now, or arm a writer thread that calls flush after a delay. rotate
 * builds a name from the UTC stamp and the counters already on disk, renames without replacing,
 * prunes the oldest rotated files and reopens.
 */
#include "core/log_file_sink.h"

#include "core/log_format.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zelvo::log {

namespace {

// A template for stamps: each '0' stands for any digit, and every other character must match as it
// is; its length also fixes where a counter part begins.
constexpr std::string_view kStampShape = "0000-00-00_00-00-00";
// The target shown in the sink's own failure lines on standard error.
constexpr std::string_view kSinkTarget = "zelvo_lib::log";

struct NameParts {
    std::string stem;
    std::string extension;
};

// Split at the last dot: "Zelvo.log" gives stem "Zelvo" and extension ".log"; a name without a dot
// gives an empty extension.
NameParts split_name(std::string_view file_name)
{
    const std::filesystem::path path(file_name);
    return { path.stem().string(), path.extension().string() };
}

bool fits_stamp_shape(std::string_view text)
{
    if (text.size() != kStampShape.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kStampShape[i] == '0' ? !digit : text[i] != kStampShape[i])
            return false;
    }
    return true;
}

std::string utc_stamp(std::chrono::system_clock::time_point time)
{
    // Floored to whole seconds so the stamp is the second that contains the time; if gmtime_r
    // fails, the zeroed tm still gives a string of the stamp's shape.
    const std::time_t stamp = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc {};
    if (!gmtime_r(&stamp, &utc))
        utc = std::tm {};
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
        utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Only a single path component passes, so the file always lands directly in the configured
// directory.
Result<void> check_file_name(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos
        || name.find('\0') != std::string_view::npos)
        return fail(fmt::format("Invalid log file name \"{}\"", name));
    return {};
}

struct RotatedFile {
    RotatedKey key;
    std::string name;
};

// The rotated files of file_name in directory that are regular files, in no particular order.
std::vector<RotatedFile> list_rotated(const std::filesystem::path& directory, std::string_view file_name)
{
    std::vector<RotatedFile> found;
    std::error_code ec;
    // An error from opening or advancing the iterator ends the listing quietly, returning what was
    // found so far.
    for (auto it = std::filesystem::directory_iterator(directory, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        auto key = parse_rotated_name(name, file_name);
        if (!key)
            continue;
        std::error_code status_ec;
        // symlink_status does not follow links, so a link or directory with a rotated-looking name
        // is never listed and so never pruned.
        if (!std::filesystem::is_regular_file(it->symlink_status(status_ec)) || status_ec)
            continue;
        found.push_back({ std::move(*key), std::move(name) });
    }
    return found;
}

// Renames without ever replacing an existing file. EEXIST when `to` exists.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // RENAME_NOREPLACE makes the existence check and the rename one atomic step.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only EINVAL and ENOSYS, where the flag itself is refused, fall back; any other error is
    // returned as it is.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // The file system cannot refuse to replace: check first. The folder is ours; no one else makes
    // rotated names in it.
    struct stat existing { };
    // lstat counts a dangling symbolic link at `to` as existing too.
    if (::lstat(to.c_str(), &existing) == 0)
        return EEXIST;
    if (::rename(from.c_str(), to.c_str()) == 0)
        return 0;
    return errno;
}

} // namespace

std::optional<RotatedKey> parse_rotated_name(std::string_view name, std::string_view file_name)
{
    const auto parts = split_name(file_name);
    const std::string head = parts.stem + "_";
    // The size test keeps head and extension from overlapping before the middle is cut out.
    if (name.size() < head.size() + parts.extension.size() || !name.starts_with(head)
        || !name.ends_with(parts.extension))
        return std::nullopt;
    // Example: for "Zelvo.log" and "Zelvo_<stamp>_12.log", head is "Zelvo_", middle "<stamp>_12",
    // rest "_12", and the counter becomes 12.
    auto middle = name.substr(head.size(), name.size() - head.size() - parts.extension.size());
    if (middle.size() < kStampShape.size() || !fits_stamp_shape(middle.substr(0, kStampShape.size())))
        return std::nullopt;
    RotatedKey key { std::string(middle.substr(0, kStampShape.size())), 0 };
    auto rest = middle.substr(kStampShape.size());
    if (rest.empty())
        return key;
    // Two to ten characters means an underscore and one to nine digits, so the counter fits easily
    // in 64 bits; refusing a leading zero gives each counter one spelling.
    if (rest.size() < 2 || rest.size() > 10 || rest[0] != '_' || rest[1] == '0')
        return std::nullopt;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        key.counter = key.counter * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return key;
}

std::string rotated_name(std::string_view file_name, const RotatedKey& key)
{
    const auto parts = split_name(file_name);
    // Counter 0 gives the bare stamp name, which parse_rotated_name reads back as counter 0.
    if (key.counter == 0)
        return fmt::format("{}_{}{}", parts.stem, key.stamp, parts.extension);
    return fmt::format("{}_{}_{}{}", parts.stem, key.stamp, key.counter, parts.extension);
}

RotatingFileSink::RotatingFileSink(FileSinkOptions options, TimeSource now)
    : base_sink(std::make_unique<RecordFormatter>())
    , m_options(std::move(options))
    , m_now(std::move(now))
{
}

RotatingFileSink::~RotatingFileSink()
{
    {
        // Set under the writer mutex so the flag cannot slip in between the writer's predicate
        // check and its wait.
        std::lock_guard lock(m_writer_mutex);
        m_stopping = true;
    }
    m_writer_wake.notify_all();
    // Joined before the last write so the writer cannot flush at the same time.
    if (m_writer.joinable())
        m_writer.join();
    // Nobody else holds the sink any more: its mutex is not needed.
    write_pending();
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(FileSinkOptions options)
{
    return open(std::move(options), [] { return std::chrono::system_clock::now(); });
}

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(FileSinkOptions options, TimeSource now)
{
    TRY(check_file_name(options.file_name));
    if (options.max_file_bytes == 0)
        return fail("The log file's maximum size must be above zero");
    if (!now)
        return fail(Error(ErrorKind::Internal, "the log file has no clock"));
    // Built with new because the constructor is private.
    std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(std::move(options), std::move(now)));
    // Not shared yet: no other thread can reach the sink, so its mutex is not needed here.
    if (auto opened = sink->open_current(); !opened) {
        return fail(std::move(opened).error().with_context(
            fmt::format("Could not open the log file {}", sink->file_path().string())));
    }
    // Example: with a 100-byte maximum, an existing 100-byte file is rotated before any record; a
    // 99-byte file is kept.
    if (sink->m_size > 0 && sink->m_size >= sink->m_options.max_file_bytes) {
        if (auto rotated = sink->rotate(); !rotated) {
            return fail(std::move(rotated).error().with_context(
                fmt::format("Could not rotate the log file {}", sink->file_path().string())));
        }
    }
    return sink;
}

Result<void> RotatingFileSink::open_current()
{
    const auto path = file_path();
    // Without blocking: a FIFO at the file's place fails (no reader) or is refused below, never holds start-up.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return fail(Error::from_errno(errno));
    struct stat status { };
    if (::fstat(fd, &status) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(Error::from_errno(code));
    }
    // Tested on the descriptor, so the type checked is that of the file actually opened.
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    // The old descriptor is closed only once the new one is known to be good.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    // Counting starts from the existing file's size, so appending continues the total.
    m_size = static_cast<std::uint64_t>(status.st_size);
    return {};
}

Result<void> RotatingFileSink::rotate()
{
    const auto current = file_path();
    const auto rotated = list_rotated(m_options.directory, m_options.file_name);
    // Example: if "<stamp>" and "<stamp>_2" exist for this second, the counter starts at 3; with
    // none, it stays 0 and gives the bare name.
    RotatedKey key { utc_stamp(m_now()), 0 };
    for (const auto& file : rotated) {
        if (file.key.stamp == key.stamp)
            key.counter = std::max(key.counter, file.key.counter + 1);
    }
    std::string name;
    for (;;) {
        name = rotated_name(m_options.file_name, key);
        const int code = rename_no_replace(current, m_options.directory / name);
        if (code == 0)
            break;
        if (code == ENOENT) {
            // The current file vanished under us: nothing to keep, start a new one.
            return open_current();
        }
        // A name taken between listing and renaming gives EEXIST and bumps the counter; the cap
        // keeps counters within the nine digits parse_rotated_name accepts.
        if (code != EEXIST || key.counter >= 999'999'999)
            return fail(Error::from_errno(code));
        ++key.counter;
    }
    // Pruned before reopening; the new rotated name is passed so that it survives even when it
    // sorts oldest.
    prune(name);
    ::close(m_fd);
    m_fd = -1;
    m_size = 0;
    return open_current();
}

void RotatingFileSink::prune(const std::string& just_rotated)
{
    auto rotated = list_rotated(m_options.directory, m_options.file_name);
    // With keep_rotated 0, every rotated file is deleted, including the one just made.
    if (rotated.size() <= m_options.keep_rotated)
        return;
    std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    // Example: five rotated files with keep_rotated 3 give an excess of 2, so the two oldest go
    // (skipping the one just rotated).
    size_t excess = rotated.size() - m_options.keep_rotated;
    for (const auto& file : rotated) {
        if (excess == 0)
            break;
        // A clock set back could make the newest file sort first; it is kept all the same.
        if (m_options.keep_rotated > 0 && file.name == just_rotated)
            continue;
        std::error_code ec;
        std::filesystem::remove(m_options.directory / file.name, ec);
        if (ec)
            report_failure("delete an old log file", Error::from_error_code(ec));
        // Counted even when removal fails, so no further file is deleted in its place.
        --excess;
    }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t text;
    // Formatted first, because its size decides whether to rotate.
    formatter_->format(msg, text);
    if (m_fd < 0) {
        if (auto opened = open_current(); !opened) {
            report_failure("open the log file", opened.error());
            return;
        }
    }
    // m_size includes the pending bytes. Example: max 100, size 90, record 20 rotates; a 150-byte
    // record into an empty file goes in whole.
    if (m_size > 0 && m_size + text.size() > m_options.max_file_bytes) {
        // What is gathered belongs to the file being rotated.
        write_pending();
        if (auto rotation = rotate(); !rotation) {
            report_failure("rotate the log file", rotation.error());
            // When the rename failed but the file is still open, the record is appended to it past
            // the limit.
            if (m_fd < 0)
                return;
        }
    }
    const bool first = m_pending.empty();
    m_pending.append(text.data(), text.size());
    m_size += text.size();
    // Only the first record of a batch arms the writer; later ones just join the pending text.
    if (msg.level >= spdlog::level::warn || m_pending.size() >= kMaxPendingBytes)
        write_pending();
    else if (first)
        arm_writer();
}

void RotatingFileSink::write_pending()
{
    if (m_pending.empty())
        return;
    const char* data = m_pending.data();
    size_t left = m_pending.size();
    // Partial writes are resumed from where they stopped; EINTR retries the same chunk.
    while (left > 0 && m_fd >= 0) {
        const ssize_t written = ::write(m_fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            report_failure("write the log file", Error::from_errno(errno));
            break;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    // The records that did not reach the file are dropped and no longer count towards its size.
    m_size -= std::min<std::uint64_t>(m_size, left);
    // Only a complete write clears the failure state, allowing the next failure to be reported.
    if (left == 0)
        m_failing = false;
    m_pending.clear();
}

void RotatingFileSink::arm_writer()
{
    {
        std::lock_guard lock(m_writer_mutex);
        m_armed = true;
    }
    // The thread starts on the first arm; later arms only wake it.
    if (m_writer.joinable())
        m_writer_wake.notify_one();
    else
        m_writer = std::thread([this] { run_writer(); });
}

void RotatingFileSink::run_writer()
{
    pthread_setname_np(pthread_self(), "zv-log-writer");
    std::unique_lock lock(m_writer_mutex);
    for (;;) {
        m_writer_wake.wait(lock, [this] { return m_armed || m_stopping; });
        // The records that armed the writer wait out the delay, gathering the ones that follow.
        if (m_writer_wake.wait_for(lock, kWriteDelay, [this] { return m_stopping; }))
            return; // the destructor writes what is left
        m_armed = false;
        // Released before flush takes the sink's mutex, keeping the lock order sink first, then
        // writer, as arm_writer uses it.
        lock.unlock();
        flush(); // the sink's mutex, then flush_
        lock.lock();
    }
}

void RotatingFileSink::flush_()
{
    write_pending();
}

void RotatingFileSink::flush_after_fatal_signal() noexcept
{
    // If the sink is busy, it returns at once rather than waiting on a lock the crashing thread
    // may hold.
    if (!mutex_.try_lock())
        return;
    std::lock_guard lock(mutex_, std::adopt_lock);
    write_pending();
}

void RotatingFileSink::report_failure(std::string_view what, const Error& error)
{
    // Stays silent until a complete write resets m_failing.
    if (m_failing)
        return;
    m_failing = true;
    const auto line = format_record(m_now(), kSinkTarget, spdlog::level::err,
        fmt::format("Could not {} ({}): {}", what, file_path().string(), error.text()));
    // Written straight to the descriptor in one call; its result is ignored because there is
    // nowhere else to report.
    [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

} // namespace zelvo::log
