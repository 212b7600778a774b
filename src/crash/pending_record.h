#pragma once
// Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) cannot be reported from the dying process: a signal
// handler may only do async-signal-safe work. The handler therefore appends a compact "pending crash record" to a
// file opened in advance (signal number, time, faulting address, raw return addresses and a snapshot of the
// loaded modules), restores the default action and re-raises the signal. The next start of the program turns the
// record into one panic event.
//
// Modules loaded after the handlers were armed are not in the snapshot; their frames carry an address only.

#include "core/result.h"
#include "crash/native_stack.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::crash {

struct PendingCrash {
    int signal_number {};
    std::optional<std::chrono::system_clock::time_point> time;
    std::optional<std::uintptr_t> faulting_address; // the interrupted instruction, where the platform tells it
    std::vector<std::uintptr_t> frames; // innermost first, as the handler found them
    std::vector<LoadedModule> modules;
};

// The record left by an earlier run: "" when there is none (or the file is missing). Reads at most 1 MiB and
// never follows a symbolic link at the path.
Result<std::string> read_pending_record(const std::filesystem::path& path);

// std::nullopt when the text is not a record (empty, or its first lines are not a record's). A record cut short
// by the dying process yields what it holds.
std::optional<PendingCrash> parse_pending_record(std::string_view text);

// Opens the record file (created with mode 0600, emptied, append-only, never through a symbolic link) and
// installs the handlers, with an alternate signal stack for the calling thread so that a stack overflow there
// is recorded too. `modules` is the snapshot written with every record. Only the first successful call arms;
// later calls fail. Not thread-safe against itself; call during start-up.
Result<void> arm_fatal_signal_record(const std::filesystem::path& path, const std::vector<LoadedModule>& modules);

} // namespace zelvo::crash
