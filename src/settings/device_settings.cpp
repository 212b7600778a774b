/*
 * Reads and writes the device settings file in the configuration folder, and defines the error
 * texts both settings files share. Parsing checks each member by hand: search_shortcut must be a
 * string and launch_at_startup a boolean, both required, while the other two switches are optional
 * booleans. Every error names its field. Loading turns a missing file into defaults and wraps a
 * parse error with the settings texts.
 */
#include "settings/device_settings.h"

#include "core/json_read.h"
#include "paths/paths.h"

namespace zelvo::settings {

const paths::ConfigFileTexts kSettingsFileTexts {
    "Failed to read settings",
    "Failed to parse settings",
    "Failed to create settings directory",
    "Failed to serialize settings",
    "Failed to write settings",
    "Settings load failed",
    "Settings save failed",
};

namespace {

// Writes `out` only when the member is present and is a boolean, so an absent optional member
// keeps the default already in `out`. A wrong type returns the reader's error with the field name
// added as context.
Result<void> read_member_bool(const core::Json& object, std::string_view key, bool& out, bool required)
{
    const auto* member = core::find_member(object, key);
    if (!member) {
        if (required)
            return fail(Error(ErrorKind::Json, "missing field `" + std::string(key) + "`"));
        return {};
    }
    auto value = core::read_bool(*member);
    if (!value)
        return fail(std::move(value).error().with_context("field `" + std::string(key) + "`"));
    out = *value;
    return {};
}

} // namespace

Result<DeviceSettings> device_settings_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    DeviceSettings settings;
    const auto* shortcut = core::find_member(value, "search_shortcut");
    if (!shortcut)
        return fail(Error(ErrorKind::Json, "missing field `search_shortcut`"));
    auto text = core::read_string(*shortcut);
    if (!text)
        return fail(std::move(text).error().with_context("field `search_shortcut`"));
    settings.search_shortcut = std::move(*text);
    // A missing search_shortcut_enabled or settings_hotkey_enabled keeps its DeviceSettings
    // default of true. The required flag makes a missing launch_at_startup fail instead.
    TRY(read_member_bool(value, "search_shortcut_enabled", settings.search_shortcut_enabled, false));
    TRY(read_member_bool(value, "launch_at_startup", settings.launch_at_startup, true));
    TRY(read_member_bool(value, "settings_hotkey_enabled", settings.settings_hotkey_enabled, false));
    return settings;
}

core::Json device_settings_to_json(const DeviceSettings& settings)
{
    core::Json json = core::Json::object();
    json["search_shortcut"] = settings.search_shortcut;
    json["search_shortcut_enabled"] = settings.search_shortcut_enabled;
    json["launch_at_startup"] = settings.launch_at_startup;
    json["settings_hotkey_enabled"] = settings.settings_hotkey_enabled;
    return json;
}

Result<DeviceSettings> load_app_settings()
{
    auto dir = TRY(paths::config_dir());
    auto json = TRY(paths::load_config_json(dir / "settings.json", kSettingsFileTexts));
    // With no file, the result is the DeviceSettings defaults: "Ctrl+L" switched on, and no start
    // at login.
    if (!json)
        return DeviceSettings {};
    auto settings = device_settings_from_json(*json);
    if (!settings)
        return fail(paths::config_parse_error(kSettingsFileTexts, settings.error()));
    return settings;
}

Result<void> save_device_settings(const DeviceSettings& settings)
{
    auto dir = TRY(paths::config_dir());
    return paths::save_config_json(dir / "settings.json", device_settings_to_json(settings), kSettingsFileTexts);
}

} // namespace zelvo::settings
