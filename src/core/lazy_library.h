#pragma once
// A shared library that the program does not link but loads (dlopen) when it is first needed: for libraries that
// start does not use, whose mappings and relocations would otherwise cost every start.
//
// The room that uses such a library defines, with hidden visibility, each of the library's functions it calls, with
// the declaration of the library's header (ZV_LAZY_FORWARD below); each forwards to the library's function, looked
// up once. Call sites stay as the library's documentation writes them, GObject type macros included. Hidden, the
// forwarders are never exported, so the loaded library's calls among its own functions never land in them. A
// function of the library called without a forwarder fails the link.
//
// The room offers a load function returning Result<void> (LazyLibrary::load): callers call it where an error can
// still be reported, before the first call into the library. A forwarder reached while the library cannot be
// loaded ends the process with the same error, as a library missing at start would.

#include "core/result.h"

#include <atomic>
#include <mutex>
#include <string>

namespace zelvo::core {

class LazyLibrary {
public:
    // `soname`: the versioned file name the runtime package installs ("libarchive.so.13"); `name`: the library's
    // name in errors ("libarchive"). Loads nothing yet.
    LazyLibrary(const char* soname, const char* name)
        : m_soname(soname)
        , m_name(name)
    {
    }
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // Loads the library the first time (never unloaded); every call returns the first call's outcome: an error
    // "could not load <name>: <the loader's reason>". Any thread.
    Result<void> load() const;

    // The address of the library's function `symbol`, loading the library first. Ends the process with an error
    // naming the library if it cannot be loaded or lacks the function. Any thread.
    void* function(const char* symbol) const;

private:
    const char* m_soname;
    const char* m_name;
    mutable std::once_flag m_once;
    mutable void* m_handle { nullptr };
    mutable std::string m_failure;
};

} // namespace zelvo::core

namespace zelvo::core::detail {

// The slow road of a forwarder's first call: looks `symbol` up in `library()` and keeps it in `slot`.
[[gnu::cold]] void* find_lazy_function(std::atomic<void*>& slot, const LazyLibrary& (*library)(), const char* symbol);

// The address kept in `slot`, else found and kept. Threads that meet an empty slot at once each look it up and
// find the same address.
inline void* lazy_function(std::atomic<void*>& slot, const LazyLibrary& (*library)(), const char* symbol)
{
    if (void* address = slot.load(std::memory_order_acquire))
        return address;
    return find_lazy_function(slot, library, symbol);
}

} // namespace zelvo::core::detail

// Defines the forwarder of the library function `name` (extern "C", hidden), which `library` (a function returning
// the room's const LazyLibrary&) provides. `result` and `parameters` repeat the header's declaration (the compiler
// checks that they agree); `arguments` passes the parameters on. The function is looked up once.
#define ZV_LAZY_FORWARD(library, result, name, parameters, arguments)                                                  \
    extern "C" __attribute__((visibility("hidden"))) result name parameters                                            \
    {                                                                                                                  \
        static std::atomic<void*> slot;                                                                                \
        return reinterpret_cast<decltype(&name)>(zelvo::core::detail::lazy_function(slot, &library, #name)) arguments; \
    }
