#pragma once
// The tool registry: managed state holding the active account's connectors, with the approval gate through which
// a tool call asks the user and the host link back to the application. The set-up routine creates it empty,
// installs the gate and the host, then registers it.
//
// This build has no connectors or tool calls yet: the registry holds only the two slots.

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/app.h"
#include "tools/approvals/approval_gate.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace zelvo::tools {

// The registry's link back to the application.
class RegistryHost {
public:
    virtual ~RegistryHost() = default;
    // Writes the active account's connector state (nothing without an account). Failures are logged.
    virtual void persist_state() = 0;
    // Tells the pages that one connector changed ("connector:changed" with its id).
    virtual void connector_changed(std::string_view connector_id) = 0;
};

// The host of the application; holds its own clone of the application handle.
class AppRegistryHost final : public RegistryHost {
public:
    explicit AppRegistryHost(shell::App app)
        : m_app(std::move(app))
    {
    }
    void persist_state() override;
    void connector_changed(std::string_view connector_id) override;

private:
    shell::App m_app;
};

class ToolRegistry {
public:
    static constexpr std::string_view kStateName = "ToolRegistry";

    void install_approval_gate(std::shared_ptr<approvals::ApprovalGate> gate);
    void install_host(std::shared_ptr<RegistryHost> host);
    std::shared_ptr<approvals::ApprovalGate> approval_gate() const;
    std::shared_ptr<RegistryHost> host() const;

    // The changes of the connector set that notify_connectors_changed counts (connectors_changed.h). Counting
    // returns the number of the change just counted; the first is 1. Lock-free, any thread.
    std::uint64_t count_connectors_change() { return m_connectors_changes.fetch_add(1) + 1; }
    std::uint64_t last_connectors_change() const { return m_connectors_changes.load(); }

private:
    mutable std::mutex m_gate_mutex;   // "approval gate lock"
    std::shared_ptr<approvals::ApprovalGate> m_gate;
    mutable std::mutex m_host_mutex;   // "host lock"
    std::shared_ptr<RegistryHost> m_host;
    std::atomic<std::uint64_t> m_connectors_changes { 0 };
};

// The installed host, or nullptr before the set-up routine installed it.
std::shared_ptr<RegistryHost> registry_host(const ToolRegistry& registry);

} // namespace zelvo::tools
