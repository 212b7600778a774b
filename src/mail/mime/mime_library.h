#pragma once
// GMime, loaded with the first mail message that is read or written instead of at start (core/lazy_library.h):
// this room is its only user, and GMime brings GPGME and libassuan, libraries that no start maps otherwise.

#include "core/result.h"

namespace zelvo::mail::mime {

// Loads GMime once; the error names what is missing. Call it before the first function of this room in a task,
// where an error can be reported: a function of this room reached while GMime cannot be loaded ends the process
// with that error. Any thread.
Result<void> load_mime_library();

} // namespace zelvo::mail::mime
