#pragma once
// AppSettings: the one record the settings page reads and saves, made of the device settings (hot keys, start at
// login) and the settings of the signed-in account (tool folders and switches).

#include "core/json.h"
#include "core/result.h"
#include "settings/account_settings.h"

#include <string>
#include <vector>

namespace zelvo::settings {

struct AppSettings {
    // Accelerator text of the global quick-ask hot key, e.g. "Ctrl+L".
    std::string search_shortcut;
    bool search_shortcut_enabled { true };
    bool launch_at_startup { false };
    // Folders the filesystem and shell tools may use, as the user entered them (not checked here).
    std::vector<std::string> filesystem_allowed_roots;
    bool filesystem_write_enabled { false };
    bool bash_enabled { false };
    bool settings_hotkey_enabled { true };

    bool operator==(const AppSettings&) const = default;
};

// The account part of `settings`, as the account's file holds it.
AccountSettings account_part(AppSettings settings);
// `settings` with its account part taken from `account`.
void set_account_part(AppSettings& settings, AccountSettings account);

// Reads the record as a page sends it: an object whose `search_shortcut` (string) and `launch_at_startup`
// (boolean) are required; missing `search_shortcut_enabled` and `settings_hotkey_enabled` are true; the account
// part is read as the account's file is (account_settings_from_json), after the device members; members it does
// not know are skipped. The error text is the reader's message, e.g. "missing member `launch_at_startup`" or
// "member `bash_enabled`: expected a boolean, got string".
Result<AppSettings> app_settings_from_json(const core::Json& value);

// The record as pages read it: all seven members, in the order search_shortcut, search_shortcut_enabled,
// launch_at_startup, the account part as the account's file writes it (account_settings_to_json:
// filesystem_allowed_roots, filesystem_write_enabled, bash_enabled), settings_hotkey_enabled.
core::Json app_settings_to_json(const AppSettings& settings);

} // namespace zelvo::settings
