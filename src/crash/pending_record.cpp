#include "crash/pending_record.h"

#include "core/log.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// The record, one item a line:
//   zelvo-crash-record 1
//   signal <decimal>
//   time <seconds> <nanoseconds>            (CLOCK_REALTIME)
//   pc 0x<hex>                              (only where the platform's context tells it)
//   frame 0x<hex>                           (innermost first, as backtrace() returns them)
//   module 0x<base> 0x<size> <1 main program | 0> <build id hex | -> <path to the end of the line>
//   end

namespace zelvo::crash {

namespace {

constexpr std::string_view kRecordHeader = "zelvo-crash-record 1";
constexpr int kFatalSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT };
constexpr int kMaxFrames = 128;
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

// State the handler reads. Written once while arming, before any handler is installed; never freed.
int g_record_fd = -1;
const std::string* g_module_table = nullptr;
char* g_alternate_stack = nullptr;
std::atomic<bool> g_armed { false };

// The thread that is writing the record; 0 while none is.
std::atomic<pid_t> g_writer { 0 };
void* g_frames[kMaxFrames];
char g_text[256 + kMaxFrames * 32];

// Async-signal-safe formatting into g_text.
struct Writer {
    char* at = g_text;
    char* const end = g_text + sizeof g_text;

    void text(const char* s)
    {
        while (*s && at < end)
            *at++ = *s++;
    }
    void decimal(unsigned long long value)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0 && at < end)
            *at++ = digits[--n];
    }
    void hex(std::uintptr_t value)
    {
        char digits[2 * sizeof value];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0x0f];
            value >>= 4;
        } while (value != 0);
        text("0x");
        while (n > 0 && at < end)
            *at++ = digits[--n];
    }
};

void write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::uintptr_t interrupted_instruction(void* context)
{
    if (!context)
        return 0;
    [[maybe_unused]] const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

void write_record(int signal_number, void* context)
{
    Writer out;
    out.text(kRecordHeader.data());
    out.text("\nsignal ");
    out.decimal(static_cast<unsigned>(signal_number));
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) == 0) {
        out.text("\ntime ");
        out.decimal(static_cast<unsigned long long>(now.tv_sec));
        out.text(" ");
        out.decimal(static_cast<unsigned long long>(now.tv_nsec));
    }
    if (const std::uintptr_t pc = interrupted_instruction(context)) {
        out.text("\npc ");
        out.hex(pc);
    }
    const int count = ::backtrace(g_frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        out.text("\nframe ");
        out.hex(reinterpret_cast<std::uintptr_t>(g_frames[i]));
    }
    out.text("\n");
    write_all(g_record_fd, g_text, static_cast<std::size_t>(out.at - g_text));
    if (g_module_table)
        write_all(g_record_fd, g_module_table->data(), g_module_table->size());
    write_all(g_record_fd, "end\n", 4);
}

void restore_default_and_raise(int signal_number)
{
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    // Delivered once the handler returns and the signal is unblocked; a fault that returns re-faults anyway.
    ::raise(signal_number);
}

extern "C" void on_fatal_signal(int signal_number, siginfo_t*, void* context)
{
    const int saved_errno = errno;
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t writer = 0;
    if (g_writer.compare_exchange_strong(writer, self)) {
        write_record(signal_number, context);
        // The log lines that led here, when the log is not itself where the crash happened.
        log::flush_after_fatal_signal();
    } else if (writer != self) {
        // Another thread is writing the record and ends the process after it.
        for (;;)
            ::pause();
    }
    restore_default_and_raise(signal_number);
    errno = saved_errno;
}

std::string module_table(const std::vector<LoadedModule>& modules)
{
    std::string table;
    for (const auto& module : modules) {
        if (module.path.find('\n') != std::string::npos)
            continue;
        table += "module " + hex_address(module.base) + " " + hex_address(module.size) + " "
            + (module.main_program ? "1 " : "0 ") + (module.build_id.empty() ? "-" : module.build_id) + " "
            + module.path + "\n";
    }
    return table;
}

std::optional<std::uintptr_t> parse_hex(std::string_view text)
{
    if (!text.starts_with("0x") || text.size() == 2)
        return std::nullopt;
    std::uintptr_t value {};
    const auto* first = text.data() + 2;
    const auto* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value, 16);
    if (error != std::errc() || end != last)
        return std::nullopt;
    return value;
}

