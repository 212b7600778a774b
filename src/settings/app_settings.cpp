#include "settings/app_settings.h"

#include "core/json_read.h"

namespace zelvo::settings {

Result<AppSettings> app_settings_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    AppSettings settings;
    settings.search_shortcut = TRY(core::read_required_member(value, "search_shortcut", core::read_string));
    settings.launch_at_startup = TRY(core::read_required_member(value, "launch_at_startup", core::read_bool));
    if (auto v = TRY(core::read_optional_member(value, "search_shortcut_enabled", core::read_bool)))
        settings.search_shortcut_enabled = *v;
    if (auto v = TRY(core::read_optional_member(value, "settings_hotkey_enabled", core::read_bool)))
        settings.settings_hotkey_enabled = *v;
    if (auto v = TRY(core::read_optional_member(value, "filesystem_allowed_roots", core::read_string_list)))
        settings.filesystem_allowed_roots = std::move(*v);
    if (auto v = TRY(core::read_optional_member(value, "filesystem_write_enabled", core::read_bool)))
        settings.filesystem_write_enabled = *v;
    if (auto v = TRY(core::read_optional_member(value, "bash_enabled", core::read_bool)))
        settings.bash_enabled = *v;
    return settings;
}

core::Json app_settings_to_json(const AppSettings& settings)
{
    core::Json out = core::Json::object();
    out["search_shortcut"] = settings.search_shortcut;
    out["search_shortcut_enabled"] = settings.search_shortcut_enabled;
    out["launch_at_startup"] = settings.launch_at_startup;
    out["filesystem_allowed_roots"] = settings.filesystem_allowed_roots;
    out["filesystem_write_enabled"] = settings.filesystem_write_enabled;
    out["bash_enabled"] = settings.bash_enabled;
    out["settings_hotkey_enabled"] = settings.settings_hotkey_enabled;
    return out;
}

} // namespace zelvo::settings
