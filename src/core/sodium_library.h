#pragma once
// libsodium, loaded on first use instead of at start (core/lazy_library.h). Start's first user is the secure-storage
// probe on the blocking pool, so the library is mapped and relocated there, beside the main thread's work, instead
// of on the main thread before main().

#include "core/result.h"

namespace zelvo::core {

// Loads libsodium once; the error names what is missing. Any thread.
Result<void> load_sodium_library();

} // namespace zelvo::core
