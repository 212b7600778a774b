#pragma once
// The device settings: "settings.json" in the configuration folder. They belong to the desktop user and stay
// when the user signs out. Nothing is cached: every load reads the file.

#include "core/json.h"
#include "core/result.h"
#include "paths/config_file.h"

#include <string>

namespace zelvo::settings {

struct DeviceSettings {
    std::string search_shortcut { "Ctrl+L" };
    bool search_shortcut_enabled { true };
    bool launch_at_startup { false };
    bool settings_hotkey_enabled { true };

    bool operator==(const DeviceSettings&) const = default;
};

// The texts of both settings files.
extern const paths::ConfigFileTexts kSettingsFileTexts;

// From the file's JSON: search_shortcut and launch_at_startup are required, the two switches default to true,
// unknown members are skipped.
Result<DeviceSettings> device_settings_from_json(const core::Json& value);
core::Json device_settings_to_json(const DeviceSettings& settings);

// The device settings of the configuration folder (defaults for a missing file).
Result<DeviceSettings> load_app_settings();
Result<void> save_device_settings(const DeviceSettings& settings);

} // namespace zelvo::settings
