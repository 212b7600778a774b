#pragma once

namespace zelvo::core {

// Hands the free pages of malloc's arenas back to the system. What start-up allocates and frees again (the
// configuration, page loads, parsing, the threads' first work) otherwise stays resident: glibc gives back by
// itself only free space at the top of the main heap, none from the middle of a heap or from the threads'
// arenas. Any thread may call it; it takes each arena's lock in turn, so allocations on other threads may wait
// for the moment it spends in that arena. Returns whether any memory was given back.
bool release_free_heap_memory() noexcept;

} // namespace zelvo::core
