#pragma once
// The settings tab asked for when the settings overlay was last opened (managed state).

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::settings {

struct PendingSettingsTab {
    static constexpr std::string_view kStateName = "PendingSettingsTab";

    std::mutex mutex;
    std::optional<std::string> tab;
};

} // namespace zelvo::settings
