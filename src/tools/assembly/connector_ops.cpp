/*
 * Builds the two local connectors, filesystem and shell, from an account's settings, and puts
 * connectors into or takes them out of the tool registry. rebuild_local_connectors builds each on
 * the blocking pool in turn and hands it to swap_connector. swap_connector checks still_active,
 * unregisters the old connector of that id, closes its session, registers the new one and tells
 * the registry's host. unload_connector does only the removal and the session close.
 */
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

settings::AccountSettings local_connector_settings(const account::AccountId& account)
{
    // A failed load is not reported here: it falls back to default-constructed AccountSettings.
    return settings::load_account_settings(account).value_or(settings::AccountSettings {});
}

std::shared_ptr<Connector> build_filesystem_connector(const settings::AccountSettings& settings)
{
    std::vector<std::filesystem::path> protected_dirs;
    for (auto dir : { paths::config_dir(), paths::local_data_dir(), paths::cache_dir(), paths::log_dir(),
             auth::secrets_root_dir() }) {
        // A folder whose path cannot be determined is skipped rather than protected under an empty
        // path.
        if (dir)
            protected_dirs.push_back(std::move(*dir));
    }
    return std::make_shared<connectors::filesystem::FilesystemConnector>(
        connectors::filesystem::next_existing_roots(settings.filesystem_allowed_roots), std::move(protected_dirs),
        settings.filesystem_write_enabled);
}

std::shared_ptr<Connector> build_bash_connector(const settings::AccountSettings& settings)
{
    return std::make_shared<connectors::bash::BashConnector>(
        connectors::filesystem::next_existing_roots(settings.filesystem_allowed_roots), settings.bash_enabled);
}

namespace {

// Puts `built` in place of the registered connector of the same id and announces it, unless the account it was
// built for is no longer the active one.
core::Task<void> swap_connector(
    std::shared_ptr<ToolRegistry> registry, std::shared_ptr<Connector> built, std::function<bool()> still_active)
{
    const std::string id(built->id());
    // Checked once, after the build, so a connector built for an account that has since changed is
    // dropped and the registered one stays.
    if (!still_active()) {
        log::info(kToolsLogTarget, "the account changed meanwhile; the local connector {} was not rebuilt", id);
        co_return;
    }
    if (ConnectorHandle old = registry->unregister_connector(id)) {
        if (ConnectorSession* session = old->connector->session())
            co_await session->close();
    }
    registry->register_connector(std::move(built));
    // Without a host nothing is announced, but the swap still stands.
    if (auto host = registry->host())
        host->connector_changed(id);
}

} // namespace

core::Task<void> rebuild_local_connectors(
    std::shared_ptr<ToolRegistry> registry, settings::AccountSettings settings, std::function<bool()> still_active)
{
    // The jobs are made in locals: g++ 12 copies a temporary made inside a co_await expression bytewise.
    auto build_filesystem = [settings] { return build_filesystem_connector(settings); };
    auto filesystem = co_await core::spawn_blocking(std::move(build_filesystem));
    // A failed build leaves the registered filesystem connector in place and does not stop the
    // shell connector's rebuild.
    if (filesystem)
        co_await swap_connector(registry, std::move(*filesystem), still_active);
    else
        log::error(kToolsLogTarget, "failed to build the filesystem connector: {}", filesystem.error().text());

    // `settings` is moved only here, into the second job; the first job took its own copy.
    auto build_bash = [settings = std::move(settings)] { return build_bash_connector(settings); };
    auto bash = co_await core::spawn_blocking(std::move(build_bash));
    if (bash)
        co_await swap_connector(registry, std::move(*bash), still_active);
    else
        log::error(kToolsLogTarget, "failed to build the shell connector: {}", bash.error().text());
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
