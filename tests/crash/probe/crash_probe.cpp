// zv_crash_probe <mode> <endpoint identifier> <pending record path> [arguments of the mode]
//
//   throw | throw-in-thread | terminate | fatal   a panic of that kind
//   segv | abort                                 a fatal signal
//   messages <category> <message> ...            sends each pair, then the marker message
//   test-mode-send <category> <message> ...      sends each pair while test mode holds, then (after) the marker
//   test-mode                                    installs and sends while test mode holds (set by the caller)
//   resume                                       installs (sending an earlier run's record), then the marker
//   init <key> <origin>                          the product set-up with this key and web-application origin
//
// Every mode except init and test-mode installs the client first and exits 3 when that fails. Message modes
// wait for the queue to drain and exit 0. The panic modes put kSecret in the panic message. The panic and
// fatal-signal modes first log kLastWords at info level to <folder of the pending record>/logs/Zelvo.log, which the
// log holds back for a moment: the end of the process must write it all the same.

#include "core/log.h"
#include "crash/crash.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

constexpr const char* kSecret = "probe-secret-7f3a";
constexpr const char* kLastWords = "the probe's last words";
constexpr const char* kMarkerCategory = "zelvo.approvals";
constexpr const char* kMarkerMessage = "Approval resolution emission failed";

void no_core_dumps()
{
    rlimit none {};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0);
}

int send_pairs(char** pairs, int count)
{
    for (int i = 0; i + 1 < count; i += 2)
        zelvo::crash::send_crash_message(pairs[i], pairs[i + 1]);
    return 0;
}

int send_marker_and_drain()
{
    zelvo::crash::send_crash_message(kMarkerCategory, kMarkerMessage);
    return zelvo::crash::flush_crash_reports(std::chrono::seconds(60)) ? 0 : 4;
}

} // namespace

// Exported names (the program exports namespace zelvo, as the product does), so the tests can find these frames in
// the stack traces.
namespace zelvo::crash_probe {

__attribute__((noinline)) void throw_from_deep_inside()
{
    throw std::runtime_error(std::string("uncaught: ") + kSecret);
}

__attribute__((noinline)) void terminate_directly()
{
    std::terminate();
}

__attribute__((noinline)) void fail_fatally()
{
    zelvo::crash::fatal(std::string("fatal: ") + kSecret);
}

__attribute__((noinline)) void write_to_unmapped_memory()
{
    // An address in the first page, which is never mapped. Not the null pointer itself, which a sanitizer build
    // would stop before the store.
    int* volatile target = reinterpret_cast<int*>(16);
    *target = 42;
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void abort_directly()
{
    std::abort();
}

} // namespace zelvo::crash_probe

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const std::string mode = argv[1];
    zelvo::crash::CrashOptions options;
    options.dsn = argv[2];
    options.pending_record = argv[3];
    char** rest = argv + 4;
    const int rest_count = argc - 4;

    if (mode == "init") {
        if (rest_count != 2)
            return 2;
        return zelvo::crash::init_crash_reporting_from(rest[0], rest[1], options.pending_record) ? 0 : 5;
    }
    if (mode == "test-mode") {
        if (zelvo::crash::install(options))
            return 3;
        send_pairs(rest, rest_count);
        return zelvo::crash::flush_crash_reports(std::chrono::seconds(60)) ? 0 : 4;
    }
    if (!zelvo::crash::install(options)) {
        std::fputs("probe: install failed\n", stderr);
        return 3;
    }
    if (mode == "throw" || mode == "throw-in-thread" || mode == "terminate" || mode == "fatal" || mode == "segv"
        || mode == "abort") {
        zelvo::log::Settings settings;
        settings.directory = std::filesystem::path(options.pending_record).parent_path() / "logs";
        settings.console = zelvo::log::Console::None;
        if (!zelvo::log::init(settings))
            return 6;
        zelvo::log::info("zelvo_lib::probe", "{}", kLastWords);
    }
    if (mode == "throw")
        zelvo::crash_probe::throw_from_deep_inside();
    if (mode == "throw-in-thread") {
        std::thread worker([] { zelvo::crash_probe::throw_from_deep_inside(); });
        worker.join();
    }
    if (mode == "terminate")
        zelvo::crash_probe::terminate_directly();
    if (mode == "fatal")
        zelvo::crash_probe::fail_fatally();
    if (mode == "segv") {
        no_core_dumps();
        zelvo::crash_probe::write_to_unmapped_memory();
    }
    if (mode == "abort") {
        no_core_dumps();
        zelvo::crash_probe::abort_directly();
    }
    if (mode == "messages") {
        send_pairs(rest, rest_count);
        return send_marker_and_drain();
    }
    if (mode == "test-mode-send") {
        setenv("ZELVO_E2E_TESTING", "1", 1);
        send_pairs(rest, rest_count);
        unsetenv("ZELVO_E2E_TESTING");
        return send_marker_and_drain();
    }
    if (mode == "resume")
        return send_marker_and_drain();
    return 2;
}
