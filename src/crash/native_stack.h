#pragma once
// Stack traces and loaded modules of this process, in the shapes the envelope protocol uses for native code:
// frames with instruction addresses and, where the dynamic symbol table knows them, function names; and
// "symbolic" debug images (path, load address, size, build id) so the server can symbolicate the rest.
// Nothing here is async-signal-safe; the signal handler works from a snapshot taken beforehand.

#include "core/json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelvo::crash {

struct LoadedModule {
    std::uintptr_t base {}; // lowest address of its loaded segments
    std::uintptr_t size {}; // from base to the end of its highest loaded segment
    bool main_program {};
    std::string build_id; // lower-case hex of the GNU build id; empty when the module has none
    std::string path; // as the dynamic loader names it; the main program's from /proc/self/exe

    bool operator==(const LoadedModule&) const = default;
};

// The modules mapped into this process now, the main program first.
std::vector<LoadedModule> loaded_modules();

// Return addresses of the calling thread's stack, innermost first (at most 256).
std::vector<std::uintptr_t> current_stack();

// Frames, oldest first, for addresses taken (innermost first) in a process whose modules were `modules`: this
// process or an earlier run of the program. Each frame has its instruction address and, when its module is known,
// the module's path as "package" and load address as "image_addr"; function names come from this process's copy
// of the same module (same build id or, without one, same path), so an earlier run's frames are named too.
// `first_is_exact`: the first address is the faulting instruction rather than a return address.
core::Json stack_frames(
    const std::vector<std::uintptr_t>& innermost_first, const std::vector<LoadedModule>& modules, bool first_is_exact);

// One debug image of type "symbolic" per module, in the order given.
core::Json debug_images(const std::vector<LoadedModule>& modules);

// The readable form of a C++ symbol or type name; the name itself when it is not a mangled one.
std::string demangle(const char* name);

// "0x" and lower-case hex digits.
std::string hex_address(std::uintptr_t address);

} // namespace zelvo::crash
