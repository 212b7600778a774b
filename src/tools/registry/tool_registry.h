#pragma once
// The tool registry: managed state holding the active account's connectors and everything the program remembers
// about them while it runs: the account's ConnectorState, the outcome of each connector's last connect attempt,
// the per-connector operation guards, the approval gate and the host link back to the application. Set-up
// creates it empty, installs the gate and the host, then registers it; the connector set build empties and
// refills it on every account change.
//
// Threads: every operation may be called from any thread or task. Each table has its own lock, held only for the
// few statements that read or change it, never across an await; no operation holds two at once, except that the
// connector set replacement takes the activity lock under the connectors lock (so that order is fixed). Snapshots,
// fingerprints and host calls happen outside the locks.

#include "account/account_id.h"
#include "account/active_account.h"
#include "core/async_mutex.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/watch.h"
#include "shell/app.h"
#include "tools/approvals/approval_gate.h"
#include "tools/error/tool_error.h"
#include "tools/registry/connector.h"
#include "tools/registry/connector_state.h"
#include "tools/registry/exposure_tracker.h"
#include "tools/result_store/tool_result_store.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools {

// The log target of the tool registry and of the connector set that fills it.
inline constexpr std::string_view kToolsLogTarget = "zelvo_lib::tools";

// One connector as the registry holds it. A task that looked it up keeps this handle as long as it needs it, even
// after the registry dropped the entry; `retired` tells it that the connector was taken out (not replaced).
struct RegisteredConnector {
    explicit RegisteredConnector(std::shared_ptr<Connector> connector)
        : connector(std::move(connector))
    {
    }
    const std::shared_ptr<Connector> connector;
    std::atomic<bool> retired { false };
};
using ConnectorHandle = std::shared_ptr<RegisteredConnector>;

// The outcome of a connector's last connect attempt. A connector without an entry counts as never tried.
struct ConnectorActivity {
    enum class Kind : std::uint8_t { Untried, Succeeded, Failed };
    Kind kind { Kind::Untried };
    std::string message; // the error's message when Failed

    static ConnectorActivity succeeded() { return { Kind::Succeeded, {} }; }
    static ConnectorActivity failed(std::string message) { return { Kind::Failed, std::move(message) }; }
    bool operator==(const ConnectorActivity&) const = default;
};

// The per-connector operation guard with its cancellation marks. Created on first use, kept for the life of the
// registry (it holds no account data besides attempt ids).
//
// The one permit is held by a connect or by a change (a disconnect, a tool server's save or removal). A change
// that must not wait for a connect to end on its own (a connect may wait minutes for a browser or a slow server)
// takes the permit over: the connect is asked to stop (its cancel branch watches takeover_requested) and, when
// it ends, hands the permit straight to that change, so that no other operation slips in between.
class OperationRecord {
public:
    enum class Holder : std::uint8_t { None, Connect, Change };

    // Takes the one permit for `as` without waiting; false when it is taken.
    bool try_acquire(Holder as);
    // Gives the permit back, or hands it to the change waiting to take it over; any thread.
    void release();

    // For a change: the permit at once (Acquired); or, when a connect holds it, that connect asked to stop and the
    // permit reserved for the caller (TakingOver: wait for claim_handover); Busy when another change holds it or
    // already waits for it.
    enum class ChangeStart : std::uint8_t { Acquired, TakingOver, Busy };
    ChangeStart acquire_or_take_over();
    // Whether a change waits for the running connect to stop.
    bool takeover_requested() const;
    // True, once, when the permit has been handed to the change that took over; it then holds the permit.
    bool claim_handover();
    // The change that took over no longer waits: a permit already handed to it is given back.
    void abandon_takeover();

    // The wake-up signal: every task waiting on a subscription wakes when wake() is called.
    core::WatchReceiver<std::uint64_t> subscribe() const { return m_wake.subscribe(); }
    void wake() { m_wake.set(m_wakes.fetch_add(1) + 1); }

