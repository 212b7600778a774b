#include "tools/assembly/connector_ops.h"

#include "core/log.h"
#include "paths/paths.h"
#include "settings/account_settings.h"
#include "tools/auth/secret_store.h"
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

core::Task<void> rebuild_local_connectors(shell::App app, std::shared_ptr<ToolRegistry> registry,
    account::AccountId account, std::function<bool()> still_active)
{
    (void)app;
    // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
    auto build = [account] { return build_filesystem_connector(account); };
    auto built = co_await core::spawn_blocking(std::move(build));
    if (!built) {
        log::error(kLogTarget, "failed to build the filesystem connector: {}", built.error().text());
        co_return;
    }
    const std::string id(connectors::filesystem::kFilesystemConnectorId);
    if (!still_active()) {
        log::info(kLogTarget, "the account changed meanwhile; the local connectors were not rebuilt");
        co_return;
    }
    if (ConnectorHandle old = registry->unregister_connector(id)) {
        if (ConnectorSession* session = old->connector->session())
            co_await session->close();
    }
    registry->register_connector(std::move(*built));
    if (auto host = registry->host())
        host->connector_changed(id);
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
