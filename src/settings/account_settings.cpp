/*
 * Reads and writes one account's settings file in that account's folder, converting between
 * AccountSettings and its JSON object. Loading resolves the folder, lets the config-file helper
 * read the file, and only then parses. Saving serialises the whole record and hands it to the same
 * helper. Both use the shared settings error texts.
 */
#include "settings/account_settings.h"

#include "core/json_read.h"
#include "paths/config_file.h"
#include "paths/paths.h"
#include "settings/device_settings.h"

namespace zelvo::settings {

namespace {

constexpr std::string_view kFileName = "settings.json";

} // namespace

Result<AccountSettings> account_settings_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    AccountSettings settings;
    // Every optional member that is present must have the right type, or TRY returns the reader's
    // error. An absent member leaves the struct's default: no roots, both switches off.
    if (auto v = TRY(core::read_optional_member(value, "filesystem_allowed_roots", core::read_string_list)))
        settings.filesystem_allowed_roots = std::move(*v);
    if (auto v = TRY(core::read_optional_member(value, "filesystem_write_enabled", core::read_bool)))
        settings.filesystem_write_enabled = *v;
    if (auto v = TRY(core::read_optional_member(value, "bash_enabled", core::read_bool)))
        settings.bash_enabled = *v;
    return settings;
}

core::Json account_settings_to_json(const AccountSettings& settings)
{
    core::Json json = core::Json::object();
    json["filesystem_allowed_roots"] = settings.filesystem_allowed_roots;
    json["filesystem_write_enabled"] = settings.filesystem_write_enabled;
    json["bash_enabled"] = settings.bash_enabled;
    return json;
}

Result<AccountSettings> load_account_settings(const account::AccountId& account)
{
    auto dir = TRY(paths::account_dir(account.view()));
    auto json = TRY(paths::load_config_json(dir / kFileName, kSettingsFileTexts));
    // A missing file gives the defaults, not an error.
    if (!json)
        return AccountSettings {};
    auto settings = account_settings_from_json(*json);
    // Parse failures are wrapped with the settings texts, so they read like the file's other load
    // errors.
    if (!settings)
        return fail(paths::config_parse_error(kSettingsFileTexts, settings.error()));
    return settings;
}

Result<void> save_account_settings(const account::AccountId& account, const AccountSettings& settings)
{
    auto dir = TRY(paths::account_dir(account.view()));
    return paths::save_config_json(dir / kFileName, account_settings_to_json(settings), kSettingsFileTexts);
}

} // namespace zelvo::settings
