/*
 * Lets tests drive an McpConnector synchronously. Each detail coroutine awaits one connector
 * operation and returns its outcome as a Task of Result. Each public function runs that task to
 * its end with core::block_on and returns value() of the outer Result, which leaves the
 * connector's own ToolResult or auth outcome for the test to check.
 */
#pragma once
// The tool server connector's coroutine operations, run to their end on the calling thread for tests (block_on
// only runs tasks whose result can carry an error, hence the wrapping tasks). The wrappers are named coroutines:
// g++ 12 may free a lambda coroutine's by-value parameter twice.

#include "core/runtime.h"
#include "tools/connectors/mcp/mcp_connector.h"

#include <memory>
#include <optional>
#include <string>

namespace zelvo::tools::connectors::mcp::blocking {

namespace detail {

// The parameters are taken by value, so they are held in the coroutine frame while it is
// suspended; the connector in the other wrappers is taken by reference and must outlive the
// blocking call.
inline core::Task<Result<std::shared_ptr<McpConnector>>> build(McpConnectorContext context, account::AccountId account,
    McpServerConfig config, std::shared_ptr<const auth::SecretStore> store)
{
    co_return co_await build_mcp_connector_with(std::move(context), std::move(account), std::move(config), store);
}

inline core::Task<Result<ToolResult<void>>> open(McpConnector& connector)
{
    co_return co_await connector.open();
}

// The connector's close yields no value, so an empty success is returned to give block_on a
// Result.
inline core::Task<Result<void>> close(McpConnector& connector)
{
    co_await connector.close();
    co_return Result<void> {};
}

inline core::Task<Result<ToolResult<core::Json>>> call(McpConnector& connector, std::string name, core::Json input)
{
    co_return co_await connector.call_tool(std::move(name), std::move(input));
}

inline core::Task<Result<ToolResult<core::Json>>> call_read_only(
    McpConnector& connector, std::string name, core::Json input)
{
    co_return co_await connector.call_tool_read_only(std::move(name), std::move(input));
}

inline core::Task<Result<tl::expected<bool, ConnectorAuthError>>> connect(
    McpConnector& connector, std::optional<core::Json> credentials, bool background)
{
    co_return co_await connector.connect(std::move(credentials), background);
}

} // namespace detail

inline std::shared_ptr<McpConnector> build(McpConnectorContext context, account::AccountId account,
    McpServerConfig config, std::shared_ptr<const auth::SecretStore> store)
{
    return core::block_on(detail::build(std::move(context), std::move(account), std::move(config), std::move(store)))
        .value();
}

inline ToolResult<void> open(McpConnector& connector)
{
    return core::block_on(detail::open(connector)).value();
}

// The result is discarded because detail::close only ever returns success.
inline void close(McpConnector& connector)
{
    (void)core::block_on(detail::close(connector));
}

inline ToolResult<core::Json> call(McpConnector& connector, std::string name, core::Json input)
{
    return core::block_on(detail::call(connector, std::move(name), std::move(input))).value();
}

inline ToolResult<core::Json> call_read_only(McpConnector& connector, std::string name, core::Json input)
{
    return core::block_on(detail::call_read_only(connector, std::move(name), std::move(input))).value();
}

inline tl::expected<bool, ConnectorAuthError> connect(
    McpConnector& connector, std::optional<core::Json> credentials, bool background = false)
{
    return core::block_on(detail::connect(connector, std::move(credentials), background)).value();
}

// forget is handed to block_on directly, and its Result goes back unchanged, error included,
// without being unwrapped.
inline Result<void> forget(McpConnector& connector)
{
    return core::block_on(connector.forget());
}

} // namespace zelvo::tools::connectors::mcp::blocking
