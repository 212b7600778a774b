// A preloaded library (LD_PRELOAD) for tests only that records where a program raises its first exception: the
// start-up tests run the product with it to prove that start-up throws nothing (a throw reads the program's unwind
// tables, most of a megabyte of its file, which a start otherwise never touches).
//
// With ZELVO_THROW_RECORD naming a file, each process that loads it appends to that file, in one write each:
// - "throw PID PROGRAM TYPE", the backtrace (a frame a line) and an empty line, at the process's first exception:
//   __cxa_throw, or a raise that bypasses it (std::rethrow_exception of an exception_ptr that
//   std::make_exception_ptr made), whose TYPE is "unknown";
// - "malloc_trim PID PROGRAM" at every call of malloc_trim, the last step of the product's start-up (the heap trim
//   once the first page has loaded), so that a test knows when start-up has ended without a wait of its own.
// PROGRAM is the file name the process was started as; children started with the same environment record into the
// same file. A frame of the program itself shows as "FILE(+OFFSET)" (it exports few names): `addr2line -f -C -e
// FILE OFFSET` names it. Each call then goes on to the real function.

#include <cerrno>
#include <cstdlib>
#include <cxxabi.h>
#include <string>
#include <typeinfo>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>
#include <unwind.h>

namespace {

// "PID PROGRAM".
std::string process()
{
    return std::to_string(getpid()) + " " + program_invocation_short_name;
}

void append(const std::string& text)
{
    const char* path = std::getenv("ZELVO_THROW_RECORD");
    if (!path || !*path)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    for (std::size_t written = 0; written < text.size();) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    close(fd);
}

std::string type_name(const std::type_info* type)
{
    if (!type)
        return "unknown";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    return name;
}

// The first exception of this process, with the frames that raised it.
void record_first_throw(const std::type_info* type)
{
    static bool recorded = false;
    if (__atomic_exchange_n(&recorded, true, __ATOMIC_ACQ_REL))
        return;
    void* frames[64];
    const int count = backtrace(frames, 64);
    std::string text = "throw " + process() + " " + type_name(type) + "\n";
    if (char** names = backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i)
            text.append("  ").append(names[i]).append("\n");
        std::free(names);
    }
    text.append("\n");
    append(text);
}

template <class Function> Function* real(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

[[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*))
{
    record_first_throw(type);
    static auto* next = real<void(void*, std::type_info*, void (*)(void*))>("__cxa_throw");
    next(object, type, destroy);
    std::abort(); // the real one never returns
}

_Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception)
{
    record_first_throw(nullptr);
    static auto* next = real<_Unwind_Reason_Code(_Unwind_Exception*)>("_Unwind_RaiseException");
    return next(exception);
}

int malloc_trim(size_t pad)
{
    append("malloc_trim " + process() + "\n");
    static auto* next = real<int(size_t)>("malloc_trim");
    return next(pad);
}

} // extern "C"