    void mark_cancelled(std::string attempt_id);
    bool is_cancelled(std::string_view attempt_id) const;
    void clear_cancelled(std::string_view attempt_id);

private:
    struct Guard {
        Holder holder { Holder::None };
        bool takeover_waiting { false }; // a change waits for the connect that holds the permit
        bool handed_over { false }; // the permit passed to that change, which has not claimed it yet
    };
    core::Guarded<Guard> m_guard;
    std::atomic<std::uint64_t> m_wakes { 0 };
    core::Watch<std::uint64_t> m_wake { 0 };
    using CancelledAttempts = std::set<std::string, std::less<>>;
    core::Guarded<CancelledAttempts> m_cancelled;
};

// The permit of an OperationRecord, given back when it is dropped. Move-only.
class OperationPermit {
public:
    explicit OperationPermit(std::shared_ptr<OperationRecord> record)
        : m_record(std::move(record))
    {
    }
    OperationPermit(OperationPermit&& other) noexcept = default;
    OperationPermit& operator=(OperationPermit&& other) noexcept;
    OperationPermit(const OperationPermit&) = delete;
    OperationPermit& operator=(const OperationPermit&) = delete;
    ~OperationPermit();

private:
    std::shared_ptr<OperationRecord> m_record;
};

inline constexpr std::string_view kOperationInProgress
    = "A connection or configuration change is already in progress for this connector";

class ToolRegistry;

// The registry view's kept manifest texts (registry_view.h); made empty for each registry.
class ManifestTexts;
std::shared_ptr<ManifestTexts> make_manifest_texts();

// The registry's link back to the application.
class RegistryHost {
public:
    virtual ~RegistryHost() = default;
    // Writes the registry's connector state for the account it belongs to (ToolRegistry::StateOwner: the active
    // account for a registry assembled by hand; nothing after the set was cleared), never for an account that only
    // became active since: between an account change and its rebuild the old account's connectors may still
    // record a success, and that belongs in the old account's file. Writes happen one at a
    // time and each takes its snapshot when its turn comes, so an older state never replaces a newer one.
    // Failures are logged ("failed to persist connector state: {}", target "zelvo_lib::tools"), never returned.
    virtual core::Task<void> persist_state() = 0;
    // Writes a snapshot of `registry`'s state for `account` and answers the writer's outcome. The default takes the
    // snapshot at once and writes it on the blocking pool; the application's host writes in the same turns as
    // persist_state, so both kinds of write keep their order.
    virtual core::Task<Result<void>> save_state(account::AccountId account, const ToolRegistry& registry);
    // Tells the pages that one connector changed ("connector:changed" with its id).
    virtual void connector_changed(std::string_view connector_id) = 0;
};

// The host of the application: emits through the application handle and writes for the state's account.
class AppRegistryHost final : public RegistryHost {
public:
    AppRegistryHost(shell::App app, std::weak_ptr<const ToolRegistry> registry,
        std::shared_ptr<const account::ActiveAccount> active)
        : m_app(std::move(app))
        , m_registry(std::move(registry))
        , m_active(std::move(active))
    {
    }
    core::Task<void> persist_state() override;
    core::Task<Result<void>> save_state(account::AccountId account, const ToolRegistry& registry) override;
    void connector_changed(std::string_view connector_id) override;

private:
    shell::App m_app;
    std::weak_ptr<const ToolRegistry> m_registry; // the registry owns the host
    std::shared_ptr<const account::ActiveAccount> m_active;
    core::AsyncMutex m_writes; // one write at a time, each with the snapshot of its turn
};

class ToolRegistry {
public:
    static constexpr std::string_view kStateName = "ToolRegistry";

    // The store of large results and pending files; its session is renewed by every connector set build.
    const std::shared_ptr<ToolResultStore>& result_store() const { return m_result_store; }

