/*
 * Converts between AppSettings, the combined record the pages exchange, and JSON. It also splits
 * off or fills in the record's account part, so that part can be stored in the account's own file.
 * Parsing reads the device members directly and then runs the account reader over the same object.
 * Writing emits the device members and splices the account object in before
 * settings_hotkey_enabled.
 */
#include "settings/app_settings.h"

#include "core/json_read.h"

#include <utility>

namespace zelvo::settings {

// Takes the record by value so the folder list can be moved out. Callers either pass a copy or
// std::move what they no longer need.
AccountSettings account_part(AppSettings settings)
{
    return AccountSettings { .filesystem_allowed_roots = std::move(settings.filesystem_allowed_roots),
        .filesystem_write_enabled = settings.filesystem_write_enabled,
        .bash_enabled = settings.bash_enabled };
}

void set_account_part(AppSettings& settings, AccountSettings account)
{
    settings.filesystem_allowed_roots = std::move(account.filesystem_allowed_roots);
    settings.filesystem_write_enabled = account.filesystem_write_enabled;
    settings.bash_enabled = account.bash_enabled;
}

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
    // The same object is read a second time by the account reader, which skips the device members
    // because it does not know them.
    set_account_part(settings, TRY(account_settings_from_json(value)));
    return settings;
}

core::Json app_settings_to_json(const AppSettings& settings)
{
    core::Json out = core::Json::object();
    out["search_shortcut"] = settings.search_shortcut;
    out["search_shortcut_enabled"] = settings.search_shortcut_enabled;
    out["launch_at_startup"] = settings.launch_at_startup;
    // The account's members follow in the order of its own file; an ordered object appends them.
    out.update(account_settings_to_json(account_part(settings)));
    out["settings_hotkey_enabled"] = settings.settings_hotkey_enabled;
    return out;
}

} // namespace zelvo::settings