template <typename Number> std::optional<Number> parse_decimal(std::string_view text)
{
    Number value {};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Splits off the first word (up to one blank) of rest.
std::string_view take_word(std::string_view& rest)
{
    const auto blank = rest.find(' ');
    const auto word = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    return word;
}

std::optional<LoadedModule> parse_module(std::string_view rest)
{
    const auto base = parse_hex(take_word(rest));
    const auto size = parse_hex(take_word(rest));
    const auto main_flag = take_word(rest);
    const auto build_id = take_word(rest);
    if (!base || !size || (main_flag != "0" && main_flag != "1") || build_id.empty() || rest.empty())
        return std::nullopt;
    LoadedModule module;
    module.base = *base;
    module.size = *size;
    module.main_program = main_flag == "1";
    if (build_id != "-")
        module.build_id = std::string(build_id);
    module.path = std::string(rest);
    return module;
}

} // namespace

Result<std::string> read_pending_record(const std::filesystem::path& path)
{
    // Without blocking, and a regular file only: a FIFO or a device at its place must not hold start-up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::string();
        return fail(Error::from_errno(errno).with_context("Failed to read the pending crash record"));
    }
    if (struct stat status {}; ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail("Failed to read the pending crash record: not a regular file");
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return fail(Error::from_errno(error).with_context("Failed to read the pending crash record"));
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() >= kMaxRecordBytes) {
            text.resize(kMaxRecordBytes);
            break;
        }
    }
    ::close(fd);
    return text;
}

std::optional<PendingCrash> parse_pending_record(std::string_view text)
{
    auto next_line = [&]() -> std::optional<std::string_view> {
        if (text.empty())
            return std::nullopt;
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        return line;
    };
    if (next_line() != kRecordHeader)
        return std::nullopt;
    PendingCrash crash;
    bool has_signal = false;
    while (const auto line = next_line()) {
        std::string_view rest = *line;
        const auto key = take_word(rest);
        if (key == "end")
            break;
        if (key == "signal") {
            const auto number = parse_decimal<int>(rest);
            if (!number)
                return std::nullopt;
            crash.signal_number = *number;
            has_signal = true;
        } else if (key == "time") {
            const auto seconds = parse_decimal<long long>(take_word(rest));
            const auto nanoseconds = parse_decimal<long long>(rest);
            if (seconds && nanoseconds)
                crash.time = std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::seconds(*seconds) + std::chrono::nanoseconds(*nanoseconds)));
        } else if (key == "pc") {
            crash.faulting_address = parse_hex(rest);
        } else if (key == "frame") {
            if (const auto address = parse_hex(rest))
                crash.frames.push_back(*address);
        } else if (key == "module") {
            if (auto module = parse_module(rest))
                crash.modules.push_back(std::move(*module));
        }
        // Unknown lines are skipped: a later version of the record may add some.
    }
    if (!has_signal)
        return std::nullopt;
    return crash;
}

Result<void> arm_fatal_signal_record(const std::filesystem::path& path, const std::vector<LoadedModule>& modules)
{
    if (g_armed.load())
        return fail("the fatal-signal handlers are already installed");
    // Without blocking: a FIFO at its place fails here (no reader) or below, never holds start-up.
    const int fd
        = ::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return fail(Error::from_errno(errno).with_context("Failed to open the pending crash record"));
    if (struct stat status {}; ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail("Failed to open the pending crash record: not a regular file");
    }

    // Kept for the life of the process: the handler may read them at any moment.
    g_module_table = new std::string(module_table(modules));
    g_record_fd = fd;

    // backtrace() loads the unwinder (libgcc_s) on its first call; that must not happen inside the handler. Asked
    // for no frames, it loads the unwinder and walks nothing: a walk here would read the unwind tables of this
    // start's frames, scattered pages of the program's file that start has no other use for.
    void* warm_up[1];
    ::backtrace(warm_up, 0);

    const std::size_t stack_size = std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(SIGSTKSZ));
    g_alternate_stack = new char[stack_size];
    stack_t alternate {};
    alternate.ss_sp = g_alternate_stack;
    alternate.ss_size = stack_size;
    ::sigaltstack(&alternate, nullptr);

    struct sigaction action { };
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // While one fatal signal is handled the others wait, so a second fault cannot interrupt the record.
    for (const int signal_number : kFatalSignals)
        sigaddset(&action.sa_mask, signal_number);
    for (const int signal_number : kFatalSignals)
        ::sigaction(signal_number, &action, nullptr);
    g_armed.store(true);
    return {};
}

} // namespace zelvo::crash
