#include "core/log.h"

#include "core/log_file_sink.h"
#include "core/log_format.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/stat.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zelvo::log {

namespace {

// The outputs in force, never changed once published: init and shutdown publish a new set. A writer takes
// a reference under the mutex and logs outside it, so a slow output never blocks init.
struct Outputs {
    std::vector<spdlog::sink_ptr> sinks;
    std::shared_ptr<RotatingFileSink> file; // also among the sinks; none when the file could not be opened
};

struct State {
    std::mutex mutex;
    std::shared_ptr<const Outputs> outputs;
    std::shared_ptr<const RecordObserver> observer;
};

spdlog::sink_ptr make_console(Console console)
{
    spdlog::sink_ptr sink;
    switch (console) {
    case Console::Stdout:
        sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        break;
    case Console::Stderr:
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        break;
    case Console::None:
        return nullptr;
    }
    sink->set_formatter(std::make_unique<RecordFormatter>());
    return sink;
}

std::shared_ptr<const Outputs> make_outputs(
    std::vector<spdlog::sink_ptr> sinks, std::shared_ptr<RotatingFileSink> file = nullptr)
{
    for (auto& sink : sinks)
        sink->set_level(spdlog::level::info);
    auto outputs = std::make_shared<Outputs>();
    outputs->sinks = std::move(sinks);
    outputs->file = std::move(file);
    return outputs;
}

std::shared_ptr<const Outputs> standard_error_only()
{
    return make_outputs({ make_console(Console::Stderr) });
}

// Never destroyed: records written by destructors of other statics at exit still find their outputs.
State& state()
{
    static State* const instance = [] {
        auto* made = new State;
        made->outputs = standard_error_only();
        return made;
    }();
    return *instance;
}

std::shared_ptr<const Outputs> current_outputs()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.outputs;
}

// The outputs and the observer of one record, under one lock.
std::pair<std::shared_ptr<const Outputs>, std::shared_ptr<const RecordObserver>> current_outputs_and_observer()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return { s.outputs, s.observer };
}

void flush_outputs(const Outputs& outputs)
{
    for (const auto& sink : outputs.sinks) {
        try {
            sink->flush();
        } catch (...) {
            // An output that cannot flush has nowhere to report it.
        }
    }
}

// Replaces the outputs and flushes the ones replaced; they close when their last writer lets go.
void publish(std::shared_ptr<const Outputs> next)
{
    auto& s = state();
    std::shared_ptr<const Outputs> previous;
    {
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.outputs, std::move(next));
    }
    if (previous)
        flush_outputs(*previous);
}

spdlog::level::level_enum to_spdlog(Level level)
{
    switch (level) {
    case Level::Trace:
        return spdlog::level::trace;
    case Level::Debug:
        return spdlog::level::debug;
    case Level::Info:
        return spdlog::level::info;
    case Level::Warn:
        return spdlog::level::warn;
    case Level::Error:
        return spdlog::level::err;
    }
    return spdlog::level::err;
}

// Creates the folder and its missing parents with mode 0700 (before the umask); existing folders keep
// their mode.
Result<void> make_directory(const std::filesystem::path& directory)
{
    struct stat status { };
    if (::stat(directory.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode))
            return fail(Error::from_errno(ENOTDIR));
        return {};
    }
    if (errno != ENOENT)
        return fail(Error::from_errno(errno));
    const auto parent = directory.parent_path();
    if (!parent.empty() && parent != directory) {
        // TRY needs a value to yield; Result<void> is checked by hand.
        if (auto made = make_directory(parent); !made)
            return made;
    }
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(Error::from_errno(errno));
    return {};
}

} // namespace

Result<void> init(const Settings& settings)
{
    std::vector<spdlog::sink_ptr> sinks;
    if (auto console = make_console(settings.console))
        sinks.push_back(std::move(console));

    Result<void> outcome;
    std::shared_ptr<RotatingFileSink> file_sink;
    if (settings.directory.empty()) {
        outcome = fail("Could not open the log file: no log folder was given");
    } else if (auto made = make_directory(settings.directory); !made) {
        outcome = fail(std::move(made).error().with_context(
            fmt::format("Could not create the log folder {}", settings.directory.string())));
    } else {
        auto file = RotatingFileSink::open({ .directory = settings.directory,
            .file_name = settings.file_name,
            .max_file_bytes = settings.max_file_bytes,
            .keep_rotated = settings.keep_rotated });
        if (file) {
            file_sink = *file;
            sinks.push_back(std::move(*file));
        } else
            outcome = fail(std::move(file).error());
    }
    publish(make_outputs(std::move(sinks), std::move(file_sink)));
    // The file gathers records for a moment before it writes them: an ordinary end of the process writes the
    // rest. (A program that ends with _exit flushes first.)
    static const bool flushed_at_exit = std::atexit([] { flush(); }) == 0;
    (void)flushed_at_exit;
    return outcome;
}

void write(Level level, std::string_view target, std::string_view message) noexcept
{
    if (!enabled(level))
        return;
    const auto [outputs, observer] = current_outputs_and_observer();
    const spdlog::details::log_msg record(spdlog::source_loc {}, spdlog::string_view_t(target.data(), target.size()),
        to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    for (const auto& sink : outputs->sinks) {
        if (!sink->should_log(record.level))
            continue;
        try {
            sink->log(record);
        } catch (...) {
            // The outputs report their own failures on standard error; nothing may escape a log call.
        }
    }
    if (observer) {
        try {
            (*observer)(level, target, message);
        } catch (...) {
            // A test's observer that throws has failed its own test; the writer goes on.
        }
    }
}

RecordObserver set_record_observer(RecordObserver observer)
{
    auto next = observer ? std::make_shared<const RecordObserver>(std::move(observer)) : nullptr;
    auto& s = state();
    std::shared_ptr<const RecordObserver> previous;
    {
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.observer, std::move(next));
    }
    return previous ? *previous : RecordObserver {};
}

void flush() noexcept
{
    flush_outputs(*current_outputs());
}

void flush_after_fatal_signal() noexcept
{
    auto& s = state();
    if (!s.mutex.try_lock())
        return;
    // The lock is kept while the file writes, so that no init or shutdown can free it meanwhile.
    if (s.outputs && s.outputs->file)
        s.outputs->file->flush_after_fatal_signal();
    s.mutex.unlock();
}

void shutdown() noexcept
{
    publish(standard_error_only());
}

} // namespace zelvo::log
