#pragma once
// What asked to open the settings overlay.

#include "core/json.h"
#include "core/result.h"

#include <string_view>

namespace zelvo::main_window {

enum class SettingsOpenSource {
    Hotkey, // "hotkey": the settings hot key of the main window
    AppUi, // "app-ui": a control of the web application
};

// The JSON name: "hotkey" or "app-ui".
std::string_view settings_open_source_name(SettingsOpenSource source);

// Reads "hotkey" or "app-ui" exactly; another string is refused with "unknown variant `{name}`, expected
// `hotkey` or `app-ui`".
Result<SettingsOpenSource> settings_open_source_from_json(const core::Json& value);

} // namespace zelvo::main_window
