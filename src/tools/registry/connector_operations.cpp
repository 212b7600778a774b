#include "tools/registry/connector_operations.h"

#include "core/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>
#include <variant>

namespace zelvo::tools {

namespace {

// The work of a connect: the setup with the credentials, then the session. `stored` lives in the caller's frame,
// which outlives this branch (the race waits for its loser), and is set as soon as the setup reports that it
// stored credentials, so that a cancel during the session still knows to forget them.
core::Task<ConnectorActionResult> connect_work(
    ConnectorHandle handle, std::optional<core::Json> credentials, bool background, bool* stored)
{
    const std::shared_ptr<Connector>& connector = handle->connector;
    if (ConnectorSetup* setup = connector->setup()) {
        auto connected = co_await setup->connect(std::move(credentials), background);
        if (!connected)
            co_return tl::unexpected(ConnectorActionError::auth(std::move(connected).error()));
        *stored = *connected;
    }
    if (ConnectorSession* session = connector->session()) {
        auto opened = co_await session->open();
        if (!opened)
            co_return tl::unexpected(ConnectorActionError::tool(std::move(opened).error()));
    }
    co_return ConnectorActionResult {};
}

// Ends when `attempt_id` (if any) is marked cancelled in `record`, or when a change asks to take the connector's
// permit over (a removal or a disconnect). The wait is armed before each look, so a mark added between the look
// and the wait still wakes it. Ends without a mark only when this branch is cancelled itself (the work won the
// race), and then nobody reads its value.
core::Task<bool> wait_for_cancellation(std::shared_ptr<OperationRecord> record, std::optional<std::string> attempt_id)
{
    for (;;) {
        auto wake = record->subscribe();
        if ((attempt_id && record->is_cancelled(*attempt_id)) || record->takeover_requested())
            co_return true;
        auto woken = co_await wake.changed();
        if (!woken)
            co_return false;
    }
}

bool is_background_setup_miss(const ConnectorActionError& error, bool background)
{
    const ConnectorAuthError* auth = error.auth_error();
    return background && auth && auth->kind() == ConnectorAuthErrorKind::RequiresSetup;
}

} // namespace

core::Task<ConnectorActionResult> run_connect(std::shared_ptr<ToolRegistry> registry, std::string connector_id,
    std::optional<core::Json> credentials, bool background, std::optional<std::string> attempt_id)
{
    auto permit = CO_TRY(registry->try_begin_connect(connector_id));

    ConnectorHandle handle = registry->find_connector(connector_id);
    if (!handle)
        co_return tl::unexpected(ConnectorActionError::unknown_connector(connector_id));
    ConnectorSetup* setup = handle->connector->setup();
    if (!setup && !handle->connector->session())
        co_return tl::unexpected(ConnectorActionError::nothing_to_connect(connector_id));

    auto record = registry->operation_record(connector_id);
    bool stored = false;
    bool cancelled = false;
    ConnectorActionResult outcome;
    if (attempt_id && record->is_cancelled(*attempt_id)) {
        cancelled = true; // cancelled before it began: the connector is never called
    } else {
        // Every connect races its cancel branch, with or without attempt id: a removal or a disconnect of the
        // connector stops it through the record.
        using namespace boost::asio::experimental::awaitable_operators;
        auto first = co_await (connect_work(handle, std::move(credentials), background, &stored)
            || wait_for_cancellation(record, attempt_id));
        if (first.index() == 0)
            outcome = std::move(std::get<0>(first));
        else
            cancelled = true;
    }

    // A connector that the set build retired meanwhile no longer owns its id's activity or succeeded_once entry.
    const bool current = !handle->retired.load();
    if (cancelled) {
        if (stored && setup)
            (void)co_await setup->forget();
        if (current)
            registry->set_activity(connector_id, ConnectorActivity {});
        outcome = tl::unexpected(ConnectorActionError::auth(ConnectorAuthError::cancelled()));
    } else if (outcome) {
        if (current)
            co_await registry->record_success(connector_id);
    } else if (!is_background_setup_miss(outcome.error(), background)) {
        if (stored && setup)
            (void)co_await setup->forget();
        if (current)
            registry->record_failure(connector_id, outcome.error().code(), outcome.error().message());
    }

    if (attempt_id)
        record->clear_cancelled(*attempt_id);
    co_return outcome;
}

core::Task<void> warm_up_connector(shell::App app, std::string connector_id)
{
    auto registry = app.try_state<ToolRegistry>();
    if (!registry)
        co_return;
    auto connected = co_await run_connect(registry, connector_id, std::nullopt, true, std::nullopt);
    if (connected) {
        if (auto host = registry->host())
            host->connector_changed(connector_id);
        co_return;
    }
    const ConnectorActionError& error = connected.error();
    if (error.kind() == ConnectorActionError::Kind::NothingToConnect || is_background_setup_miss(error, true))
        co_return;
    log::warn(kToolsLogTarget, "warm-up failed for {}: {}", connector_id, error.code());
}

core::Task<ConnectorActionResult> run_disconnect(std::shared_ptr<ToolRegistry> registry, std::string connector_id)
{
    ConnectorHandle handle = registry->find_connector(connector_id);
    if (!handle)
        co_return tl::unexpected(ConnectorActionError::unknown_connector(connector_id));
    ConnectorSetup* setup = handle->connector->setup();
    if (!setup)
        co_return tl::unexpected(ConnectorActionError::nothing_to_forget(connector_id));
    if (ConnectorSession* session = handle->connector->session())
        co_await session->close();
    auto forgotten = co_await setup->forget();
    if (!forgotten)
        co_return tl::unexpected(ConnectorActionError::failed(forgotten.error().text()));
    registry->remove_activity(connector_id);
    co_await registry->forget_success(connector_id);
    co_return ConnectorActionResult {};
}

core::Task<void> replace_mcp_connector(std::shared_ptr<ToolRegistry> registry, std::shared_ptr<Connector> connector)
{
    const std::string connector_id(connector->id());
    if (ConnectorHandle old = registry->unregister_connector(connector_id)) {
        if (ConnectorSession* session = old->connector->session())
            co_await session->close();
    }
    registry->register_connector(std::move(connector));
    if (auto host = registry->host())
        host->connector_changed(connector_id);
}

} // namespace zelvo::tools
