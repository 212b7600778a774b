#pragma once
// The stdio transport: the server is a child process, one JSON-RPC message per line on its standard input and
// output. Its standard error is read line by line and handed to the caller; nothing of it is interpreted.

#include "core/child_process.h"
#include "mcp/transport.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::mcp {

// The longest message line accepted from a server; a longer one ends the connection with an error.
inline constexpr std::size_t kDefaultLineCap = 16 * 1024 * 1024;

struct StdioServerSpec {
    // An absolute program path, already resolved by the caller; started as is, never searched for.
    std::filesystem::path program {};
    std::vector<std::string> args {};
    // Exactly the child's environment (the caller applies its allow-list); nothing else is inherited.
    std::vector<core::EnvVar> environment {};
    std::optional<std::filesystem::path> workdir {};
    std::size_t line_cap { kDefaultLineCap };
    // Each line the server writes to its standard error, without its line end ("\n" or "\r\n"); an empty line
    // stays empty, text after the last line end comes as a last line, a line longer than line_cap comes in
    // pieces. Called on a task thread, one line at a time, in order, until the stream ends; it must not block.
    // The stream ends only once the killed group is gone, so it may be called shortly after the transport was
    // dropped: it must own (or share) whatever it uses.
    // None: standard error goes to the null device.
    std::function<void(std::string line)> on_stderr_line {};
};

// Starts the server. Fails with the child-process layer's error when it cannot be started (nothing is left
// running then). Dropping or closing the transport kills the child's whole process group.
core::Task<Result<std::unique_ptr<Transport>>> start_stdio_transport(StdioServerSpec spec);

} // namespace zelvo::mcp
