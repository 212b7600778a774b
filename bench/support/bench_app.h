#pragma once
// The application the dispatch benchmarks run against: the real shell (Builder + headless backend, the generated
// configuration, the web app's capability) with the managed state set-up registers before the registry, `account`
// signed in, and the ToolRegistry as set-up builds it (the app's approval gate and host installed, the result
// store's session started for a signed-in account). No connector is registered: each benchmark adds its own.

#include "core/json.h"
#include "shell/app.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo::bench {

// Prints "<what>: <why>" on standard error and ends the benchmark program with status 1.
[[noreturn]] void give_up(const char* what, const std::string& why);

// Points HOME and the XDG folders into a new temporary folder named after `prefix` ("/tmp/<prefix>-XXXXXX") and
// sets up the log in it, without a console; returns the folder, which the caller removes when it is done.
std::filesystem::path use_temporary_home(std::string_view prefix);

// The hosted web app's top frame in the main window, as the backend states it.
shell::CallerIdentity hosted_app_caller();

// One command outside the measurement: "ok <reply>" or "error <text>"; "no reply" after a minute.
std::string call(const shell::App& app, const shell::CallerIdentity& identity, std::string command, core::Json args);

shell::App make_signed_in_app(std::string_view account);

} // namespace zelvo::bench
