/*
 * Reports crashes and messages to a Sentry endpoint. Panics, uncaught exceptions, explicit
 * messages and a fatal-signal record left by an earlier run all become JSON events, wrapped in
 * envelopes for a background transport. install_client builds the DSN, HTTP client and transport
 * once, under a mutex, and publishes a Client that is never freed through an atomic pointer; each
 * reporting entry point reads that pointer with acquire ordering. capture fills in the client's
 * fields, filters the event and queues it without waiting for the network. The panic path reports,
 * flushes for the configured wait, writes the message to stderr and ends the process with _exit;
 * only the first thread that panics gets that far.
 */
#include "crash/crash.h"

#include "core/crypto.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/test_mode.h"
#include "crash/dsn.h"
#include "crash/event_filter.h"
#include "crash/native_stack.h"
#include "crash/pending_record.h"
#include "crash/transport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <typeinfo>

#include <cxxabi.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

namespace zelvo::crash {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInvalidKeyLine = "[Zelvo reporting] invalid Sentry DSN key; reporting disabled\n";
constexpr std::string_view kTransportLine = "[Zelvo reporting] could not initialize transport; reporting disabled\n";
constexpr std::string_view kEndpointPath = "/api/core/v4/reports/sentry/";
constexpr std::string_view kProjectId = "101";
constexpr auto kRequestTimeout = 10s;

void write_stderr(std::string_view text) noexcept
{
    // Uses raw write(2), so no stdio buffer or lock is touched on the panic path. A short write
    // loops for the remainder and EINTR retries; any other error, or a write of zero bytes, drops
    // whatever is left.
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// 32 lower-case hex digits: a random (version 4) UUID without its dashes.
std::string new_event_id()
{
    unsigned char bytes[16];
    // A failing secure generator does not stop the event: std::random_device fills the bytes
    // instead, one call per byte, keeping the low eight bits of each result.
    if (auto random = core::random_bytes(sizeof bytes)) {
        std::memcpy(bytes, random->data(), sizeof bytes);
    } else {
        std::random_device device;
        for (auto& byte : bytes)
            byte = static_cast<unsigned char>(device());
    }
    // Sets the same version and variant bits as core::uuid_v4. Each byte then becomes two hex
    // digits, high nibble first, with no dashes.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char byte : bytes) {
        id.push_back(digits[byte >> 4]);
        id.push_back(digits[byte & 0x0f]);
    }
    return id;
}

// RFC 3339 in UTC with microseconds, e.g. "2024-05-01T12:00:00.123456Z".
std::string rfc3339(std::chrono::system_clock::time_point when)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(micros / 1000000);
    auto fraction = micros % 1000000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For
    // example, -1 µs gives seconds 0 and fraction -1, which is corrected here to seconds -1 and
    // fraction 999999, printed as 1969-12-31T23:59:59.999999Z.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm parts {};
    ::gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", parts.tm_year + 1900, parts.tm_mon + 1,
        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<long long>(fraction));
    return text;
}

