#pragma once
// What the session tests over stdio and over HTTP share: their deadlines, the reference server from npm and a
// blocking tool call.

#include "core/json.h"
#include "core/runtime.h"
#include "mcp/session.h"

#include <chrono>
#include <string>

namespace zelvo::mcp::test_support {

using namespace std::chrono_literals;

inline constexpr auto kStartDeadline = 30s;
inline constexpr auto kCallDeadline = 30s;

inline const std::string kEverythingServer
    = std::string(ZV_TESTS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

inline Result<core::Json> call(
    Session& session, std::string name, core::Json input, std::chrono::milliseconds deadline = kCallDeadline)
{
    return core::block_on(session.call_tool(std::move(name), input, deadline));
}

} // namespace zelvo::mcp::test_support
