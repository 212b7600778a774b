#pragma once
// The settings file of one connector in the account folder ("korvan_mail.json", "luminance.json"): the store the
// mail and Luminance connectors keep their configuration in. Made by the connector set build for the account it
// builds; the connector owns the record's shape and its texts.
//
// Blocking file work: run each operation on the blocking pool. Copies are independent and thread-safe.

#include "account/account_id.h"
#include "core/json.h"
#include "core/result.h"
#include "paths/config_file.h"
#include "shell/app.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zelvo::tools {

class ConnectorConfigStore {
public:
    // `file_name` is a plain name inside the account folder; `texts` name the failures (paths/config_file.h).
    ConnectorConfigStore(
        shell::App app, account::AccountId account, std::string file_name, paths::ConfigFileTexts texts);

    const account::AccountId& account() const { return m_account; }
    // account_dir(account) / file name, or the error of account_dir.
    Result<std::filesystem::path> path() const;

    // The file's JSON, none when it does not exist, or the read or parse error (parse: after the crash-report
    // message of the texts).
    Result<std::optional<core::Json>> load() const;
    // Writes `value` whole (temporary file, then rename), creating the account folder; on any failure the file
    // that was there stays as it was.
    Result<void> save(const core::Json& value) const;
    // Removes the file; a file that is not there counts as removed.
    Result<void> remove() const;

private:
    shell::App m_app;
    account::AccountId m_account;
    std::string m_file_name;
    paths::ConfigFileTexts m_texts;
};

} // namespace zelvo::tools
