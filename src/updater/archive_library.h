#pragma once
// libarchive, loaded when an update is first installed instead of at start (core/lazy_library.h): the installer
// is its only user, and the library with the ones it brings (libacl, libnettle) is mapped and relocated by no
// start otherwise.

#include "core/result.h"

namespace zelvo::updater {

// Loads libarchive once; the error names what is missing. Call it before the first libarchive call of an
// installation. Any thread.
Result<void> load_archive_library();

} // namespace zelvo::updater