// An indent of -1 means no indentation and no newlines, which the envelope's one-part-per-line
// layout depends on.
std::string compact(const core::Json& value)
{
    // Paths and symbol names are not guaranteed to be UTF-8; a bad byte becomes U+FFFD rather than an exception.
    return value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// The envelope of one event: envelope header, item header, payload, each on its own line.
std::string make_envelope(const core::Json& event, std::string_view dsn)
{
    const std::string payload = compact(event);
    core::Json header = core::Json::object();
    // The header repeats the event's id when the event has one. sent_at is the moment the envelope
    // is built, not the event's own timestamp.
    if (const auto id = event.find("event_id"); id != event.end())
        header["event_id"] = *id;
    header["dsn"] = dsn;
    header["sent_at"] = rfc3339(std::chrono::system_clock::now());
    core::Json item = core::Json::object();
    item["type"] = "event";
    // length is the byte count of the dumped payload, so it has to come from the same string that
    // is appended below.
    item["length"] = payload.size();
    return compact(header) + "\n" + compact(item) + "\n" + payload + "\n";
}

core::Json os_context()
{
    core::Json os = core::Json::object();
    utsname system {};
    // uname supplies the kernel name and release. When uname fails, os stays an empty object and
    // is still sent under contexts.
    if (::uname(&system) == 0) {
        os["name"] = system.sysname;
        os["kernel_version"] = system.release;
    }
    return core::Json { { "os", std::move(os) } };
}

// The installed client. Immutable after installation apart from its transport, which is thread-safe.
class Client {
public:
    // The contexts are computed once here and copied into every captured event.
    Client(CrashOptions options, Dsn dsn, std::unique_ptr<EnvelopeTransport> transport)
        : m_options(std::move(options))
        , m_dsn(std::move(dsn))
        , m_transport(std::move(transport))
        , m_contexts(os_context())
    {
    }

    // Adds the client's fields, runs the filter and queues what it keeps. On the calling thread; never waits for
    // the network.
    void capture(core::Json event) noexcept
    {
        try {
            // Id, timestamp and platform are filled in only when absent, so a prebuilt event keeps
            // its own values. Release, environment, sdk and contexts are always overwritten with
            // the client's.
            if (!event.contains("event_id"))
                event["event_id"] = new_event_id();
            if (!event.contains("timestamp"))
                event["timestamp"] = rfc3339(std::chrono::system_clock::now());
            if (!event.contains("platform"))
                event["platform"] = "native";
            event["release"] = m_options.release;
            event["environment"] = m_options.environment;
            event["sdk"] = core::Json { { "name", kClientName }, { "version", build::kVersion } };
            event["contexts"] = m_contexts;
            // The filter may drop the event (nullopt) or return a changed one; only what it
            // returns is wrapped and enqueued.
            auto kept = filter_crash_event(std::move(event));
            if (!kept)
                return;
            m_transport->enqueue(make_envelope(*kept, m_dsn.text));
        } catch (...) {
            // Out of memory: the event is lost, the program goes on.
        }
    }

    const CrashOptions& options() const { return m_options; }
    EnvelopeTransport& transport() { return *m_transport; }

private:
    const CrashOptions m_options;
    const Dsn m_dsn;
    const std::unique_ptr<EnvelopeTransport> m_transport;
    const core::Json m_contexts;
};

// Set once by install(); the client is never destroyed, so a pointer read here stays valid.
std::atomic<Client*> g_client { nullptr };
// Serialises install_client, so two concurrent installs cannot both see a null g_client and both
// create a client. None of the reporting paths take this mutex.
std::mutex g_install_mutex;

// Lets init_crash_reporting_from choose which stderr line to print, if any; install reduces it to
// installed or not.
enum class InstallOutcome { Installed, TestMode, AlreadyInstalled, InvalidDsn, TransportUnavailable };

// `when` is the recorded crash time. A live panic passes nullopt and gets the current time. The
// exception is marked unhandled, and the level is fatal.
core::Json panic_event(core::Json frames, core::Json images, std::optional<std::chrono::system_clock::time_point> when)
{
    core::Json exception = core::Json::object();
    exception["type"] = "panic";
    exception["value"] = kPanicTitle;
    exception["stacktrace"] = core::Json { { "frames", std::move(frames) } };
    exception["mechanism"] = core::Json { { "type", "panic" }, { "handled", false } };

    core::Json event = core::Json::object();
    event["event_id"] = new_event_id();
    event["timestamp"] = rfc3339(when.value_or(std::chrono::system_clock::now()));
    event["level"] = "fatal";
    event["exception"] = core::Json { { "values", core::Json::array({ std::move(exception) }) } };
    event["debug_meta"] = core::Json { { "images", std::move(images) } };
    return event;
}

// The panic event of the calling thread. `caller` is the return address into the code that called the crash
// client (from __builtin_return_address in the public entry point); the frames newer than it are the client's own
// and are left out.
core::Json live_panic_event(const void* caller)
{
    const auto modules = loaded_modules();
    auto addresses = current_stack();
    // The stack is newest first, so erasing everything before the caller drops the client's own
    // frames. If the caller's address is not found, every frame is kept.
    const auto from = std::find(addresses.begin(), addresses.end(), reinterpret_cast<std::uintptr_t>(caller));
    if (from != addresses.end())
        addresses.erase(addresses.begin(), from);
    return panic_event(stack_frames(addresses, modules, false), debug_images(modules), std::nullopt);
}

core::Json recorded_panic_event(const PendingCrash& crash)
{
    // The handler's own frames and the signal trampoline sit above the interrupted instruction.
    std::vector<std::uintptr_t> addresses = crash.frames;
    // Becomes true only when the faulting address is among the recorded frames. In that case
    // everything above it is cut, and the first frame left is the interrupted instruction itself.
    bool first_is_exact = false;
    if (crash.faulting_address) {
        const auto at = std::find(addresses.begin(), addresses.end(), *crash.faulting_address);
        if (at != addresses.end()) {
            addresses.erase(addresses.begin(), at);
            first_is_exact = true;
        }
    }
    return panic_event(stack_frames(addresses, crash.modules, first_is_exact), debug_images(crash.modules), crash.time);
}

void stop_sending_at_exit()
{
    if (Client* client = g_client.load(std::memory_order_acquire))
        client->transport().stop_sending();
}

InstallOutcome install_client(CrashOptions options)
{
    // Test mode is checked before the lock and returns without creating anything.
    if (is_e2e_testing())
        return InstallOutcome::TestMode;
    std::lock_guard lock(g_install_mutex);
    if (g_client.load(std::memory_order_acquire))
        return InstallOutcome::AlreadyInstalled;
    auto dsn = Dsn::parse(options.dsn);
    if (!dsn)
        return InstallOutcome::InvalidDsn;

    core::HttpClientOptions http_options;
    http_options.default_headers.push_back(core::HttpHeader { "Content-Type", "application/x-sentry-envelope" });
    http_options.default_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
    auto http = core::HttpClient::create(std::move(http_options));
    if (!http)
        return InstallOutcome::TransportUnavailable;
    auto transport = EnvelopeTransport::start(*dsn, std::move(*http));
    if (!transport)
        return InstallOutcome::TransportUnavailable;

    // Copied now, because options is moved into the Client below.
    const auto record_path = options.pending_record;
    // Never deleted: the client serves until the process ends, and nothing is closed or flushed at exit.
    auto* client = new Client(std::move(options), std::move(*dsn), std::move(*transport));
    // Published with release ordering before the exit hook and terminate handler are installed, so
    // both of them see a fully built client.
    g_client.store(client, std::memory_order_release);
    std::atexit(&stop_sending_at_exit);
    install_panic_hook();

    if (!record_path.empty()) {
        const auto modules = loaded_modules();
        // A record left by the previous run is reported before the record is armed for this run,
        // because arming empties it. An empty or unparsable record yields no event.
        if (auto text = read_pending_record(record_path); text && !text->empty()) {
            if (auto crash = parse_pending_record(*text))
                client->capture(recorded_panic_event(*crash));
        }
        // Opening the record empties it. When that fails fatal signals go unreported in this run.
        (void)arm_fatal_signal_record(record_path, modules);
    }
    return InstallOutcome::Installed;
}

void report_panic_from(std::string_view message, const void* caller) noexcept
{
    // Without a client nothing is captured, but the message still goes to stderr. The flush waits
    // at most options().flush_wait before the caller goes on.
    if (Client* client = g_client.load(std::memory_order_acquire)) {
        try {
            client->capture(live_panic_event(caller));
        } catch (...) {
        }
        client->transport().flush(client->options().flush_wait);
    }
    write_stderr("zelvo-desktop panicked: ");
    write_stderr(message);
    write_stderr("\n");
}

[[noreturn]] void end_after_panic(std::string_view message, const void* caller) noexcept
{
    static std::atomic<pid_t> panicking { 0 };
    const pid_t self = ::gettid();
    pid_t first = 0;
    // The first thread to panic stores its thread id and does the reporting. A failed exchange
    // leaves the winner's id in first, which tells re-entry apart from another thread.
    if (!panicking.compare_exchange_strong(first, self)) {
        if (first == self) {
            // A panic while reporting a panic: nothing more is attempted.
            write_stderr("zelvo-desktop panicked while panicking\n");
            ::_exit(101);
        }
        // Another thread is reporting its panic and ends the process when it is done.
        for (;;)
            ::pause();
    }
    report_panic_from(message, caller);
    // Logs, iostreams and C streams are flushed first, because _exit runs no atexit handlers or
    // static destructors and flushes no stdio buffers.
    log::flush();
    try {
        std::cout.flush();
        std::cerr.flush();
        std::clog.flush();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(101);
}

[[noreturn]] void on_terminate() noexcept
{
    // The flag is per thread, so a terminate raised while this thread builds its message or
    // reports exits at once instead of recursing. Other threads still reach end_after_panic, which
    // lets only one of them report.
    thread_local bool inside = false;
    if (inside) {
        write_stderr("zelvo-desktop panicked while panicking\n");
        ::_exit(101);
    }
    inside = true;
    std::string message = "std::terminate called without an active exception";
    if (const std::exception_ptr current = std::current_exception()) {
        // The exception type is read before rethrowing. Only a std::exception adds what() to the
        // message; anything else keeps just the demangled type name.
        const std::type_info* type = abi::__cxa_current_exception_type();
        message = "uncaught exception of type " + (type ? demangle(type->name()) : std::string("unknown"));
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message += std::string(": ") + e.what();
        } catch (...) {
        }
    }
    // The return address points into the code that called this handler, and live_panic_event trims
    // the stack up to it.
    end_after_panic(message, __builtin_return_address(0));
}

std::string_view trim_white_space(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

} // namespace

void init_crash_reporting(const std::filesystem::path& pending_record)
{
    init_crash_reporting_from(build::kCrashReportKey, build::kZelvoUrl, pending_record);
}

bool init_crash_reporting_from(
    std::string_view key, std::string_view zelvo_url, const std::filesystem::path& pending_record)
{
    // Surrounding white space is trimmed. An empty key disables reporting without a message; any
    // character that is not alphanumeric prints the invalid-key line.
    key = trim_white_space(key);
    if (key.empty())
        return false;
    if (!std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) {
        write_stderr(kInvalidKeyLine);
        return false;
    }
    std::string host;
    // A url that does not parse leaves host empty, and the DSN built from it still goes through
    // Dsn::parse in install_client.
    if (const auto origin = boost::urls::parse_absolute_uri(zelvo_url))
        host = std::string(origin->encoded_host());
    CrashOptions options;
    options.dsn = "https://" + std::string(key) + "@" + host + std::string(kEndpointPath) + std::string(kProjectId);
    options.pending_record = pending_record;
    // Test mode and an already installed client return false without printing anything.
    switch (install_client(std::move(options))) {
    case InstallOutcome::Installed:
        return true;
    case InstallOutcome::InvalidDsn:
        write_stderr(kInvalidKeyLine);
        return false;
    case InstallOutcome::TransportUnavailable:
        write_stderr(kTransportLine);
        return false;
    case InstallOutcome::TestMode:
    case InstallOutcome::AlreadyInstalled:
        return false;
    }
    return false;
}

bool install(CrashOptions options)
{
    return install_client(std::move(options)) == InstallOutcome::Installed;
}

void send_crash_message(std::string_view category, std::string_view message) noexcept
{
    // The message is dropped in test mode or before install; otherwise it becomes an error-level
    // event whose logger is the category.
    if (is_e2e_testing())
        return;
    Client* client = g_client.load(std::memory_order_acquire);
    if (!client)
        return;
    try {
        core::Json event = core::Json::object();
        event["event_id"] = new_event_id();
        event["timestamp"] = rfc3339(std::chrono::system_clock::now());
        event["level"] = "error";
        event["message"] = std::string(message);
        event["logger"] = std::string(category);
        client->capture(std::move(event));
    } catch (...) {
        // Out of memory: the message is lost.
    }
}

bool flush_crash_reports(std::chrono::milliseconds wait) noexcept
{
    Client* client = g_client.load(std::memory_order_acquire);
    // Having no client counts as flushed: the call returns true with nothing to wait for.
    return !client || client->transport().flush(wait);
}

void install_panic_hook() noexcept
{
    // install_client calls this too; calling it again sets the same handler once more.
    std::set_terminate(&on_terminate);
}

// Not inlined: the return address must be the caller's.
__attribute__((noinline)) void report_panic(std::string_view message) noexcept
{
    report_panic_from(message, __builtin_return_address(0));
}

__attribute__((noinline)) void fatal(std::string_view message) noexcept
{
    end_after_panic(message, __builtin_return_address(0));
}

} // namespace zelvo::crash
