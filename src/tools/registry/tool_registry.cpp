#include "tools/registry/tool_registry.h"

#include "app_config/event_names.h"
#include "core/crypto.h"
#include "core/log.h"

#include <mutex>

namespace zelvo::tools {

namespace {

constexpr std::string_view kToolsLogTarget = "zelvo_lib::tools";
constexpr std::string_view kRegistryLogTarget = "zelvo_lib::tools::registry";

} // namespace

// ---- OperationRecord and its permit ----

void OperationRecord::mark_cancelled(std::string attempt_id)
{
    m_cancelled.with([&](CancelledAttempts& ids) { ids.insert(std::move(attempt_id)); });
}

bool OperationRecord::is_cancelled(std::string_view attempt_id) const
{
    return m_cancelled.with([&](const CancelledAttempts& ids) { return ids.find(attempt_id) != ids.end(); });
}

void OperationRecord::clear_cancelled(std::string_view attempt_id)
{
    m_cancelled.with([&](CancelledAttempts& ids) {
        if (auto it = ids.find(attempt_id); it != ids.end())
            ids.erase(it);
    });
}

OperationPermit& OperationPermit::operator=(OperationPermit&& other) noexcept
{
    if (this != &other) {
        if (m_record)
            m_record->release();
        m_record = std::move(other.m_record);
    }
    return *this;
}

OperationPermit::~OperationPermit()
{
    if (m_record)
        m_record->release();
}

// ---- the application's host ----

core::Task<void> AppRegistryHost::persist_state()
{
    auto turn = co_await m_writes.lock();
    auto registry = m_registry.lock();
    if (!registry)
        co_return;
    // The snapshot of this turn (taken after every earlier write has finished), with the account it belongs to.
    auto [state, owner] = registry->snapshot_owned_state();
    std::optional<account::AccountId> account;
    switch (owner.kind) {
    case ToolRegistry::StateOwner::Kind::ActiveAccount:
        account = account::active_account_id(*m_active);
        break;
    case ToolRegistry::StateOwner::Kind::Account:
        account = std::move(owner.account);
        break;
    case ToolRegistry::StateOwner::Kind::Nobody:
        break;
    }
    if (!account)
        co_return;
    auto write
        = [account = std::move(*account), state = std::move(state)] { return save_connector_state(account, state); };
    auto written = co_await core::spawn_blocking(std::move(write));
    if (!written)
        log::error(kToolsLogTarget, "failed to persist connector state: {}", written.error().text());
}

core::Task<Result<void>> RegistryHost::save_state(account::AccountId account, const ToolRegistry& registry)
{
    auto write = [account = std::move(account), state = registry.snapshot_state()] {
        return save_connector_state(account, state);
    };
    auto written = co_await core::spawn_blocking(std::move(write));
    co_return written;
}

core::Task<Result<void>> AppRegistryHost::save_state(account::AccountId account, const ToolRegistry& registry)
{
    auto turn = co_await m_writes.lock();
    // The snapshot of this turn: taken after every earlier write has finished.
    auto write = [account = std::move(account), state = registry.snapshot_state()] {
        return save_connector_state(account, state);
    };
    auto written = co_await core::spawn_blocking(std::move(write));
    co_return written;
}

void AppRegistryHost::connector_changed(std::string_view connector_id)
{
    m_app.emit(app_config::kConnectorChangedEvent, core::Json(std::string(connector_id)));
}

// ---- connectors ----

void ToolRegistry::register_connector(std::shared_ptr<Connector> connector)
{
    std::string id(connector->id());
    auto entry = std::make_shared<RegisteredConnector>(std::move(connector));
    std::unique_lock lock(m_connectors_lock);
    m_connectors.insert_or_assign(std::move(id), std::move(entry));
}

ConnectorHandle ToolRegistry::unregister_connector(std::string_view connector_id)
{
    ConnectorHandle removed;
    {
        std::unique_lock lock(m_connectors_lock);
        if (auto it = m_connectors.find(connector_id); it != m_connectors.end()) {
            removed = std::move(it->second);
            m_connectors.erase(it);
        }
    }
    if (removed)
        removed->retired.store(true);
    {
        std::unique_lock lock(m_activity_lock);
        if (auto it = m_activity.find(connector_id); it != m_activity.end())
            m_activity.erase(it);
    }
    return removed;
}

ConnectorHandle ToolRegistry::find_connector(std::string_view connector_id) const
{
    std::shared_lock lock(m_connectors_lock);
    auto it = m_connectors.find(connector_id);
    return it == m_connectors.end() ? nullptr : it->second;
}

std::vector<ConnectorHandle> ToolRegistry::list_connectors() const
{
    std::shared_lock lock(m_connectors_lock);
    std::vector<ConnectorHandle> handles;
    handles.reserve(m_connectors.size());
    for (const auto& [id, handle] : m_connectors)
        handles.push_back(handle);
    return handles;
}

std::vector<ConnectorHandle> ToolRegistry::replace_connectors(std::vector<std::shared_ptr<Connector>> connectors)
{
    std::map<std::string, ConnectorHandle, std::less<>> fresh;
    for (auto& connector : connectors) {
        std::string id(connector->id());
        fresh.insert_or_assign(std::move(id), std::make_shared<RegisteredConnector>(std::move(connector)));
    }
    std::map<std::string, ConnectorHandle, std::less<>> old;
    {
        std::unique_lock lock(m_connectors_lock);
        old.swap(m_connectors);
        m_connectors = std::move(fresh);
        std::unique_lock activity(m_activity_lock); // registry lock before activity lock
        m_activity.clear();
    }
    std::vector<ConnectorHandle> retired;
    retired.reserve(old.size());
    for (auto& [id, handle] : old) {
        handle->retired.store(true);
        retired.push_back(std::move(handle));
    }
    return retired;
}

// ---- state ----

void ToolRegistry::install_state(ConnectorState state)
{
    m_state.with([&](OwnedState& current) { current.state = std::move(state); });
}

void ToolRegistry::install_account_state(std::optional<account::AccountId> owner, ConnectorState state)
{
    StateOwner next;
    next.kind = owner ? StateOwner::Kind::Account : StateOwner::Kind::Nobody;
    next.account = std::move(owner);
    m_state.with([&](OwnedState& current) {
        current.state = std::move(state);
        current.owner = std::move(next);
    });
}

ConnectorState ToolRegistry::snapshot_state() const
{
    return m_state.with([](const OwnedState& owned) { return owned.state; });
}

std::pair<ConnectorState, ToolRegistry::StateOwner> ToolRegistry::snapshot_owned_state() const
{
    return m_state.with([](const OwnedState& owned) { return std::pair { owned.state, owned.owner }; });
}

bool ToolRegistry::has_succeeded_once(std::string_view connector_id) const
{
    return read_state([&](const ConnectorState& state) {
        return state.succeeded_once.find(std::string(connector_id)) != state.succeeded_once.end();
    });
}

void ToolRegistry::set_enabled_state(std::string_view connector_id, bool enabled)
{
    change_state([&](ConnectorState& state) {
        if (enabled)
            state.disabled_connectors.erase(std::string(connector_id));
        else
            state.disabled_connectors.insert(std::string(connector_id));
    });
}

void ToolRegistry::apply_tool_policy(std::string_view connector_id, std::string_view tool_name, ToolPolicy policy)
{
    std::optional<std::string> fingerprint;
    if (policy == ToolPolicy::AutoApprove)
        fingerprint = tool_fingerprint(connector_id, tool_name);
    change_state([&](ConnectorState& state) {
        const std::string connector(connector_id);
        const std::string tool(tool_name);
        state.tool_policies[connector][tool] = policy;
        auto& approved = state.approved_tools[connector];
        if (fingerprint)
            approved[tool] = *fingerprint;
        else
            approved.erase(tool);
        if (auto allowed = state.always_allowed.find(connector); allowed != state.always_allowed.end())
            allowed->second.erase(tool);
    });
}

std::optional<std::string> ToolRegistry::tool_fingerprint(
    std::string_view connector_id, std::string_view tool_name) const
{
    auto handle = find_connector(connector_id);
    if (!handle)
        return std::nullopt;
    return handle->connector->tool_fingerprint(tool_name);
}

std::optional<std::string> tool_definition_fingerprint(const ToolDefinition& tool)
{
    core::Json parts = core::Json::array();
    parts.push_back(tool.title ? core::Json(*tool.title) : core::Json(nullptr));
    parts.push_back(tool.description);
    core::Json schema = tool.input_schema;
    core::sort_json_keys(schema);
    parts.push_back(std::move(schema));
    parts.push_back(tool.read_only ? core::Json(*tool.read_only) : core::Json(nullptr));
    parts.push_back(tool.open_world ? core::Json(*tool.open_world) : core::Json(nullptr));
    auto text = core::to_compact_json(parts);
    if (!text)
        return std::nullopt; // a tool text that is not UTF-8 cannot be approved under a fingerprint
    return core::sha256_hex(*text);
}

core::Task<void> ToolRegistry::forget_success(std::string connector_id)
{
    change_state([&](ConnectorState& state) { state.succeeded_once.erase(connector_id); });
    co_await persist_registry_state();
}

core::Task<void> ToolRegistry::persist_registry_state() const
{
    if (auto host = registry_host(*this))
        co_await host->persist_state();
}

void ToolRegistry::clear_exposure_tracker()
{
    m_tracker.with([](ExposureTracker& tracker) { tracker = ExposureTracker {}; });
}

// ---- activity ----

void ToolRegistry::set_activity(std::string_view connector_id, ConnectorActivity activity)
{
    bool changed = false;
    {
        std::unique_lock lock(m_activity_lock);
        auto it = m_activity.find(connector_id);
        if (it == m_activity.end()) {
            m_activity.emplace(std::string(connector_id), std::move(activity));
            changed = true;
        } else if (!(it->second == activity)) {
            it->second = std::move(activity);
            changed = true;
        }
    }
    if (!changed)
        return;
    if (auto host = registry_host(*this))
        host->connector_changed(connector_id);
}

std::optional<ConnectorActivity> ToolRegistry::activity(std::string_view connector_id) const
{
    std::shared_lock lock(m_activity_lock);
    auto it = m_activity.find(connector_id);
    if (it == m_activity.end())
        return std::nullopt;
    return it->second;
}

void ToolRegistry::remove_activity(std::string_view connector_id)
{
    std::unique_lock lock(m_activity_lock);
    if (auto it = m_activity.find(connector_id); it != m_activity.end())
        m_activity.erase(it);
}

core::Task<void> ToolRegistry::record_success(std::string connector_id)
{
    set_activity(connector_id, ConnectorActivity::succeeded());
    bool added = change_state([&](ConnectorState& state) { return state.succeeded_once.insert(connector_id).second; });
    if (added)
        co_await persist_registry_state();
}

void ToolRegistry::record_failure(std::string_view connector_id, std::string_view code, std::string message)
{
    log::warn(kRegistryLogTarget, "connector {} failed: {}", connector_id, code);
    set_activity(connector_id, ConnectorActivity::failed(std::move(message)));
}

// ---- operation guards ----

std::shared_ptr<OperationRecord> ToolRegistry::operation_record(std::string_view connector_id)
{
    return m_operations.with([&](OperationRecords& records) {
        auto it = records.find(connector_id);
        if (it == records.end())
            it = records.emplace(std::string(connector_id), std::make_shared<OperationRecord>()).first;
        return it->second;
    });
}

tl::expected<OperationPermit, ConnectorActionError> ToolRegistry::try_begin_operation(std::string_view connector_id)
{
    auto record = operation_record(connector_id);
    if (!record->try_acquire())
        return tl::unexpected(ConnectorActionError::failed(std::string(kOperationInProgress)));
    return OperationPermit(std::move(record));
}

// ---- gate and host ----

void ToolRegistry::install_approval_gate(std::shared_ptr<approvals::ApprovalGate> gate)
{
    m_gate.with([&](std::shared_ptr<approvals::ApprovalGate>& slot) { slot = std::move(gate); });
}

void ToolRegistry::install_host(std::shared_ptr<RegistryHost> host)
{
    m_host.with([&](std::shared_ptr<RegistryHost>& slot) { slot = std::move(host); });
}

std::shared_ptr<approvals::ApprovalGate> ToolRegistry::approval_gate() const
{
    return m_gate.with([](const std::shared_ptr<approvals::ApprovalGate>& slot) { return slot; });
}

std::shared_ptr<RegistryHost> ToolRegistry::host() const
{
    return m_host.with([](const std::shared_ptr<RegistryHost>& slot) { return slot; });
}

std::shared_ptr<RegistryHost> registry_host(const ToolRegistry& registry)
{
    return registry.host();
}

} // namespace zelvo::tools
