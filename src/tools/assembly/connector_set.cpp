#include "tools/assembly/connector_set.h"

#include "core/log.h"
#include "core/test_mode.h"
#include "quick_ask/pending.h"
#include "tools/approvals/approval_gate.h"
#include "tools/assembly/connector_ops.h"
#include "tools/assembly/tool_server_changes.h"
#include "tools/assembly/tool_servers.h"
#include "tools/auth/credential_state.h"
#include "tools/auth/secret_store.h"
#include "tools/auth/secure_storage.h"
#include "tools/connectors/echo/echo_connector.h"
#include "tools/connectors/korvan_mail/korvan_mail_connector.h"
#include "tools/connectors/luminance/luminance_connector.h"
#include "tools/registry/connector_operations.h"
#include "tools/registry/connector_state.h"
#include "tools/registry/connectors_changed.h"
#include "tools/registry/tool_registry.h"

#include <utility>
#include <vector>

namespace zelvo::tools::assembly {

namespace {

constexpr std::string_view kNoAccount = "no account is signed in";

// Registers `connector` when the build's account is still the active one; else drops it. False when dropped.
bool register_if_active(ToolRegistry& registry, const StillActive& still_active, std::shared_ptr<Connector> connector)
{
    if (!connector)
        return true;
    if (!still_active()) {
        log::info(kToolsLogTarget, "the account changed during the build; {} was not registered", connector->id());
        return false;
    }
    registry.register_connector(std::move(connector));
    return true;
}

// Nothing of the previous account stays reachable through the registry.
core::Task<void> clear_connector_set(const shell::App& app, ToolRegistry& registry, bool signed_in)
{
    registry.result_store()->start_store_session(signed_in);
    std::vector<ConnectorHandle> retired = registry.replace_connectors({});
    approvals::deny_pending_approvals();
    registry.clear_exposure_tracker();
    quick_ask::clear_pending_quick_ask(app);
    registry.install_account_state(std::nullopt, ConnectorState {});
    for (auto& handle : retired) {
        if (ConnectorSession* session = handle->connector->session())
            co_await session->close();
        handle.reset();
    }
}

void start_warm_ups(const shell::App& app, const ToolRegistry& registry)
{
    auto status = app.try_state<auth::SecureStorageStatus>();
    const bool secure = status && status->available;
    for (const auto& handle : registry.list_connectors()) {
        std::string id(handle->connector->id());
        if (!secure && handle->connector->setup()) {
            log::warn(kToolsLogTarget, "secure storage is unavailable; not connecting {}", id);
            continue;
        }
        core::spawn(warm_up_connector(app, std::move(id)));
    }
}

} // namespace

core::Task<std::shared_ptr<Connector>> make_mail_connector(shell::App app, account::AccountId account)
{
    namespace mail = connectors::korvan_mail;
    std::shared_ptr<auth::SecretStore> secrets = auth::AccountSecretStore::for_account(account);
    // Only whether a password is stored is kept; the value is dropped here.
    auto read = co_await secrets->read_secret(std::string(mail::kPasswordSecret));
    const auth::CredentialState state = auth::classify_secret_read(std::move(read));
    ConnectorConfigStore store = mail::korvan_mail_config_store(std::move(app), std::move(account));
    // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
    auto load = [store] { return mail::load_korvan_mail_config(store); };
    auto loaded = co_await core::spawn_blocking(std::move(load));
    std::optional<mail::KorvanMailConfig> config;
    if (loaded)
        config = std::move(*loaded);
    else
        log::warn(mail::kLogTarget, "failed to load Korvan Mail config: {}", loaded.error().text());
    co_return std::make_shared<mail::KorvanMailConnector>(
        std::move(secrets), std::move(store), std::move(config), state);
}

core::Task<std::shared_ptr<Connector>> make_luminance_connector(shell::App app, account::AccountId account)
{
    namespace luminance = connectors::luminance;
    auto store = luminance::luminance_config_store(app, account);
    // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
    auto load = [store] { return luminance::load_luminance_config_file(store); };
    auto loaded = co_await core::spawn_blocking(std::move(load));
    std::optional<luminance::LuminanceConfig> config;
    if (loaded)
        config = std::move(*loaded);
    else
        log::warn(
            "zelvo_lib::tools::connectors::luminance", "failed to load Luminance config: {}", loaded.error().text());
    std::shared_ptr<const auth::SecretStore> secrets = auth::AccountSecretStore::for_account(account);
    auto state = auth::CredentialState::Missing;
    if (config)
        state = co_await luminance::luminance_credential_state(*secrets, config->auth);
    auto endpoint = app.try_state<luminance::LuminanceTestEndpoint>();
    co_return luminance::LuminanceConnector::build(std::move(store), std::move(secrets), std::move(config), state,
        endpoint ? *endpoint : luminance::LuminanceTestEndpoint {});
}

core::Task<std::vector<std::shared_ptr<Connector>>> make_tool_server_connectors(
    shell::App app, account::AccountId account)
{
    auto connectors = co_await build_tool_server_connectors(std::move(app), std::move(account));
    co_return connectors;
}

namespace {

// Makes `registry` serve `account` (none: no account signed in, so no connectors). Only ConnectorSet calls it,
// under its lock, so builds never overlap.
//
// First everything of the previous account goes, in this order: the result store starts a new session, the
// connectors are taken out (retired for calls still holding them), waiting approvals are denied, the
// untrusted-content records and the pending quick-ask question are dropped, the state is emptied, and the sessions
// of the connectors taken out are closed one after another. Without an account: the info record "no account
// signed in; no connectors registered" and the debounced "connectors:changed".
//
// Then, for an account: the mail, Luminance and tool-server connectors are made (the tool-server source may
// rewrite the account's server file when it moves a server off a retired endpoint), the filesystem connector is
// built and registered, then the shell connector, then mail and Luminance, then "echo" in test mode only; the
// account's connector state is loaded and installed, the tool servers' connectors registered, "connectors now
// serving account {id}" logged, and a background warm-up started for every connector (not for one with a setup
// while secure storage is unavailable: the warning "secure storage is unavailable; not connecting {id}"). Ends with
// the debounced "connectors:changed".
//
// Each registration and the state installation first asks `still_active`; when the account is no longer active
// they are dropped (and no warm-up starts), so a slow build never leaves its account's connectors serving another.
// Never fails: each step reports its own failures in the log. The App handle is copied into the task.
core::Task<void> build_connector_set(shell::App app, std::shared_ptr<ToolRegistry> registry,
    std::optional<account::AccountId> account, StillActive still_active)
{
    co_await clear_connector_set(app, *registry, account.has_value());
    if (!account) {
        log::info(kToolsLogTarget, "no account signed in; no connectors registered");
        notify_connectors_changed(app);
        co_return;
    }

    // Made first, registered after the local connectors (the order of the set's registrations).
    auto mail = co_await make_mail_connector(app, *account);
    auto luminance = co_await make_luminance_connector(app, *account);
    auto tool_servers = co_await make_tool_server_connectors(app, *account);

    bool active = true;
    {
        // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
        auto build = [account = *account] { return build_filesystem_connector(local_connector_settings(account)); };
        auto filesystem = co_await core::spawn_blocking(std::move(build));
        if (filesystem)
            active = register_if_active(*registry, still_active, std::move(*filesystem));
        else
            log::error(kToolsLogTarget, "failed to build the filesystem connector: {}", filesystem.error().text());
    }
    if (active) {
        // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
        auto build = [account = *account] { return build_bash_connector(local_connector_settings(account)); };
        auto bash = co_await core::spawn_blocking(std::move(build));
        if (bash)
            active = register_if_active(*registry, still_active, std::move(*bash));
        else
            log::error(kToolsLogTarget, "failed to build the shell connector: {}", bash.error().text());
    }
    active = active && register_if_active(*registry, still_active, std::move(mail));
    active = active && register_if_active(*registry, still_active, std::move(luminance));
    if (active && is_e2e_testing()) {
        active = register_if_active(*registry, still_active, std::make_shared<connectors::echo::EchoConnector>());
        if (active)
            log::info("zelvo_lib::tools::connectors::echo", "registered echo connector: echo__auto, echo__ask");
    }

    // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
    auto load = [account = *account] { return load_connector_state(account); };
    auto loaded = co_await core::spawn_blocking(std::move(load));
    if (active && still_active()) {
        if (loaded)
            registry->install_account_state(*account, std::move(*loaded));
        else {
            log::error(kToolsLogTarget, "failed to load connector state: {}", loaded.error().text());
            registry->install_account_state(*account, ConnectorState {});
        }
        for (auto& connector : tool_servers)
            active = active && register_if_active(*registry, still_active, std::move(connector));
    } else {
        active = false;
    }

    if (active) {
        log::info(kToolsLogTarget, "connectors now serving account {}", *account);
        start_warm_ups(app, *registry);
    }
    notify_connectors_changed(app);
}

} // namespace

// ---- ConnectorSet ----

ConnectorSet::ConnectorSet(
    std::shared_ptr<const account::ActiveAccount> active, std::shared_ptr<ToolRegistry> registry, SecretStoreOf secrets)
    : m_active(std::move(active))
    , m_registry(std::move(registry))
    , m_secrets(std::move(secrets))
{
}

StillActive ConnectorSet::still_active_for(std::optional<account::AccountId> account, std::uint64_t version) const
{
    return [active = m_active, account = std::move(account), version] {
        return active->version() == version && account::active_account_id(*active) == account;
    };
}

ConnectorSet::Held ConnectorSet::held_change() const
{
    const auto version = m_active->version();
    auto account = account::active_account_id(*m_active);
    if (m_served_version && *m_served_version != version)
        return Held { std::move(account), [] { return false; } }; // the rebuild for it still waits for the lock
    auto still_active = still_active_for(account, version);
    return Held { std::move(account), std::move(still_active) };
}

Result<McpServerTarget> ConnectorSet::held_target(shell::App app) const
{
    auto held = held_change();
    if (!held.account)
        return fail(std::string(kNoAccount));
    auto store = m_secrets(*held.account);
    return McpServerTarget { std::move(app), m_registry, std::move(*held.account), std::move(store),
        std::move(held.still_active) };
}

core::Task<void> ConnectorSet::build_for(shell::App app, std::optional<account::AccountId> account)
{
    const auto version = m_active->version();
    auto still_active = still_active_for(account, version);
    m_served_version = version;
    co_await build_connector_set(std::move(app), m_registry, std::move(account), std::move(still_active));
}

core::Task<void> ConnectorSet::build_for_active(shell::App app)
{
    auto serialised = co_await m_lock.lock();
    co_await build_for(std::move(app), account::active_account_id(*m_active));
}

core::Task<void> ConnectorSet::follow_account(
    shell::App app, std::optional<account::AccountId> account, AccountSideEffects side_effects)
{
    auto serialised = co_await m_lock.lock();
    co_await side_effects();
    auto built = account;
    co_await build_for(app, std::move(account));
    for (;;) {
        auto current = account::active_account_id(*m_active);
        if (current == built)
            break;
        built = current;
        co_await build_for(app, std::move(current));
    }
}

core::Task<void> ConnectorSet::rebuild_local(account::AccountId account, settings::AccountSettings saved)
{
    auto serialised = co_await m_lock.lock();
    auto held = held_change();
    if (held.account != account)
        co_return;
    co_await rebuild_local_connectors(m_registry, std::move(saved), std::move(held.still_active));
}

core::Task<Result<ToolServerSaved>> ConnectorSet::save_tool_server(shell::App app, McpServerConfig server)
{
    // Before anything else: a refused id is quoted in the next error, and no file may grow past what it reads.
    CO_TRY(connectors::mcp::check_mcp_server_size(server));
    if (!connectors::mcp::validate_mcp_server_id(server.id))
        co_return fail("invalid MCP server id: " + server.id);
    auto permit = m_registry->try_begin_operation(connectors::mcp::mcp_connector_id(server.id));
    if (!permit)
        co_return fail(permit.error().message());

    auto serialised = co_await m_lock.lock();
    auto target = CO_TRY(held_target(std::move(app)));
    auto saved = co_await save_mcp_server(std::move(target), std::move(server));
    co_return saved;
}

core::Task<Result<ToolServerRemoved>> ConnectorSet::remove_tool_server(shell::App app, std::string server_id)
{
    auto permit = co_await m_registry->begin_change_stopping_connect(connectors::mcp::mcp_connector_id(server_id));
    if (!permit)
        co_return fail(permit.error().message());

    auto serialised = co_await m_lock.lock();
    auto target = CO_TRY(held_target(std::move(app)));
    auto removed = co_await remove_mcp_server(std::move(target), std::move(server_id));
    co_return removed;
}

core::Task<Result<void>> ConnectorSet::apply_feature_flags(
    shell::App app, std::shared_ptr<feature_flags::DesktopFeatureFlags> flags, feature_flags::FeatureFlags wanted)
{
    auto serialised = co_await m_flag_changes.lock();
    if (feature_flags::experimental_connectors_enabled(*flags) == wanted.experimental_connectors)
        co_return Result<void> {};
    {
        auto changing = co_await m_lock.lock();
        auto held = held_change();
        auto changed = co_await change_experimental_connectors(app, m_registry, std::move(flags), wanted,
            std::move(held.account), std::move(held.still_active), m_secrets);
        CO_TRY(changed);
    }
    notify_connectors_changed(app);
    co_return Result<void> {};
}

} // namespace zelvo::tools::assembly
