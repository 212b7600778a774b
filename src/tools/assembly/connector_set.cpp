#include "tools/assembly/connector_set.h"

#include "core/log.h"
#include "core/test_mode.h"
#include "quick_ask/pending.h"
#include "tools/approvals/approval_gate.h"
#include "tools/assembly/connector_ops.h"
#include "tools/connectors/echo/echo_connector.h"
#include "tools/registry/connector_state.h"
#include "tools/registry/connectors_changed.h"
#include "tools/registry/tool_registry.h"

#include <utility>
#include <vector>

namespace zelvo::tools::assembly {

namespace {
constexpr std::string_view kLogTarget = "zelvo_lib::tools";
}

core::Task<void> build_connector_set(shell::App app, std::optional<account::AccountId> account)
{
    auto registry = app.try_state<ToolRegistry>();
    if (!registry) {
        log::error(kLogTarget, "the tool registry is not registered; the connector set was not built");
        co_return;
    }

    // Nothing of the previous account stays reachable through the registry.
    registry->result_store()->start_store_session(account.has_value());
    std::vector<ConnectorHandle> retired = registry->replace_connectors({});
    approvals::deny_pending_approvals();
    registry->clear_exposure_tracker();
    quick_ask::clear_pending_quick_ask(app);
    registry->install_state(ConnectorState {});
    for (auto& handle : retired) {
        if (ConnectorSession* session = handle->connector->session())
            co_await session->close();
        handle.reset();
    }

    if (!account) {
        log::info(kLogTarget, "no account signed in; no connectors registered");
        notify_connectors_changed(app);
        co_return;
    }

    {
        // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
        auto build = [account = *account] { return build_filesystem_connector(account); };
        auto filesystem = co_await core::spawn_blocking(std::move(build));
        if (filesystem)
            registry->register_connector(std::move(*filesystem));
        else
            log::error(kLogTarget, "failed to build the filesystem connector: {}", filesystem.error().text());
    }
    {
        // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
        auto build = [account = *account] { return build_bash_connector(account); };
        auto bash = co_await core::spawn_blocking(std::move(build));
        if (bash)
            registry->register_connector(std::move(*bash));
        else
            log::error(kLogTarget, "failed to build the shell connector: {}", bash.error().text());
    }

    if (is_e2e_testing()) {
        registry->register_connector(std::make_shared<connectors::echo::EchoConnector>());
        log::info("zelvo_lib::tools::connectors::echo", "registered echo connector: echo__auto, echo__ask");
    }

    // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
    auto load = [account = *account] { return load_connector_state(account); };
    auto loaded = co_await core::spawn_blocking(std::move(load));
    if (loaded)
        registry->install_state(std::move(*loaded));
    else
        log::error(kLogTarget, "failed to load connector state: {}", loaded.error().text());
    log::info(kLogTarget, "connectors now serving account {}", *account);
    notify_connectors_changed(app);
}

} // namespace zelvo::tools::assembly
