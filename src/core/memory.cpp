#include "core/memory.h"

#include <cstdlib> // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvo::core {

bool release_free_heap_memory() noexcept
{
#if defined(__GLIBC__)
    // 0: keep no extra free space at the top of the heaps; every whole free page of every arena goes back.
    return malloc_trim(0) == 1;
#else
    return false;
#endif
}

} // namespace zelvo::core
