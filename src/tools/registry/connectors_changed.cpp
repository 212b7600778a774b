#include "tools/registry/connectors_changed.h"

#include "app_config/event_names.h"

namespace zelvo::tools {

namespace {

core::Task<void> announce_detached(shell::App app, std::shared_ptr<ToolRegistry> registry, std::uint64_t change)
{
    co_await announce_connectors_change(std::move(app), std::move(registry), change);
}

} // namespace

void notify_connectors_changed(const shell::App& app)
{
    auto registry = app.try_state<ToolRegistry>();
    if (!registry)
        return;
    // Counted here, before the task starts, so that a change made right after this call always supersedes it.
    std::uint64_t change = registry->count_connectors_change();
    core::spawn(announce_detached(app, std::move(registry), change));
}

core::Task<bool> announce_connectors_change(shell::App app, std::shared_ptr<ToolRegistry> registry,
    std::uint64_t change, std::chrono::steady_clock::duration settle)
{
    co_await core::sleep_for(settle);
    if (registry->last_connectors_change() != change)
        co_return false;
    app.emit(app_config::kConnectorsChangedEvent, core::Json(nullptr));
    co_return true;
}

} // namespace zelvo::tools
