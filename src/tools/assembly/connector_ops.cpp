#include "tools/assembly/connector_ops.h"

namespace zelvo::tools::assembly {

core::Task<void> rebuild_local_connectors(
    shell::App app, std::shared_ptr<ToolRegistry> registry, account::AccountId account)
{
    (void)app;
    (void)registry;
    (void)account;
    co_return;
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
