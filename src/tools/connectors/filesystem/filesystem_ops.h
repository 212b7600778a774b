#pragma once
// The four file tools of the filesystem connector: fs_search, fs_read, fs_write, fs_edit. Each is blocking file
// work, run by the connector on the blocking pool; any thread. Every path from the input passes the path guard
// first, and every file opened is opened without following a final link and checked again through its open
// descriptor (verify_opened), so a link swapped in after the guard's answer cannot lead outside the roots. Content
// search opens each file relative to the folder the walk holds and checks the descriptor before the first line of
// the file enters the reply (a file without a hit shows nothing, so it is not checked).
// fs_write and fs_edit replace the file whole (a temporary file in its folder, then a rename), keeping its mode.

#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"
#include "tools/error/tool_error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::filesystem {

inline constexpr std::uint64_t kFileSizeLimit = 5'242'880; // 5 MiB
inline constexpr std::size_t kSearchResultCap = 50;
// The longest query fs_search takes, in bytes. A name pattern or a phrase a person types is far shorter; the
// bound keeps a pattern's classes and the content search's comparisons from turning one call into minutes.
inline constexpr std::size_t kMaxSearchQueryBytes = 1024;
// How long one fs_search may walk before it gives up and asks for a narrower query.
inline constexpr std::chrono::seconds kSearchTimeLimit { 30 };

// The write switch of one connector; read under the shared lock for the moment of one read.
class WriteSwitch {
public:
    explicit WriteSwitch(bool enabled)
        : m_enabled(enabled)
    {
    }
    bool enabled() const
    {
        return m_enabled.read([](bool enabled) { return enabled; });
    }

private:
    core::Guarded<bool, std::shared_mutex> m_enabled;
};

// What the operations read from their connector.
struct FilesystemScope {
    std::vector<std::filesystem::path> allowed_roots; // existing when the connector was built, as configured
    std::vector<std::filesystem::path> protected_dirs; // the program's own folders, not canonicalised
    std::shared_ptr<const WriteSwitch> write_switch;
    // The clock fs_search's time limit is measured on (tests give one of their own).
    const core::Clock* clock { &core::system_clock() };
};

// Runs the tool `tool_name` ("fs_search", "fs_read", "fs_write", "fs_edit"; any other: unknown tool) with
// `input`. `cancelled` is polled per walked entry and per match: once set, a search ends with what it has
// (the caller has gone and drops the answer). The search's time limit is polled at the same places: once it has
// passed, the search fails (execution failed) with a text that asks for a narrower query.
ToolResult<core::Json> run_filesystem_tool(const FilesystemScope& scope, std::string_view tool_name,
    const core::Json& input, const std::atomic<bool>& cancelled);

} // namespace zelvo::tools::connectors::filesystem
