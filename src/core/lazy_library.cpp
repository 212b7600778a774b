/*
 * Implements the program's loader around dlopen, dlsym and dlclose, giving each failure the text
 * "could not load <name>: <reason>". LazyLibrary opens its library once under call_once and keeps
 * either the handle or the failure text for every later call. ReleasableLibrary counts leases
 * under its mutex: it opens and starts the library at the first lease, keeps a failed load or
 * start for good, and unloads once idle unless pinned. find_lazy_function fills a forwarder's
 * slot.
 */
#include "core/lazy_library.h"

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

namespace zelvo::core {

namespace {

std::string load_failure(const char* name, std::string_view reason)
{
    return std::string("could not load ") + name + ": " + std::string(reason);
}

// The library's handle, or the loader's reason as the error.
Result<void*> open_library(const char* soname, const char* name)
{
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here instead of at
    // a later call.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail(load_failure(name, why ? why : "unknown error"));
    }
    return handle;
}

} // namespace

Result<void*> LoadedLibrary::function(const char* symbol) const
{
    if (void* address = dlsym(m_handle, symbol))
        return address;
    return fail(load_failure(m_name, std::string(symbol) + " is missing"));
}

void* LoadedLibrary::optional_function(const char* symbol) const
{
    return dlsym(m_handle, symbol);
}

Result<void> LazyLibrary::load() const
{
    // Only one thread runs the load; the others wait for it, so reading m_handle and m_failure
    // afterwards needs no lock.
    std::call_once(m_once, [this] {
        if (auto opened = open_library(m_soname, m_name))
            m_handle = *opened;
        else
            m_failure = opened.error().text();
    });
    if (!m_handle)
        return fail(m_failure);
    return {};
}

void* LazyLibrary::function(const char* symbol) const
{
    auto address = load().and_then([&] { return LoadedLibrary(m_handle, m_name).function(symbol); });
    if (address)
        return *address;
    std::fprintf(stderr, "%s\n", address.error().text().c_str());
    std::abort();
}

Result<ReleasableLibrary::Lease> ReleasableLibrary::lease()
{
    std::lock_guard lock(m_mutex);
    if (!m_failure.empty())
        return fail(m_failure);
    if (!m_handle) {
        auto opened = open_library(m_soname, m_name);
        auto started = opened.and_then([&](void* handle) { return start(LoadedLibrary(handle, m_name)); });
        if (!started) {
            // A start that failed after a good open closes the handle again, and m_failure makes
            // every later lease fail without retrying.
            if (opened)
                dlclose(*opened);
            m_failure = started.error().text();
            return fail(started.error());
        }
        m_handle = *opened;
    }
    // A lease taken after a release was asked for shows the library in use again.
    m_release_wanted = false;
    ++m_leases;
    return Lease(*this);
}

bool ReleasableLibrary::release_when_idle()
{
    std::lock_guard lock(m_mutex);
    if (!m_handle || m_pinned)
        return false;
    if (m_leases > 0) {
        m_release_wanted = true;
        return false;
    }
    unload();
    return true;
}

void ReleasableLibrary::end_lease()
{
    std::lock_guard lock(m_mutex);
    // A lease taken meanwhile cleared m_release_wanted, so only a release still wanted when the
    // count reaches zero unloads.
    if (--m_leases == 0 && m_release_wanted && !m_pinned)
        unload();
}

void ReleasableLibrary::pin()
{
    std::lock_guard lock(m_mutex);
    m_pinned = true;
}

void ReleasableLibrary::unload()
{
    stop();
    dlclose(m_handle);
    m_handle = nullptr;
    m_release_wanted = false;
}

namespace detail {

void* find_lazy_function(std::atomic<void*>& slot, const LazyLibrary& (*library)(), const char* symbol)
{
    void* address = library().function(symbol);
    // Pairs with the acquire load in lazy_function; racing threads store the same address.
    slot.store(address, std::memory_order_release);
    return address;
}

} // namespace detail

} // namespace zelvo::core
