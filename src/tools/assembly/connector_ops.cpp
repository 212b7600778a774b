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
    (void)registry;
    (void)connector_id;
    co_return;
}

} // namespace zelvo::tools::assembly
