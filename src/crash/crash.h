#pragma once
// Crash reporting: the program's own client of the Sentry envelope protocol. It sends two kinds of events to the
// crash-report endpoint: panics of the desktop side, and a fixed list of failure messages (send_crash_message).
// Every event passes filter_crash_event (crash/event_filter.h) on the thread that captured it, and only what
// that returns is queued for the transport's worker thread.
//
// A panic is an uncaught exception (std::terminate), a direct std::terminate, fatal(), or a fatal signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT). The first three are reported at once: the panicking thread captures
// its stack, waits at most the flush wait for the queue to be sent, writes the panic message on standard error
// and ends the process with exit code 101. A fatal signal only appends a pending crash record (see
// crash/pending_record.h) and lets the signal end the process; the next install() sends it.
//
// Once installed, the client and its worker live until the process ends; nothing is flushed at exit.
// In test mode (is_e2e_testing) nothing is installed and send_crash_message does nothing.

#include "core/build_info.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo::crash {

struct CrashOptions {
    // The endpoint identifier: "<http|https>://<public key>@<host>[:<port>]/<path prefix><project id>".
    std::string dsn;
    std::string release = std::string("zelvo-desktop@").append(build::kVersion);
    std::string environment = "production";
    // How long a panicking thread waits for queued envelopes to be sent.
    std::chrono::milliseconds flush_wait { 10000 };
    // Where fatal signals leave their record for the next start (its folder must exist); empty: fatal signals
    // are not recorded.
    std::filesystem::path pending_record;
};

// The product's set-up, called once by the process entry on the main thread before any other thread exists
// (and not in test mode): builds the options from the build's reporting key and the host of ZELVO_URL and
// installs the client. An empty key (after trimming white space) leaves reporting off silently; an unusable key
// or endpoint identifier writes "[Zelvo reporting] invalid Sentry DSN key; reporting disabled", an HTTP client
// that cannot be built "[Zelvo reporting] could not initialize transport; reporting disabled", each as one line
// on standard error, and reporting stays off. Start-up goes on in every case.
void init_crash_reporting(const std::filesystem::path& pending_record);

// init_crash_reporting with the key and the web application's origin given rather than taken from the build.
// True when the client was installed.
bool init_crash_reporting_from(
    std::string_view key, std::string_view zelvo_url, const std::filesystem::path& pending_record);

// Installs the process-wide client: the transport and its worker thread, the panic hook (std::terminate), the
// fatal-signal record when options.pending_record is set, and sends the record an earlier run left there.
// False, with nothing installed, in test mode, when a client is already installed, when the endpoint identifier
// does not parse or when the transport cannot be built. Writes nothing. Call during start-up, on one thread.
bool install(CrashOptions options);

// Sends one failure message (category and message; only the sixteen listed pairs pass the filter). Returns at
// once: the envelope is queued, never waited for. Does nothing in test mode or when no client is installed.
// Any thread; never throws.
void send_crash_message(std::string_view category, std::string_view message) noexcept;

// Waits at most `wait` for every envelope queued so far to be sent. True when none is left (or no client is
// installed). Any thread.
bool flush_crash_reports(std::chrono::milliseconds wait) noexcept;

// Makes std::terminate a panic (reported when a client is installed, its message on standard error, exit code
// 101). install() does this itself; a process without reporting may call it to end panics the same way.
void install_panic_hook() noexcept;

// Reports a panic with the calling thread's stack when a client is installed, waits at most the flush wait, and
// writes "zelvo-desktop panicked: <message>" on standard error. The message itself is never sent. Returns, for
// callers that end the process in their own way.
void report_panic(std::string_view message) noexcept;

// A panic: report_panic, then the process ends with exit code 101 (after flushing standard I/O).
[[noreturn]] void fatal(std::string_view message) noexcept;

} // namespace zelvo::crash
