#pragma once
// Starting a desktop program by argument list (never through a shell), without waiting for it. Private to the
// GTK backend.

#include "core/result.h"

#include <string>
#include <vector>

namespace zelvo::shell::gtk {

// Starts argv[0], found in PATH, with the arguments as given. The child is reaped by the GLib main context.
// The error text is a failure kind name only ("NotFound", "PermissionDenied", "Other"), because the arguments
// may hold what must not be shown (a one-time key in a URL).
Result<void> spawn_detached(const std::vector<std::string>& argv);

} // namespace zelvo::shell::gtk
