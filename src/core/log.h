#pragma once
// The process-wide log. Every record names its target, the module path of the code that wrote it
// ("zelvo_lib::app", "zelvo_lib::tools::registry"), and becomes one line, in UTC:
//
//     [2026-12-13][07:46:50][zelvo_lib::app][INFO] Zelvo 0.5.11 starting
//
// Control characters in the target and the message are escaped (see log_format.h), so no record can add a
// line of its own. The maximum level is fixed at info: debug and trace records are dropped before they are
// formatted and reach no output.
//
// Threads: every function here may be called from any thread at any time, including before init and after
// shutdown. Nothing here throws.
// Outputs, in this order: the console chosen in Settings, then the file <directory>/<file name>, rotated by
// size (log_file_sink.h). Before init, and after shutdown, records go to standard error only.
// Tool inputs and secrets are never handed to the log: that is the caller's duty, the log cannot tell.

#include "core/build_info.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelvo::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// The process-wide maximum: records below it are never written anywhere.
inline constexpr Level kMaxLevel = Level::Info;

constexpr bool enabled(Level level)
{
    return level >= kMaxLevel;
}

enum class Console {
    Stdout, // the product
    Stderr, // a program whose standard output carries data (the headless test program)
    None,
};

struct Settings {
    std::filesystem::path directory;
    std::string file_name = std::string(build::kProductName) + ".log"; // "Zelvo.log"
    std::uint64_t max_file_bytes = 5'000'000;
    unsigned keep_rotated = 3;
    Console console = Console::Stdout;
};

// Installs the outputs process-wide, replacing earlier ones. Creates the directory and its missing parents
// (mode 0700) and opens the file (mode 0600), rotating it first when it already holds max_file_bytes or
// more. When the directory or the file cannot be made, returns that error and installs the console output
// alone, so the process still logs somewhere. Records written while init runs reach either the old outputs
// or the new ones, each record whole.
Result<void> init(const Settings& settings);

// One record. Levels below kMaxLevel return at once. The target and the message are copied by the outputs
// before this returns.
void write(Level level, std::string_view target, std::string_view message) noexcept;

// Asks every output to hand what it holds to the operating system: the file writes the records it gathered
// (it writes on its own within a quarter of a second, at once for warnings and errors, and at the process's
// ordinary end: log_file_sink.h); the consoles write at every record.
void flush() noexcept;

// For a fatal-signal handler: writes what the file gathered unless the log is in use right now (the crash may
// have come from inside it). Waits for no lock and allocates nothing.
void flush_after_fatal_signal() noexcept;

// Flushes and drops the installed outputs: later records go to standard error only, as before init.
// For the end of the process and for tests.
void shutdown() noexcept;

// For tests: a function that sees every record written from now on (level, target, message as given, before
// any escaping), on the writing thread, after the outputs had it. It must not write records itself. Replaces
// the earlier observer and returns it; an empty function removes it. Survives init and shutdown.
using RecordObserver = std::function<void(Level level, std::string_view target, std::string_view message)>;
RecordObserver set_record_observer(RecordObserver observer);

namespace detail {
// Formats and writes; a formatting failure becomes a fixed text instead of an exception.
template <typename... Args>
void format_and_write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    try {
        fmt::memory_buffer text;
        fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
        write(level, target, std::string_view(text.data(), text.size()));
    } catch (...) {
        write(level, target, "(the log message could not be formatted)");
    }
}
} // namespace detail

// Helpers that format with fmt. The level is checked before any formatting: a disabled level costs one
// compile-time comparison.
template <typename... Args> void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if constexpr (enabled(Level::Error))
        detail::format_and_write(Level::Error, target, format, std::forward<Args>(args)...);
}

template <typename... Args> void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if constexpr (enabled(Level::Warn))
        detail::format_and_write(Level::Warn, target, format, std::forward<Args>(args)...);
}

template <typename... Args> void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if constexpr (enabled(Level::Info))
        detail::format_and_write(Level::Info, target, format, std::forward<Args>(args)...);
}

template <typename... Args> void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if constexpr (enabled(Level::Debug))
        detail::format_and_write(Level::Debug, target, format, std::forward<Args>(args)...);
}

template <typename... Args> void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if constexpr (enabled(Level::Trace))
        detail::format_and_write(Level::Trace, target, format, std::forward<Args>(args)...);
}

} // namespace zelvo::log
