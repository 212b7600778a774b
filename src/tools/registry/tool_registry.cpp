/*
 * Implements the per-connector operation permit, the application host that writes state and emits
 * change events, and the registry's tables. Each table is its own Guarded value, touched only
 * inside a short lambda; snapshots, fingerprints, host calls and blocking writes run after that
 * lambda returns. The permit's holder lives in OperationRecord's Guard. try_acquire or
 * acquire_or_take_over take it, and release frees it or hands it to a waiting change.
 * begin_change_stopping_connect waits on the record's wake signal until claim_handover reports the
 * handover. State changes made through change_state reach disk only when persist_registry_state
 * runs the host's persist_state.
 */
#include "tools/registry/tool_registry.h"

#include "app_config/event_names.h"
#include "core/crypto.h"
#include "core/log.h"

#include <mutex>
#include <utility>

namespace zelvo::tools {

namespace {

constexpr std::string_view kRegistryLogTarget = "zelvo_lib::tools::registry";

} // namespace

// ---- OperationRecord and its permit ----

bool OperationRecord::try_acquire(Holder as)
{
    // Fails without waiting. During a handover the holder goes straight from Connect to Change and
    // never passes through None, so no try_acquire can slip in before the waiting change claims
    // the permit.
    return m_guard.with([&](Guard& guard) {
        if (guard.holder != Holder::None)
            return false;
        guard.holder = as;
        return true;
    });
}

void OperationRecord::release()
{
    // With a change waiting, the permit passes to it by setting holder to Change and handed_over.
    // The waiter discovers this through claim_handover after the wake below.
    m_guard.with([](Guard& guard) {
        if (guard.takeover_waiting) {
            guard.takeover_waiting = false;
            guard.handed_over = true;
            guard.holder = Holder::Change;
        } else {
            guard.holder = Holder::None;
        }
    });
    // Called outside the guard lock. It wakes every subscriber, both the waiting change and any
    // other task watching this record.
    wake();
}

OperationRecord::ChangeStart OperationRecord::acquire_or_take_over()
{
    // Only one takeover can be pending. A second change gets Busy while takeover_waiting is set,
    // and so does any change while another change holds the permit.
    const auto start = m_guard.with([](Guard& guard) {
        if (guard.holder == Holder::None) {
            guard.holder = Holder::Change;
            return ChangeStart::Acquired;
        }
        if (guard.holder == Holder::Connect && !guard.takeover_waiting) {
            guard.takeover_waiting = true;
            return ChangeStart::TakingOver;
        }
        return ChangeStart::Busy;
    });
    // The wake happens outside the lock, so the running connect's cancel branch, which watches
    // takeover_requested, sees the request.
    if (start == ChangeStart::TakingOver)
        wake(); // the connect's cancel branch
    return start;
}

bool OperationRecord::takeover_requested() const
{
    return m_guard.with([](const Guard& guard) { return guard.takeover_waiting; });
}

bool OperationRecord::claim_handover()
{
    // exchange clears the flag, so a handover is claimed exactly once; a second call returns
    // false.
    return m_guard.with([](Guard& guard) { return std::exchange(guard.handed_over, false); });
}

void OperationRecord::abandon_takeover()
{
    // The request is cleared in every case. If the connect had already handed over, the permit
    // belongs to the departed waiter, so it is released. Because takeover_waiting is now false,
    // that release frees the permit and wakes subscribers.
    const bool handed = m_guard.with([](Guard& guard) {
        guard.takeover_waiting = false;
        return std::exchange(guard.handed_over, false);
    });
    if (handed)
        release();
}

void OperationRecord::mark_cancelled(std::string attempt_id)
{
    // Inserting an id already present keeps a single copy. Among the code shown, only
    // clear_cancelled removes ids.
    m_cancelled.with([&](CancelledAttempts& ids) { ids.insert(std::move(attempt_id)); });
}

bool OperationRecord::is_cancelled(std::string_view attempt_id) const
{
    // The std::less<> comparator lets the string_view be looked up without building a std::string.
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
    // Self-move does nothing. Otherwise this permit's own record is released first, then the
    // other's pointer is taken. The moved-from pointer is left null, so the other's destructor
    // releases nothing.
    if (this != &other) {
        if (m_record)
            m_record->release();
        m_record = std::move(other.m_record);
    }
    return *this;
}

OperationPermit::~OperationPermit()
{
    // A moved-from permit has a null record, so each permit releases its record at most once.
    if (m_record)
        m_record->release();
}

// ---- the application's host ----

core::Task<void> AppRegistryHost::persist_state()
{
    // m_writes is held for the rest of the coroutine, so writes run one at a time. The snapshot is
    // taken only after the lock is won, so a later write never carries an older state than an
    // earlier one.
    auto turn = co_await m_writes.lock();
    auto registry = m_registry.lock();
    // The host holds only a weak reference to its registry; once the registry is gone there is
    // nothing to write.
    if (!registry)
        co_return;
    // The snapshot of this turn (taken after every earlier write has finished), with the account it belongs to.
    auto [state, owner] = registry->snapshot_owned_state();
    std::optional<account::AccountId> account;
    // ActiveAccount resolves to whichever account is active at this moment, and Account uses the
    // id recorded when the state was installed. Nobody leaves account empty, so nothing is
    // written.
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
    // The lambda owns the account and the snapshot, so the blocking-pool thread refers to no
    // coroutine locals.
    auto write
        = [account = std::move(*account), state = std::move(state)] { return save_connector_state(account, state); };
    auto written = co_await core::spawn_blocking(std::move(write));
    // Errors are only logged; the caller of persist_state never sees them.
    if (!written)
        log::error(kToolsLogTarget, "failed to persist connector state: {}", written.error().text());
}

core::Task<Result<void>> RegistryHost::save_state(account::AccountId account, const ToolRegistry& registry)
{
    // The snapshot is taken before the write is spawned, and no lock orders it against other
    // writes.
    auto write = [account = std::move(account), state = registry.snapshot_state()] {
        return save_connector_state(account, state);
    };
    auto written = co_await core::spawn_blocking(std::move(write));
    co_return written;
}

core::Task<Result<void>> AppRegistryHost::save_state(account::AccountId account, const ToolRegistry& registry)
{
    // This shares m_writes with persist_state, so both kinds of write run one after another in the
    // order they got the lock.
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
    // The event's payload is the connector id as a JSON string.
    m_app.emit(app_config::kConnectorChangedEvent, core::Json(std::string(connector_id)));
}

// ---- connectors ----

void ToolRegistry::register_connector(std::shared_ptr<Connector> connector)
{
    // The id is read before the connector is moved into the new entry.
    std::string id(connector->id());
    auto entry = std::make_shared<RegisteredConnector>(std::move(connector));
    // insert_or_assign replaces an existing entry without marking it retired. A task holding the
    // old handle keeps using it.
    m_connectors.with([&](Connectors& connectors) { connectors.insert_or_assign(std::move(id), std::move(entry)); });
}

ConnectorHandle ToolRegistry::unregister_connector(std::string_view connector_id)
{
    // The entry is moved out under the write lock. The retired flag and the activity removal come
    // after the lock is released, so no two locks are held at once.
    ConnectorHandle removed = m_connectors.with([&](Connectors& connectors) {
        ConnectorHandle taken;
        if (auto it = connectors.find(connector_id); it != connectors.end()) {
            taken = std::move(it->second);
            connectors.erase(it);
        }
        return taken;
    });
    // Only an entry that was present is marked retired; the activity entry is removed in either
    // case.
    if (removed)
        removed->retired.store(true);
    remove_activity(connector_id);
    return removed;
}

ConnectorHandle ToolRegistry::find_connector(std::string_view connector_id) const
{
    // Takes the shared lock. The returned handle keeps the entry alive after the lock is released.
    return m_connectors.read([&](const Connectors& connectors) {
        auto it = connectors.find(connector_id);
        return it == connectors.end() ? nullptr : it->second;
    });
}

std::vector<ConnectorHandle> ToolRegistry::list_connectors() const
{
    return m_connectors.read([](const Connectors& connectors) {
        std::vector<ConnectorHandle> handles;
        handles.reserve(connectors.size());
        for (const auto& [id, handle] : connectors)
            handles.push_back(handle);
        return handles;
    });
}

std::vector<ConnectorHandle> ToolRegistry::replace_connectors(std::vector<std::shared_ptr<Connector>> connectors)
{
    // The new table is built before any lock is taken. When two connectors in the input share an
    // id, the later one wins.
    Connectors fresh;
    for (auto& connector : connectors) {
        std::string id(connector->id());
        fresh.insert_or_assign(std::move(id), std::make_shared<RegisteredConnector>(std::move(connector)));
    }
    Connectors old = m_connectors.with([&](Connectors& connectors) {
        Connectors previous = std::exchange(connectors, std::move(fresh));
        // Registry lock before activity lock.
        m_activity.with([](Activities& activity) { activity.clear(); });
        return previous;
    });
    std::vector<ConnectorHandle> retired;
    retired.reserve(old.size());
    // Retired marks are set after the registry lock is released. The old handles come out of a
    // std::map, so they are returned in id order.
    for (auto& [id, handle] : old) {
        handle->retired.store(true);
        retired.push_back(std::move(handle));
    }
    return retired;
}

// ---- state ----

void ToolRegistry::install_state(ConnectorState state)
{
    // Only the state changes. The owner stays, so a registry assembled by hand keeps
    // ActiveAccount.
    m_state.with([&](OwnedState& current) { current.state = std::move(state); });
}

void ToolRegistry::install_account_state(std::optional<account::AccountId> owner, ConnectorState state)
{
    StateOwner next;
    // An empty owner maps to Nobody, and persist_state then writes nothing.
    next.kind = owner ? StateOwner::Kind::Account : StateOwner::Kind::Nobody;
    next.account = std::move(owner);
    m_state.with([&](OwnedState& current) {
        current.state = std::move(state);
        current.owner = std::move(next);
    });
}

ConnectorState ToolRegistry::snapshot_state() const
{
    // The whole state is copied under the state lock, so the caller works on a detached value.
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
    // The fingerprint is computed before the state lock is taken, since the lookup takes the
    // registry lock. A connector that answers no fingerprint still gets AutoApprove recorded, but
    // its approved_tools entry is erased.
    std::optional<std::string> fingerprint;
    if (policy == ToolPolicy::AutoApprove)
        fingerprint = tool_fingerprint(connector_id, tool_name);
    change_state([&](ConnectorState& state) {
        const std::string connector(connector_id);
        const std::string tool(tool_name);
        state.tool_policies[connector][tool] = policy;
        // operator[] creates an empty approved map for the connector even when the tool is only
        // being erased.
        auto& approved = state.approved_tools[connector];
        if (fingerprint)
            approved[tool] = *fingerprint;
        else
            approved.erase(tool);
        // find is used rather than [], so no empty always_allowed entry is created for a connector
        // without one.
        if (auto allowed = state.always_allowed.find(connector); allowed != state.always_allowed.end())
            allowed->second.erase(tool);
    });
}

std::optional<std::string> ToolRegistry::tool_fingerprint(
    std::string_view connector_id, std::string_view tool_name) const
{
    // An unregistered connector gives no fingerprint; otherwise the connector itself answers.
    auto handle = find_connector(connector_id);
    if (!handle)
        return std::nullopt;
    return handle->connector->tool_fingerprint(tool_name);
}

std::optional<std::string> tool_definition_fingerprint(const ToolDefinition& tool)
{
    // The fields go into a fixed-order array, with absent optionals as null, so the hash depends
    // only on the field values.
    core::Json parts = core::Json::array();
    parts.push_back(tool.title ? core::Json(*tool.title) : core::Json(nullptr));
    parts.push_back(tool.description);
    core::Json schema = tool.input_schema;
    // The schema copy has its keys sorted, so two schemas that differ only in key order get the
    // same fingerprint.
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
    // The removal comes first; persisting then runs even if the id was absent.
    change_state([&](ConnectorState& state) { state.succeeded_once.erase(connector_id); });
    co_await persist_registry_state();
}

core::Task<void> ToolRegistry::persist_registry_state() const
{
    // The host is fetched under its own lock and awaited outside it.
    if (auto host = registry_host(*this))
        co_await host->persist_state();
}

void ToolRegistry::clear_exposure_tracker()
{
    // Resets the tracker to a default-constructed value.
    m_tracker.with([](ExposureTracker& tracker) { tracker = ExposureTracker {}; });
}

// ---- activity ----

void ToolRegistry::set_activity(std::string_view connector_id, ConnectorActivity activity)
{
    // Returns whether the stored value changed. An equal value, by the defaulted == comparing kind
    // and message, is left in place and notifies nobody.
    bool changed = m_activity.with([&](Activities& activities) {
        auto it = activities.find(connector_id);
        if (it == activities.end()) {
            activities.emplace(std::string(connector_id), std::move(activity));
            return true;
        }
        if (it->second == activity)
            return false;
        it->second = std::move(activity);
        return true;
    });
    if (!changed)
        return;
    // The host is told only after the activity lock is released, and only when a host is
    // installed.
    if (auto host = registry_host(*this))
        host->connector_changed(connector_id);
}

std::optional<ConnectorActivity> ToolRegistry::activity(std::string_view connector_id) const
{
    // Returns a copy, so the caller never holds the activity lock.
    return m_activity.read([&](const Activities& activities) -> std::optional<ConnectorActivity> {
        auto it = activities.find(connector_id);
        if (it == activities.end())
            return std::nullopt;
        return it->second;
    });
}

void ToolRegistry::remove_activity(std::string_view connector_id)
{
    m_activity.with([&](Activities& activities) {
        if (auto it = activities.find(connector_id); it != activities.end())
            activities.erase(it);
    });
}

core::Task<void> ToolRegistry::record_success(std::string connector_id)
{
    // Persists only when note_success reports the id newly added, so repeated successes cause no
    // further writes.
    if (note_success(connector_id))
        co_await persist_registry_state();
}

bool ToolRegistry::note_success(std::string_view connector_id)
{
    // The activity is set first, which may notify the host. Then succeeded_once is updated under
    // the state lock, and insert().second is true only on the first insertion.
    set_activity(connector_id, ConnectorActivity::succeeded());
    return change_state(
        [&](ConnectorState& state) { return state.succeeded_once.insert(std::string(connector_id)).second; });
}

void ToolRegistry::record_failure(std::string_view connector_id, std::string_view code, std::string message)
{
    // Only the code is logged; the message goes into the activity entry.
    log::warn(kRegistryLogTarget, "connector {} failed: {}", connector_id, code);
    set_activity(connector_id, ConnectorActivity::failed(std::move(message)));
}

// ---- operation guards ----

std::shared_ptr<OperationRecord> ToolRegistry::operation_record(std::string_view connector_id)
{
    // Records are created on first use and never erased here. Every caller for the same id
    // therefore shares one record and its wake signal.
    return m_operations.with([&](OperationRecords& records) {
        auto it = records.find(connector_id);
        if (it == records.end())
            it = records.emplace(std::string(connector_id), std::make_shared<OperationRecord>()).first;
        return it->second;
    });
}

namespace {

ConnectorActionError operation_in_progress()
{
    return ConnectorActionError::failed(std::string(kOperationInProgress));
}

tl::expected<OperationPermit, ConnectorActionError> begin_as(
    std::shared_ptr<OperationRecord> record, OperationRecord::Holder holder)
{
    // A held permit, including one reserved for a takeover, is refused at once with the
    // in-progress error.
    if (!record->try_acquire(holder))
        return tl::unexpected(operation_in_progress());
    return OperationPermit(std::move(record));
}

// Gives up a takeover whose waiter goes away before it claimed the permit (a dropped command task), so that the
// permit is never left with nobody.
class TakeoverClaim {
public:
    explicit TakeoverClaim(std::shared_ptr<OperationRecord> record)
        : m_record(std::move(record))
    {
    }
    TakeoverClaim(const TakeoverClaim&) = delete;
    TakeoverClaim& operator=(const TakeoverClaim&) = delete;
    ~TakeoverClaim()
    {
        if (m_record)
            m_record->abandon_takeover();
    }
    // The permit once the connect handed it over; none while it still runs.
    std::optional<OperationPermit> claim()
    {
        if (!m_record->claim_handover())
            return std::nullopt;
        return OperationPermit(std::exchange(m_record, nullptr));
    }

private:
    std::shared_ptr<OperationRecord> m_record;
};

} // namespace

tl::expected<OperationPermit, ConnectorActionError> ToolRegistry::try_begin_operation(std::string_view connector_id)
{
    return begin_as(operation_record(connector_id), OperationRecord::Holder::Change);
}

tl::expected<OperationPermit, ConnectorActionError> ToolRegistry::try_begin_connect(std::string_view connector_id)
{
    return begin_as(operation_record(connector_id), OperationRecord::Holder::Connect);
}

core::Task<tl::expected<OperationPermit, ConnectorActionError>> ToolRegistry::begin_change_stopping_connect(
    std::string connector_id)
{
    auto record = operation_record(connector_id);
    switch (record->acquire_or_take_over()) {
    case OperationRecord::ChangeStart::Acquired:
        co_return OperationPermit(std::move(record));
    case OperationRecord::ChangeStart::Busy:
        co_return tl::unexpected(operation_in_progress());
    case OperationRecord::ChangeStart::TakingOver:
        break;
    }
    // Created only for TakingOver. If the coroutine ends early through cancellation or
    // destruction, the destructor abandons the takeover and gives back any permit already handed
    // over.
    TakeoverClaim claim(record);
    for (;;) {
        // Armed before the look, so that a handover between the look and the wait still wakes this task.
        auto wake = record->subscribe();
        // On success, claim() moves the record into the permit, so the TakeoverClaim destructor
        // then does nothing.
        if (auto permit = claim.claim())
            co_return std::move(*permit);
        // Any wake counts. The loop checks the handover again, so a wake meant for something else
        // only leads to another wait.
        auto woken = co_await wake.changed();
        if (!woken) // this task was cancelled (the record, and so its signal, outlives the wait)
            co_return tl::unexpected(ConnectorActionError::failed(woken.error().text()));
    }
}

// ---- gate and host ----

void ToolRegistry::install_approval_gate(std::shared_ptr<approvals::ApprovalGate> gate)
{
    // Replaces any gate installed before.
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
    // Forwards to host(), which gives nullptr until install_host has run.
    return registry.host();
}

} // namespace zelvo::tools
