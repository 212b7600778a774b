#pragma once
// Libraries that the program does not link but loads (dlopen) when they are first needed: for libraries that start
// does not use, whose mappings and relocations would otherwise cost every start. This file is the program's one
// loader: nothing else calls dlopen, dlsym or dlclose, and every failure reads "could not load <name>: <reason>".
//
// Two forms, by whether the library is ever unloaded:
//
// LazyLibrary, the rule: loaded once and kept. The room that uses such a library keeps it in a file of its own,
// src/<room>/<library>_library.cpp beside a header with the load function, and defines there, with hidden
// visibility, each of the library's functions it calls, with the declaration of the library's header
// (ZV_LAZY_FORWARD below); each forwards to the library's function, looked up once. Call sites stay as the
// library's documentation writes them, GObject type macros included. Hidden, the forwarders are never exported, so
// the loaded library's calls among its own functions never land in them. A function of the library called without a
// forwarder fails the link. A C++ library's functions are looked up by their mangled names, with
// detail::lazy_function (schedules/time_zone_library.cpp). The room offers a load function returning Result<void>
// (LazyLibrary::load): callers call it where an error can still be reported, before the first call into the
// library. A forwarder reached while the library cannot be loaded ends the process with the same error, as a
// library missing at start would.
//
// ReleasableLibrary, the exception: a library that the program unloads again while it runs, because only some
// moments of a long run use it and its mappings are worth giving back (libcurl with its TLS, SSH and LDAP
// libraries, core/http.cpp, which says why it cannot take forwarders). A forwarder keeps its function's address for
// good, which an unload would leave dangling, so such a library is called through a table of its functions that its
// start fills at each load and that holds while a lease is held.
//
// Neither is for a library that every start uses at once: a lazy load would not spare its cost, so it is compiled
// into the program instead where its sources allow (core/url_library.cpp, core/format_library.cpp).

#include "core/result.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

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

// A loaded library's functions, as the loader hands them to a ReleasableLibrary's start, which fills its table
// from them.
class LoadedLibrary {
public:
    LoadedLibrary(void* handle, const char* name)
        : m_handle(handle)
        , m_name(name)
    {
    }

    // The address of the function `symbol`; the error "could not load <name>: <symbol> is missing".
    Result<void*> function(const char* symbol) const;
    // The same into `slot`, as the function's own type.
    template <class Function> Result<void> find(const char* symbol, Function*& slot) const
    {
        void* address = TRY(function(symbol));
        slot = reinterpret_cast<Function*>(address);
        return {};
    }
    // The address of `symbol`, or null when this build of the library has none.
    void* optional_function(const char* symbol) const;

private:
    void* m_handle;
    const char* m_name;
};

// The unloadable form (see the head of this file). A derived class holds the table of the functions it calls and
// fills it in start(); its callers read that table only while they hold a lease. Every transfer of work into the
// library holds a lease from before its first call to after its last, so the library's code never goes away under
// a call, a callback or an object of its own. Thread-safe; one object per library for the life of the process.
class ReleasableLibrary {
public:
    class Lease {
    public:
        explicit Lease(ReleasableLibrary& library)
            : m_library(&library)
        {
        }
        Lease(Lease&& other) noexcept
            : m_library(std::exchange(other.m_library, nullptr))
        {
        }
        Lease& operator=(Lease&&) = delete;
        ~Lease()
        {
            if (m_library)
                m_library->end_lease();
        }
        // Keeps the library loaded for the rest of the process: for a call that may have left a thread of the
        // library's own running in its code.
        void pin() const { m_library->pin(); }

    private:
        ReleasableLibrary* m_library;
    };

    ReleasableLibrary(const ReleasableLibrary&) = delete;
    ReleasableLibrary& operator=(const ReleasableLibrary&) = delete;

    // Holds the library loaded until the lease ends, loading and starting it first when it is not loaded. A load or
    // start that failed is not tried again (a missing library or function does not appear later): every lease then
    // returns its error.
    Result<Lease> lease();

    // Unloads the library (stop(), then dlclose) at once when no lease is held, else once the leases held now have
    // ended, unless another lease is taken meanwhile; never once pinned. Returns whether it unloaded at once. It may
    // wait for another thread's load.
    bool release_when_idle();

protected:
    // `soname` and `name` as for LazyLibrary. Loads nothing yet.
    ReleasableLibrary(const char* soname, const char* name)
        : m_soname(soname)
        , m_name(name)
    {
    }
    virtual ~ReleasableLibrary() = default;

    // After each load, under the library's lock: fills the table from `library` and starts the library. On an
    // error it undoes what it started; the library is unloaded again and the error is every lease's from then on.
    virtual Result<void> start(const LoadedLibrary& library) = 0;
    // Before each unload, under the lock, with no lease held: ends what start() started.
    virtual void stop() = 0;

private:
    void end_lease();
    void pin();
    // The lock held, loaded, no lease.
    void unload();

    const char* m_soname;
    const char* m_name;
    std::mutex m_mutex;
    void* m_handle { nullptr };
    std::size_t m_leases { 0 };
    bool m_release_wanted { false };
    bool m_pinned { false };
    std::string m_failure;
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
