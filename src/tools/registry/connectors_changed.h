#pragma once
// One "connectors:changed" event (no payload) for a burst of changes of the connector set: each change is
// counted in the registry, and the event goes out once the set has been quiet for the settling delay.

#include "core/runtime.h"
#include "shell/app.h"
#include "tools/registry/tool_registry.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zelvo::tools {

inline constexpr std::chrono::milliseconds kConnectorsChangedSettle { 300 };

// Counts one change and starts a task that waits kConnectorsChangedSettle and then emits the event to the pages
// only if no further change was counted meanwhile. Returns at once; any thread. Does nothing while no
// ToolRegistry is registered (before the set-up routine made it, there is no connector set to announce).
void notify_connectors_changed(const shell::App& app);

// The task notify_connectors_changed starts for change number `change` (ToolRegistry::count_connectors_change):
// waits `settle`, then emits the event when `change` is still the last change counted. Returns whether it
// emitted. Of several changes counted before their settling delays end, only the last one emits.
core::Task<bool> announce_connectors_change(shell::App app, std::shared_ptr<ToolRegistry> registry,
    std::uint64_t change, std::chrono::steady_clock::duration settle = kConnectorsChangedSettle);

} // namespace zelvo::tools
