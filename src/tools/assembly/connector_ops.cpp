#include "tools/assembly/connector_ops.h"

#include "core/log.h"
#include "paths/paths.h"
#include "settings/account_settings.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/bash/bash_connector.h"
#include "tools/connectors/filesystem/filesystem_connector.h"

#include <filesystem>
#include <utility>
#include <vector>

namespace zelvo::tools::assembly {

namespace {
constexpr std::string_view kLogTarget = "zelvo_lib::tools";
}

std::shared_ptr<Connector> build_filesystem_connector(const account::AccountId& account)
{
    // A settings file that cannot be read leaves the connector without folders and without writing.
    settings::AccountSettings settings
        = settings::load_account_settings(account).value_or(settings::AccountSettings {});
    std::vector<std::filesystem::path> protected_dirs;
    for (auto dir : { paths::config_dir(), paths::local_data_dir(), paths::cache_dir(), paths::log_dir(),
             auth::secrets_root_dir() }) {
        if (dir)
            protected_dirs.push_back(std::move(*dir));
    }
    return std::make_shared<connectors::filesystem::FilesystemConnector>(
        connectors::filesystem::next_existing_roots(settings.filesystem_allowed_roots), std::move(protected_dirs),
        settings.filesystem_write_enabled);
}

std::shared_ptr<Connector> build_bash_connector(const account::AccountId& account)
{
    // A settings file that cannot be read leaves the connector without folders and switched off.
    settings::AccountSettings settings
        = settings::load_account_settings(account).value_or(settings::AccountSettings {});
    return std::make_shared<connectors::bash::BashConnector>(
        connectors::filesystem::next_existing_roots(settings.filesystem_allowed_roots), settings.bash_enabled);
}

namespace {

// Puts `built` in place of the registered connector of the same id and announces it.
core::Task<void> swap_connector(std::shared_ptr<ToolRegistry> registry, std::shared_ptr<Connector> built)
{
    const std::string id(built->id());
    if (ConnectorHandle old = registry->unregister_connector(id)) {
        if (ConnectorSession* session = old->connector->session())
            co_await session->close();
    }
    registry->register_connector(std::move(built));
    if (auto host = registry->host())
        host->connector_changed(id);
}

} // namespace

core::Task<void> rebuild_local_connectors(
    shell::App app, std::shared_ptr<ToolRegistry> registry, account::AccountId account)
{
    (void)app;
    // The jobs are made in locals: g++ 12 copies a temporary made inside a co_await expression bytewise.
    auto build_filesystem = [account] { return build_filesystem_connector(account); };
    auto filesystem = co_await core::spawn_blocking(std::move(build_filesystem));
    if (filesystem)
        co_await swap_connector(registry, std::move(*filesystem));
    else
        log::error(kLogTarget, "failed to build the filesystem connector: {}", filesystem.error().text());

    auto build_bash = [account] { return build_bash_connector(account); };
    auto bash = co_await core::spawn_blocking(std::move(build_bash));
    if (bash)
        co_await swap_connector(registry, std::move(*bash));
    else
        log::error(kLogTarget, "failed to build the shell connector: {}", bash.error().text());
}

core::Task<void> unload_connector(std::shared_ptr<ToolRegistry> registry, std::string connector_id)
{
    ConnectorHandle removed = registry->unregister_connector(connector_id);
    if (!removed)
        co_return;
    if (ConnectorSession* session = removed->connector->session())
        co_await session->close();
}

} // namespace zelvo::tools::assembly
