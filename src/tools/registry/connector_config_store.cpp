/*
 * Resolves one connector's settings file in the account folder and reads, writes or deletes it;
 * each operation calls path() first, so an account_dir failure ends it before any file is touched.
 */
#include "tools/registry/connector_config_store.h"

#include "paths/paths.h"

#include <system_error>
#include <utility>

namespace zelvo::tools {

ConnectorConfigStore::ConnectorConfigStore(
    shell::App app, account::AccountId account, std::string file_name, paths::ConfigFileTexts texts)
    : m_app(std::move(app))
    , m_account(std::move(account))
    , m_file_name(std::move(file_name))
    , m_texts(texts)
{
}

Result<std::filesystem::path> ConnectorConfigStore::path() const
{
    auto dir = TRY(paths::account_dir(m_account.str()));
    return dir / m_file_name;
}

Result<std::optional<core::Json>> ConnectorConfigStore::load() const
{
    auto file = TRY(path());
    return paths::load_config_json(file, m_texts);
}

Result<void> ConnectorConfigStore::save(const core::Json& value) const
{
    auto file = TRY(path());
    return paths::save_config_json(file, value, m_texts);
}

Result<void> ConnectorConfigStore::remove() const
{
    auto file = TRY(path());
    std::error_code error;
    // The error_code overload reports no error for a file that is not there, so only a real
    // failure reaches the check below.
    std::filesystem::remove(file, error);
    if (error)
        return fail(Error(ErrorKind::Io, "failed to remove " + file.filename().string() + ": " + error.message()));
    return {};
}

} // namespace zelvo::tools