    // ---- connectors ----
    // Inserts the connector under its id; an entry already there is replaced (and not marked retired).
    void register_connector(std::shared_ptr<Connector> connector);
    // Removes the entry and marks it retired, then removes the connector's activity. The removed entry, or none.
    ConnectorHandle unregister_connector(std::string_view connector_id);
    ConnectorHandle find_connector(std::string_view connector_id) const;
    std::vector<ConnectorHandle> list_connectors() const;
    // Calls f(const Connector&) for each registered connector, in the order of list_connectors, under the registry
    // lock (shared): f must not call the registry. A look over the connectors without copying their list.
    template <class F> void for_each_connector(F&& f) const
    {
        m_connectors.read([&](const Connectors& connectors) {
            for (const auto& entry : connectors)
                f(static_cast<const Connector&>(*entry.second->connector));
        });
    }
    // Retires every connector, empties the connectors and activity tables and puts `connectors` in. The connector
    // set build's replacement of the whole set. Returns the entries taken out, in id order (their sessions are the
    // caller's to close).
    std::vector<ConnectorHandle> replace_connectors(std::vector<std::shared_ptr<Connector>> connectors);

    // ---- the account's ConnectorState ----
    // Whose state the registry holds. A registry assembled by hand (no build installed a state yet) holds the
    // active account's; the connector set build installs it for its account, or for nobody when it clears the set.
    struct StateOwner {
        enum class Kind { ActiveAccount, Account, Nobody } kind { Kind::ActiveAccount };
        std::optional<account::AccountId> account; // set for Kind::Account
    };
    // Replaces the state; its owner stays as it was.
    void install_state(ConnectorState state);
    // Replaces the state and its owner in one step: `owner` none means nobody (the set was cleared).
    void install_account_state(std::optional<account::AccountId> owner, ConnectorState state);
    ConnectorState snapshot_state() const;
    // The state and its owner, taken together under the state lock.
    std::pair<ConnectorState, StateOwner> snapshot_owned_state() const;
    // Runs f(const ConnectorState&) or f(ConnectorState&) under the state lock and returns its result by value.
    template <class F> auto read_state(F&& f) const
    {
        return m_state.with([&](const OwnedState& owned) { return f(owned.state); });
    }
    template <class F> auto change_state(F&& f)
    {
        return m_state.with([&](OwnedState& owned) { return f(owned.state); });
    }
    bool has_succeeded_once(std::string_view connector_id) const;
    // Not persisted here.
    void set_enabled_state(std::string_view connector_id, bool enabled);
    // Sets the tool's policy; auto_approve of a tool server's tool records its current fingerprint in
    // approved_tools (any other policy removes the entry); the tool leaves always_allowed. Not persisted here.
    void apply_tool_policy(std::string_view connector_id, std::string_view tool_name, ToolPolicy policy);
    // Lower-case hex SHA-256 of [title|null, description, input_schema with sorted keys, read_only|null,
    // open_world|null] as compact JSON; only for the tools of a registered connector that answers fingerprints (a
    // tool server: Connector::tool_fingerprint).
    std::optional<std::string> tool_fingerprint(std::string_view connector_id, std::string_view tool_name) const;
    // Removes the id from succeeded_once and persists (also when it was not there).
    core::Task<void> forget_success(std::string connector_id);
    // The installed host's persist_state; nothing without a host.
    core::Task<void> persist_registry_state() const;

    // ---- the untrusted-content records of sessions and scheduled runs ----
    // Runs f(ExposureTracker&) under the tracker's lock and returns its result by value.
    template <class F> auto with_exposure_tracker(F&& f) { return m_tracker.with(std::forward<F>(f)); }
    void clear_exposure_tracker();

