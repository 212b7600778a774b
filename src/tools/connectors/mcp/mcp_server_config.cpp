/*
 * Converts one tool server's record between JSON and McpServerConfig, and holds the id helpers and
 * the size bound checked before saving. mcp_server_config_from_json reads the top-level fields,
 * then passes the same flat object to read_transport, whose tag selects the stdio or http branch;
 * the http branch parses the nested auth object through read_auth. Writing mirrors this, turning
 * each variant's index back into its tag through the same arrays the reader matches against.
 * Refusals carry key names and variant lists, never the values read.
 */
#include "tools/connectors/mcp/mcp_server_config.h"

#include "core/json_read.h"
#include "core/text.h"

#include <array>
#include <span>

namespace zelvo::tools::connectors::mcp {

namespace {

using core::Json;

// Tag texts indexed like McpTransport's alternatives: read_transport treats index 0 as stdio, and
// the writer looks up transport.index() here, so reordering either side breaks both reading and
// writing.
constexpr std::array<std::string_view, 2> kTransports { "stdio", "http" };
// Indexed like HttpAuth (oauth, token, headers, none); read_auth's switch cases and auth_to_json's
// lookup by auth.index() both depend on this order.
constexpr std::array<std::string_view, 4> kAuthTypes { "oauth", "token", "headers", "none" };

Error member_error(std::string_view name, Error error)
{
    return std::move(error).with_context("member `" + std::string(name) + "`");
}

// The index of the tag `name` among `variants`. The refusal lists the variants but never repeats the value read:
// these records travel with secrets beside them, and an error text reaches the page and the log.
Result<std::size_t> read_tag(const Json& object, std::string_view name, std::span<const std::string_view> variants)
{
    auto tag = TRY(core::read_required_member(object, name, core::read_string));
    // Linear match over the tag texts; for example, tag "http" against kTransports returns 1, and
    // that index is what the callers switch on.
    for (std::size_t index = 0; index < variants.size(); ++index) {
        if (variants[index] == tag)
            return index;
    }
    return fail(
        member_error(name, Error(ErrorKind::Json, "unknown variant, expected " + core::variant_list_text(variants))));
}

// A string that may be missing or null, both meaning none.
Result<std::optional<std::string>> read_nullable_string(const Json& object, std::string_view name)
{
    // A null member is caught here so that it yields none instead of being passed to
    // core::read_string; a present, non-null member goes on to the normal optional read, which
    // checks its type.
    const Json* member = core::find_member(object, name);
    if (!member || member->is_null())
        return std::nullopt;
    return core::read_optional_member(object, name, core::read_string);
}

// An object whose every value is a string. A refused entry is named by its key, never by its value.
Result<std::map<std::string, std::string>> read_string_map(const Json& value)
{
    // Only an object of strings passes; for example, {"A": 1} fails with the context member `A`
    // and a type error, and the 1 is never quoted.
    if (!value.is_object())
        return fail(core::json_type_error("an object", value));
    std::map<std::string, std::string> out;
    for (const auto& [key, entry] : value.items()) {
        if (!entry.is_string())
            return fail(member_error(key, core::json_type_error("a string", entry)));
        out.emplace(key, entry.get<std::string>());
    }
    return out;
}

Result<std::map<std::string, std::string>> read_map_member(const Json& object, std::string_view name)
{
    // An absent member becomes an empty map, so callers never handle an optional; a present member
    // must still be an object of strings.
    auto map = TRY(core::read_optional_member(object, name, read_string_map));
    return map ? std::move(*map) : std::map<std::string, std::string> {};
}

Result<std::vector<std::string>> read_list_member(const Json& object, std::string_view name)
{
    auto list = TRY(core::read_optional_member(object, name, core::read_string_list));
    return list ? std::move(*list) : std::vector<std::string> {};
}

Result<CustomHeader> read_custom_header(const Json& value)
{
    TRY(core::expect_object(value));
    CustomHeader header;
    header.name = TRY(core::read_required_member(value, "name", core::read_string));
    // A missing prefix becomes "", so the header value sent is just the stored secret.
    header.prefix = TRY(core::read_optional_member(value, "prefix", core::read_string)).value_or("");
    return header;
}

Result<HttpAuth> read_auth(const Json& value)
{
    TRY(core::expect_object(value));
    // The cases follow kAuthTypes' order, and the default covers index 3, "none", which reads no
    // further keys. Keys that belong to other auth types are ignored, not refused.
    switch (TRY(read_tag(value, "type", kAuthTypes))) {
    case 0: {
        OAuthAuth oauth;
        oauth.scopes = TRY(read_list_member(value, "scopes"));
        oauth.client_id = TRY(read_nullable_string(value, "client_id"));
        oauth.resource = TRY(read_nullable_string(value, "resource"));
        oauth.authorize_params = TRY(read_map_member(value, "authorize_params"));
        return oauth;
    }
    case 1:
        return TokenAuth { TRY(core::read_required_member(value, "scheme", core::read_string)) };
    case 2:
        return HeadersAuth { TRY(core::read_required_member(
            value, "headers", [](const Json& list) { return core::read_list(list, read_custom_header); })) };
    default:
        return NoAuth {};
    }
}

Result<McpTransport> read_transport(const Json& value)
{
    // Index 0 is stdio, and any other index read_tag returns can only be 1, http. The caller has
    // already checked that the value is an object.
    if (TRY(read_tag(value, "transport", kTransports)) == 0) {
        McpStdioConfig stdio;
        stdio.command = TRY(core::read_required_member(value, "command", core::read_string));
        stdio.args = TRY(core::read_required_member(value, "args", core::read_string_list));
        stdio.env = TRY(read_map_member(value, "env"));
        stdio.secret_env = TRY(read_list_member(value, "secret_env"));
        return stdio;
    }
    McpHttpConfig http;
    http.url = TRY(core::read_required_member(value, "url", core::read_string));
    http.auth = TRY(core::read_required_member(value, "auth", read_auth));
    http.request_headers = TRY(read_map_member(value, "request_headers"));
    return http;
}

Json string_map_to_json(const std::map<std::string, std::string>& map)
{
    Json json = Json::object();
    for (const auto& [key, value] : map)
        json[key] = value;
    return json;
}

Json optional_to_json(const std::optional<std::string>& value)
{
    // An absent optional is written as null rather than left out, which is why client_id and
    // resource always appear in the oauth form.
    return value ? Json(*value) : Json(nullptr);
}

Json auth_to_json(const HttpAuth& auth)
{
    Json json = Json::object();
    json["type"] = std::string(kAuthTypes[auth.index()]);
    if (const auto* oauth = std::get_if<OAuthAuth>(&auth)) {
        json["scopes"] = oauth->scopes;
        json["client_id"] = optional_to_json(oauth->client_id);
        json["resource"] = optional_to_json(oauth->resource);
        json["authorize_params"] = string_map_to_json(oauth->authorize_params);
    } else if (const auto* token = std::get_if<TokenAuth>(&auth)) {
        json["scheme"] = token->scheme;
    } else if (const auto* headers = std::get_if<HeadersAuth>(&auth)) {
        Json list = Json::array();
        for (const auto& header : headers->headers) {
            Json entry = Json::object();
            entry["name"] = header.name;
            entry["prefix"] = header.prefix;
            list.push_back(std::move(entry));
        }
        json["headers"] = std::move(list);
    }
    return json;
}

} // namespace

// For example, server id "files" gives "mcp-files", the prefix that is_tool_server_connector tests
// for.
std::string mcp_connector_id(std::string_view server_id)
{
    return "mcp-" + std::string(server_id);
}

bool is_tool_server_connector(std::string_view connector_id)
{
    return connector_id.starts_with("mcp-");
}

Result<void> validate_mcp_server_id(std::string_view id)
{
    bool valid = !id.empty();
    // Stops at the first refused byte; for example, "a/b" fails at index 1. Control characters are
    // tested by position within the whole text, not as a single char.
    for (std::size_t at = 0; valid && at < id.size(); ++at) {
        const char c = id[at];
        valid = c != '/' && c != ':' && c != '\\' && !core::is_control_character_at(id, at);
    }
    if (!valid)
        return fail("invalid MCP server id: " + std::string(id));
    return {};
}

Result<void> check_mcp_server_size(const McpServerConfig& server)
{
    // The cheap length checks come first, so an over-long id or name is reported before the record
    // is serialised; for example, a 257-byte id fails here.
    if (server.id.size() > kMaxMcpServerIdBytes)
        return fail("MCP server id is too long: at most " + std::to_string(kMaxMcpServerIdBytes) + " bytes");
    if (server.display_name.size() > kMaxMcpServerNameBytes)
        return fail("MCP server name is too long: at most " + std::to_string(kMaxMcpServerNameBytes) + " bytes");
    // A record read from a page's JSON holds valid UTF-8 only, so it always serialises.
    auto text = core::to_compact_json(mcp_server_config_to_json(server));
    // A serialisation failure is reported with the same "too large" text as an oversized record.
    if (!text || text->size() > kMaxMcpServerRecordBytes)
        return fail(
            "MCP server settings are too large: at most " + std::to_string(kMaxMcpServerRecordBytes) + " bytes");
    return {};
}

Result<McpServerConfig> mcp_server_config_from_json(const Json& value)
{
    // The reads run in this order, so the first refusal reported is the earliest of id,
    // display_name, description, then the transport fields.
    TRY(core::expect_object(value));
    McpServerConfig server;
    server.id = TRY(core::read_required_member(value, "id", core::read_string));
    server.display_name = TRY(core::read_required_member(value, "display_name", core::read_string));
    server.description = TRY(read_nullable_string(value, "description"));
    server.transport = TRY(read_transport(value));
    return server;
}

Json mcp_server_config_to_json(const McpServerConfig& server)
{
    Json json = Json::object();
    json["id"] = server.id;
    json["display_name"] = server.display_name;
    // An absent description is omitted rather than written as null; the reader treats both the
    // same, so a round trip keeps it absent.
    if (server.description)
        json["description"] = *server.description;
    json["transport"] = std::string(kTransports[server.transport.index()]);
    if (const auto* stdio = std::get_if<McpStdioConfig>(&server.transport)) {
        json["command"] = stdio->command;
        json["args"] = stdio->args;
        json["env"] = string_map_to_json(stdio->env);
        json["secret_env"] = stdio->secret_env;
    } else {
        // Once stdio is ruled out only http remains, so this std::get cannot fail for the
        // two-alternative transport.
        const auto& http = std::get<McpHttpConfig>(server.transport);
        json["url"] = http.url;
        json["auth"] = auth_to_json(http.auth);
        json["request_headers"] = string_map_to_json(http.request_headers);
    }
    return json;
}

bool mcp_transport_equal(const McpServerConfig& a, const McpServerConfig& b)
{
    // The records hold exactly the JSON form's connection values, maps keyed in sorted order and an absent
    // optional standing for null, so comparing them compares the JSON values with map order ignored.
    return a.transport == b.transport;
}

} // namespace zelvo::tools::connectors::mcp
