#pragma once
// The settings of one account: "settings.json" in the account folder. They belong to the account; the filesystem
// and shell connectors are built from them (read from the file by the connector set build, handed over by the
// settings save that wrote them). Nothing is cached: every load reads the file.

#include "account/account_id.h"
#include "core/json.h"
#include "core/result.h"

#include <string>
#include <vector>

namespace zelvo::settings {

struct AccountSettings {
    // Folders the filesystem and shell connectors may work in, as the user entered them (no check here: the
    // connectors keep those that exist).
    std::vector<std::string> filesystem_allowed_roots;
    bool filesystem_write_enabled { false };
    bool bash_enabled { false };

    bool operator==(const AccountSettings&) const = default;
};

// From the file's JSON: every member is optional (missing: no folders, switches off); unknown members are
// skipped. The error is the reader's message.
Result<AccountSettings> account_settings_from_json(const core::Json& value);
// The three members in the order filesystem_allowed_roots, filesystem_write_enabled, bash_enabled.
core::Json account_settings_to_json(const AccountSettings& settings);

// The settings of `account` (defaults for a missing file), with the texts of kSettingsFileTexts. Blocking file
// I/O; any thread.
Result<AccountSettings> load_account_settings(const account::AccountId& account);
// Writes the file whole, creating the account folder when it is missing.
Result<void> save_account_settings(const account::AccountId& account, const AccountSettings& settings);

} // namespace zelvo::settings
