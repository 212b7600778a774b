#include "core/lazy_library.h"

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

namespace zelvo::core {

Result<void> LazyLibrary::load() const
{
    std::call_once(m_once, [this] {
        m_handle = dlopen(m_soname, RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            const char* why = dlerror();
            m_failure = std::string("could not load ") + m_name + ": " + (why ? why : "unknown error");
        }
    });
    if (!m_handle)
        return fail(m_failure);
    return {};
}

void* LazyLibrary::function(const char* symbol) const
{
    std::string failure;
    if (auto loaded = load(); !loaded) {
        failure = loaded.error().text();
    } else if (void* address = dlsym(m_handle, symbol)) {
        return address;
    } else {
        failure = std::string("could not load ") + m_name + ": " + symbol + " is missing";
    }
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
}

namespace detail {

void* find_lazy_function(std::atomic<void*>& slot, const LazyLibrary& (*library)(), const char* symbol)
{
    void* address = library().function(symbol);
    slot.store(address, std::memory_order_release);
    return address;
}

} // namespace detail

} // namespace zelvo::core
