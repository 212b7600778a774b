#pragma once
// The configuration of one tool server (MCP): the records of "mcp_servers.json" and of the bridge's
// "save_mcp_server" / "list_mcp_servers" payloads.
//
// Secrets never stand in these records: they live in the account's secret store under names derived from the
// server id (credentials.h); the records only name which secrets exist (`secret_env`, the "headers" list).
//
// JSON form (one object per server; the transport and its fields flattened beside the id):
//   {"id", "display_name", "description"?, "transport": "stdio", "command", "args", "env", "secret_env"}
//   {"id", "display_name", "description"?, "transport": "http", "url", "auth", "request_headers"}
//   auth: {"type": "oauth", "scopes", "client_id", "resource", "authorize_params"} | {"type": "token", "scheme"}
//         | {"type": "headers", "headers": [{"name", "prefix"}]} | {"type": "none"}
// Reading is lenient about order, unknown keys, nulls and defaults, and strict about types, duplicate keys and
// required keys; see mcp_server_config_from_json.

#include "core/json.h"
#include "core/result.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo::tools::connectors::mcp {

// One secret request header of the "headers" authentication; its value stays in the secret store.
struct CustomHeader {
    std::string name {};
    std::string prefix {}; // put in front of the stored value when the header is sent
    bool operator==(const CustomHeader&) const = default;
};

// "oauth": the authorization-code flow; the tokens it obtains are an OAuthCredentialRecord in the secret store.
struct OAuthAuth {
    std::vector<std::string> scopes {};
    std::optional<std::string> client_id {}; // fixed in advance; none: the flow registers a client
    std::optional<std::string> resource {}; // the resource indicator to send
    std::map<std::string, std::string> authorize_params {}; // extra parameters of the authorization request
    bool operator==(const OAuthAuth&) const = default;
};

// "token": a token the user typed, kept in the secret store, sent with this scheme.
struct TokenAuth {
    std::string scheme {};
    bool operator==(const TokenAuth&) const = default;
};

// "headers": secret request headers whose values the user typed.
struct HeadersAuth {
    std::vector<CustomHeader> headers {};
    bool operator==(const HeadersAuth&) const = default;
};

// "none".
struct NoAuth {
    bool operator==(const NoAuth&) const = default;
};

// Tagged by "type"; the alternatives in declaration order oauth, token, headers, none.
using HttpAuth = std::variant<OAuthAuth, TokenAuth, HeadersAuth, NoAuth>;

// "stdio": a local process speaking the protocol over its standard input and output.
struct McpStdioConfig {
    std::string command {};
    std::vector<std::string> args {};
    std::map<std::string, std::string> env {}; // plain (not secret) variables with their values
    std::vector<std::string> secret_env {}; // names of variables whose values are in the secret store
    bool operator==(const McpStdioConfig&) const = default;
};

// "http": a remote server reached over HTTP.
struct McpHttpConfig {
    std::string url {};
    HttpAuth auth {};
    std::map<std::string, std::string> request_headers {}; // plain (not secret) request headers
    bool operator==(const McpHttpConfig&) const = default;
};

// Tagged by "transport"; the alternatives in declaration order stdio, http.
using McpTransport = std::variant<McpStdioConfig, McpHttpConfig>;

struct McpServerConfig {
    std::string id {};
    std::string display_name {};
    std::optional<std::string> description {}; // absent and null both mean none; "" stays an empty description
    McpTransport transport {};
    bool operator==(const McpServerConfig&) const = default;
};

// The top level of "mcp_servers.json".
struct McpServersFile {
    std::vector<McpServerConfig> servers {};
};

// "mcp-" + the server id: the connector id, and the prefix of the server's secret names.
std::string mcp_connector_id(std::string_view server_id);

// Whether the connector id names a tool server's connector ("mcp-" and a server id): the namespace no other
// connector's id enters.
bool is_tool_server_connector(std::string_view connector_id);

// "invalid MCP server id: {id}" unless `id` is non-empty and holds none of '/', ':', '\' and no control character
// (U+0000–U+001F, U+007F–U+009F). Everything else, spaces, dots and other letters included, is accepted.
Result<void> validate_mcp_server_id(std::string_view id);

// The bounds of one server as the pages save it: far above what a person types or pastes, and small enough that
// a list of 200 servers at the bound still fits the 16 MiB that load_mcp_servers reads (the whole list's size is
// checked again when it is written).
inline constexpr std::size_t kMaxMcpServerIdBytes = 256;
inline constexpr std::size_t kMaxMcpServerNameBytes = 256;
inline constexpr std::size_t kMaxMcpServerRecordBytes = 64 * 1024; // the compact JSON of the whole server

// Nothing when `server` keeps within the bounds above, else the first one it passes:
//   "MCP server id is too long: at most 256 bytes"
//   "MCP server name is too long: at most 256 bytes"
//   "MCP server settings are too large: at most 65536 bytes"
Result<void> check_mcp_server_size(const McpServerConfig& server);

// One server object (the reading rules above): unknown keys are ignored; "description", "client_id" and
// "resource" may be null; "env", "secret_env", "request_headers", "scopes", "authorize_params" and a header's
// "prefix" default to empty. A key given twice never reaches this reader: core::parse_strict_json, which reads
// every file and bridge message, refuses it. Errors (kind Json) name the problem and the path of keys to it,
// e.g. "member `auth`: member `type`: unknown variant, expected one of `oauth`, `token`, `headers`, `none`";
// they never quote a value, since secrets may stand beside the record in what the user typed.
Result<McpServerConfig> mcp_server_config_from_json(const core::Json& value);

// The server object with its keys in the writing order ("description" left out when absent; "client_id" and
// "resource" of the oauth form always written, null when absent).
core::Json mcp_server_config_to_json(const McpServerConfig& server);

// Whether two servers' connection settings (the transport tag and every field of the variant, the whole auth
// object included) are the same; id, display_name and description take no part; map order never matters.
bool mcp_transport_equal(const McpServerConfig& a, const McpServerConfig& b);

} // namespace zelvo::tools::connectors::mcp
