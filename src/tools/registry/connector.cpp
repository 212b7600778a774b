/*
 * Serialises connector descriptions (tools, auth forms, token sources, MCP transports) into JSON
 * objects, tagging each variant alternative with a "type" or "transport" string, and wraps a
 * connector's tool calls. Each call coroutine holds a shared_ptr taken by shared_from_this, so a
 * connector removed from the registry lives until its started calls finish; this needs the
 * connector to be owned by a shared_ptr. The read-only path checks the tool's read_only flag
 * before any call starts and then goes through call_tool, which takes its own hold.
 */
#include "tools/registry/connector.h"

#include <algorithm>

namespace zelvo::tools {

using core::Json;

namespace {

// Awaits `call` while holding `self`, so a connector taken out of the registry lives until its calls end.
StartedCall hold_while_running(std::shared_ptr<const Connector> self, StartedCall call)
{
    (void)self; // held in this frame until the call completes
    // `self` lives in the coroutine frame, so the connector is released only after this await
    // completes.
    auto outcome = co_await std::move(call);
    co_return outcome;
}

StartedCall checked_read_only_call(std::shared_ptr<const Connector> self, std::string tool_name, Json input)
{
    // A tool that is not read-only is refused here, before call_tool starts anything.
    CO_TRY(self->check_read_only(tool_name));
    auto outcome = co_await self->call_tool(std::move(tool_name), std::move(input));
    co_return outcome;
}

Json token_source_to_json(const TokenSource& source)
{
    return std::visit(
        [](const auto& form) -> Json {
            using T = std::decay_t<decltype(form)>;
            Json json = Json::object();
            // The final else takes every alternative not named above as the env form.
            if constexpr (std::is_same_v<T, TokenFromKeychain>) {
                json["type"] = "keychain";
                json["service"] = form.service;
                json["account"] = form.account;
            } else if constexpr (std::is_same_v<T, TokenFromConfigFile>) {
                json["type"] = "config_file";
                json["key"] = form.key;
            } else {
                json["type"] = "env";
                json["var"] = form.var;
            }
            return json;
        },
        source);
}

Json mcp_transport_to_json(const std::variant<McpHttpTransport, McpStdioTransport>& transport)
{
    Json json = Json::object();
    if (const auto* http = std::get_if<McpHttpTransport>(&transport)) {
        json["transport"] = "http";
        json["url"] = http->url;
        return json;
    }
    const auto& stdio = std::get<McpStdioTransport>(transport);
    json["transport"] = "stdio";
    json["command"] = stdio.command;
    json["args"] = stdio.args;
    Json env = Json::object();
    for (const auto& [name, value] : stdio.env) // std::map: ascending byte order
        env[name] = value;
    json["env"] = std::move(env);
    json["secret_env"] = stdio.secret_env;
    return json;
}

} // namespace

Json tool_definition_to_json(const ToolDefinition& tool)
{
    Json json = Json::object();
    json["name"] = tool.name;
    // Unset optional fields are left out rather than written as null.
    if (tool.title)
        json["title"] = *tool.title;
    json["description"] = tool.description;
    json["input_schema"] = tool.input_schema;
    if (tool.read_only)
        json["read_only"] = *tool.read_only;
    if (tool.open_world)
        json["open_world"] = *tool.open_world;
    // The policy is written as its name string, not as a number.
    json["policy"] = std::string(registry::tool_policy_name(tool.policy));
    return json;
}

Json tool_list_to_json(const std::vector<ToolDefinition>& tools)
{
    Json list = Json::array();
    for (const auto& tool : tools)
        list.push_back(tool_definition_to_json(tool));
    return list;
}

Json connector_auth_to_json(const ConnectorAuth& auth)
{
    return std::visit(
        [](const auto& form) -> Json {
            using T = std::decay_t<decltype(form)>;
            Json json = Json::object();
            if constexpr (std::is_same_v<T, AuthNone>) {
                json["type"] = "none";
            } else if constexpr (std::is_same_v<T, AuthApiKey>) {
                json["type"] = "api_key";
                json["env_var"] = form.env_var;
            } else if constexpr (std::is_same_v<T, AuthBearerToken>) {
                json["type"] = "bearer_token";
                json["source"] = token_source_to_json(form.source);
            } else if constexpr (std::is_same_v<T, AuthOAuth2>) {
                json["type"] = "o_auth2";
                json["client_id_env"] = form.client_id_env;
                json["client_secret_env"] = form.client_secret_env;
                json["auth_url"] = form.auth_url;
                json["token_url"] = form.token_url;
                json["scopes"] = form.scopes;
                json["redirect_port"] = form.redirect_port;
            } else if constexpr (std::is_same_v<T, AuthMcpServer>) {
                json["type"] = "mcp_server";
                json["transport"] = mcp_transport_to_json(form.transport);
            } else {
                json["type"] = form.type;
                if (form.config)
                    json["config"] = *form.config;
            }
            return json;
        },
        auth);
}

Json connector_descriptor_to_json(const ConnectorDescriptor& descriptor)
{
    Json json = Json::object();
    json["id"] = descriptor.id;
    json["display_name"] = descriptor.display_name;
    if (descriptor.description)
        json["description"] = *descriptor.description;
    json["version"] = descriptor.version;
    // Unlike description, icon is always present, null when the connector has none.
    json["icon"] = descriptor.icon ? Json(*descriptor.icon) : Json(nullptr);
    json["auth"] = connector_auth_to_json(descriptor.auth);
    return json;
}

StartedCall Connector::call_tool(std::string tool_name, Json input) const
{
    return hold_while_running(shared_from_this(), start_call(std::move(tool_name), std::move(input)));
}

StartedCall Connector::call_tool_read_only(std::string tool_name, Json input) const
{
    return hold_while_running(shared_from_this(), start_read_only_call(std::move(tool_name), std::move(input)));
}

bool Connector::offers_tool(std::string_view tool_name) const
{
    // The list is taken once and kept alive by `listed` for the whole scan.
    const auto listed = shared_tools();
    return std::ranges::any_of(*listed, [&](const ToolDefinition& tool) { return tool.name == tool_name; });
}

ToolResult<void> Connector::check_read_only(std::string_view tool_name) const
{
    const auto listed = shared_tools();
    for (const auto& tool : *listed) {
        // read_only is optional: `== true` fails both for false and for unset, so a tool that
        // declares nothing, or one not offered at all, gets the refusal.
        if (tool.name == tool_name && tool.read_only == true)
            return {};
    }
    return tl::unexpected(ToolError::access_denied(std::string(kReadOnlyRefusal)));
}

StartedCall Connector::start_read_only_call(std::string tool_name, Json input) const
{
    // The checking coroutine is returned unstarted; call_tool_read_only then wraps it in
    // hold_while_running.
    return checked_read_only_call(shared_from_this(), std::move(tool_name), std::move(input));
}

} // namespace zelvo::tools
