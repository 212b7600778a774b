#pragma once
// The settings tab asked for when the settings overlay was last opened (managed state).

#include "core/guarded.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo::settings {

// Thread-safe: each operation is one short locked step.
class PendingSettingsTab {
public:
    static constexpr std::string_view kStateName = "PendingSettingsTab";

    // Records the tab to open, replacing one recorded before and not yet taken.
    void set(std::string tab)
    {
        m_tab.with([&](std::optional<std::string>& pending) { pending = std::move(tab); });
    }

    // The recorded tab, once: it is taken out, so the next take answers none until set() records another.
    std::optional<std::string> take()
    {
        return m_tab.with([](std::optional<std::string>& pending) { return std::exchange(pending, std::nullopt); });
    }

private:
    core::Guarded<std::optional<std::string>> m_tab;
};

} // namespace zelvo::settings
