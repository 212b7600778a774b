#include "tools/registry/tool_registry.h"

namespace zelvo::tools {

void AppRegistryHost::persist_state()
{
    // There is no connector state to write in this build: no connector records policies or approvals yet.
}

void AppRegistryHost::connector_changed(std::string_view connector_id)
{
    m_app.emit("connector:changed", core::Json(std::string(connector_id)));
}

void ToolRegistry::install_approval_gate(std::shared_ptr<approvals::ApprovalGate> gate)
{
    std::lock_guard lock(m_gate_mutex);
    m_gate = std::move(gate);
}

void ToolRegistry::install_host(std::shared_ptr<RegistryHost> host)
{
    std::lock_guard lock(m_host_mutex);
    m_host = std::move(host);
}

std::shared_ptr<approvals::ApprovalGate> ToolRegistry::approval_gate() const
{
    std::lock_guard lock(m_gate_mutex);
    return m_gate;
}

std::shared_ptr<RegistryHost> ToolRegistry::host() const
{
    std::lock_guard lock(m_host_mutex);
    return m_host;
}

std::shared_ptr<RegistryHost> registry_host(const ToolRegistry& registry)
{
    return registry.host();
}

} // namespace zelvo::tools
