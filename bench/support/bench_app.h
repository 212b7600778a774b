#pragma once
// The application the dispatch benchmarks run against: the real shell (Builder + headless backend, the generated
// configuration, the web app's capability) with the managed state set-up registers before the registry, `account`
// signed in, and the ToolRegistry as set-up builds it (the app's approval gate and host installed, the result
// store's session started for a signed-in account). No connector is registered: each benchmark adds its own.

#include "shell/app.h"

#include <string>
#include <string_view>

namespace zelvo::bench {

// Prints "<what>: <why>" on standard error and ends the benchmark program with status 1.
[[noreturn]] void give_up(const char* what, const std::string& why);

shell::App make_signed_in_app(std::string_view account);

} // namespace zelvo::bench