    // ---- activity ----
    // Stores the value; when it differs from the previous one (or there was none), tells the host
    // (connector_changed) after the lock is released.
    void set_activity(std::string_view connector_id, ConnectorActivity activity);
    std::optional<ConnectorActivity> activity(std::string_view connector_id) const;
    // Drops the connector's entry (it counts as never tried again); tells nobody.
    void remove_activity(std::string_view connector_id);
    // set_activity(succeeded); the id joins succeeded_once, persisted when newly added.
    core::Task<void> record_success(std::string connector_id);
    // record_success without the persisting, made at once: answers whether the id was newly added, when the caller
    // must then persist the state (persist_registry_state) as record_success does.
    bool note_success(std::string_view connector_id);
    // Logs "connector {} failed: {}" (id, code) at warning level, target "zelvo_lib::tools::registry"; then
    // set_activity(failed with `message`).
    void record_failure(std::string_view connector_id, std::string_view code, std::string message);

    // ---- operation guards ----
    std::shared_ptr<OperationRecord> operation_record(std::string_view connector_id);
    // The connector's permit without waiting, or ConnectorActionError "failed" with kOperationInProgress. A
    // connect takes it with try_begin_connect, which lets a change take it over.
    tl::expected<OperationPermit, ConnectorActionError> try_begin_operation(std::string_view connector_id);
    tl::expected<OperationPermit, ConnectorActionError> try_begin_connect(std::string_view connector_id);
    // The permit for a change that stops a running connect of the connector rather than refusing: at once when
    // free; when a connect (a user's, with or without attempt id, or a warm-up) holds it, that connect is asked to
    // stop and the permit passes to this change when it has ended. kOperationInProgress when another change holds
    // the permit or already waits for it.
    core::Task<tl::expected<OperationPermit, ConnectorActionError>> begin_change_stopping_connect(
        std::string connector_id);

    // ---- gate and host, installed once by set-up ----
    void install_approval_gate(std::shared_ptr<approvals::ApprovalGate> gate);
    void install_host(std::shared_ptr<RegistryHost> host);
    std::shared_ptr<approvals::ApprovalGate> approval_gate() const;
    std::shared_ptr<RegistryHost> host() const;

    // The changes of the connector set that notify_connectors_changed counts (connectors_changed.h). Counting
    // returns the number of the change just counted; the first is 1. Lock-free, any thread.
    std::uint64_t count_connectors_change() { return m_connectors_changes.fetch_add(1) + 1; }
    std::uint64_t last_connectors_change() const { return m_connectors_changes.load(); }

    // The manifest text of each connector as the registry view last made it; only the view reads or changes it.
    ManifestTexts& manifest_texts() const { return *m_manifest_texts; }

private:
    const std::shared_ptr<ToolResultStore> m_result_store = std::make_shared<ToolResultStore>();
    using Connectors = std::map<std::string, ConnectorHandle, std::less<>>;
    core::Guarded<Connectors, std::shared_mutex> m_connectors; // "registry lock"
    struct OwnedState {
        ConnectorState state;
        StateOwner owner;
    };
    core::Guarded<OwnedState> m_state; // "state lock"
    core::Guarded<ExposureTracker> m_tracker;
    using Activities = std::map<std::string, ConnectorActivity, std::less<>>;
    core::Guarded<Activities, std::shared_mutex> m_activity; // "activity lock"
    using OperationRecords = std::map<std::string, std::shared_ptr<OperationRecord>, std::less<>>;
    core::Guarded<OperationRecords> m_operations;
    core::Guarded<std::shared_ptr<approvals::ApprovalGate>> m_gate;
    core::Guarded<std::shared_ptr<RegistryHost>> m_host;
    std::atomic<std::uint64_t> m_connectors_changes { 0 };
    const std::shared_ptr<ManifestTexts> m_manifest_texts = make_manifest_texts();
};

// The installed host, or nullptr before the set-up routine installed it.
std::shared_ptr<RegistryHost> registry_host(const ToolRegistry& registry);

// The fingerprint of one tool definition, as tool_fingerprint computes it for a registered tool server's tool;
// none for a definition whose texts are not UTF-8.
std::optional<std::string> tool_definition_fingerprint(const ToolDefinition& tool);

} // namespace zelvo::tools
