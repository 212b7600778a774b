#pragma once
// The connector interface and the records that cross it.
//
// Every source of tools is a Connector: the filesystem, shell and test connectors, one per tool server, the mail
// and Luminance connectors. The registry holds them as std::shared_ptr<Connector> and never looks inside; the
// dispatch, the commands and the connector set build reach a connector only through the operations below.
//
// Threads: a connector is shared between tasks, and any operation may be called from any task at the same time.
// A connector that keeps changing state (a session, a cached tool list) guards it itself.

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "tools/error/tool_error.h"
#include "tools/registry/tool_policy.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo::tools {

using registry::ToolPolicy;

// What one tool reads and does, as its connector reports it.
struct ToolExposure {
    bool private_data { false }; // reads the user's private data
    bool mail { false }; // reads mail (content written by others)
    bool web { false }; // reads web content
    bool shell { false }; // reads the output of shell commands
    bool service { false }; // reads data from an outside service
    bool connector { false }; // reserved for the unvetted-connector condition: every connector reports false
    bool sends_out { false }; // can send data out
    bool read_only_call { false }; // never set by a connector: the dispatch sets it for a read-only call
    bool changes_files { false }; // changes local files

    bool operator==(const ToolExposure&) const = default;
};

// How one call is treated on its way, as its connector answers (Connector::tool_handling). The call log, the
// road's shaping for the file transport and the result store's previews follow it; none of them compares
// connector ids.

// How the call log writes the input (at debug level only).
enum class InputLogging : std::uint8_t {
    Logged, // the input as compact JSON, whole
    Omitted, // "invoke_tool input=[omitted]": the input may carry the user's private data
};

// How the call log summarises a successful result (a multimodal result is left out whatever the form).
enum class ResultLogging : std::uint8_t {
    Logged, // its size and compact JSON, cut when long, after the connector's label (`result_text`) or the log's
    Private, // the call log's line for private results, never the result
    Withheld, // the connector's own line (`result_text`) in place of the result
    ShellSummary, // a shell run's working folder, exit code and outputs, each output cut when long
};

// What the file transport makes of a successful result.
enum class FileShape : std::uint8_t {
    Plain, // paged like any result
    WholeFile, // a "zelvo_file" within the transport's limits travels as a stored file for conversion
    ImageItems, // the image items of "content" travel as stored files, text placeholders in their places
};

struct ToolHandling {
    InputLogging input { InputLogging::Logged };
    ResultLogging result { ResultLogging::Logged };
    // The label of a logged result (empty: the call log's own) or the line of a withheld one. A constant of the
    // connector's: it outlives every call.
    std::string_view result_text {};
    FileShape file_shape { FileShape::Plain };
    // A large result's preview is cut from its normalised form (a tool server's JSON text items minified, a
    // "structuredContent" that repeats the only text item dropped), not from the result as it is.
    bool normalised_previews { false };

    bool operator==(const ToolHandling&) const = default;
};

// One tool of a connector.
struct ToolDefinition {
    std::string name;
    std::optional<std::string> title;
    std::string description;
    core::Json input_schema; // a JSON schema, its members in ascending byte order of their keys
    std::optional<bool> read_only;
    std::optional<bool> open_world;
    ToolPolicy policy { ToolPolicy::Ask }; // the connector's default approval policy

    bool operator==(const ToolDefinition&) const = default;
};

// {"name", "title"?, "description", "input_schema", "read_only"?, "open_world"?, "policy"}: keys in this order,
// the optional ones left out when absent.
core::Json tool_definition_to_json(const ToolDefinition& tool);
core::Json tool_list_to_json(const std::vector<ToolDefinition>& tools);

// Where a bearer token comes from. The environment form is written {"type": "env", "var": name}.
struct TokenFromKeychain {
    std::string service;
    std::string account;
    bool operator==(const TokenFromKeychain&) const = default;
};
struct TokenFromConfigFile {
    std::string key;
    bool operator==(const TokenFromConfigFile&) const = default;
};
struct TokenFromEnv {
    std::string var;
    bool operator==(const TokenFromEnv&) const = default;
};
using TokenSource = std::variant<TokenFromKeychain, TokenFromConfigFile, TokenFromEnv>;

// How a connector authenticates; serialised as an object tagged by "type". Only "none", "mcp_server" and the forms
// of the kinds that write their own are produced by this system's connectors; the other forms belong to the record.
struct AuthNone {
    bool operator==(const AuthNone&) const = default;
};
struct AuthApiKey {
    std::string env_var;
    bool operator==(const AuthApiKey&) const = default;
};
struct AuthBearerToken {
    TokenSource source;
    bool operator==(const AuthBearerToken&) const = default;
};
struct AuthOAuth2 {
    std::string client_id_env;
    std::string client_secret_env;
    std::string auth_url;
    std::string token_url;
    std::vector<std::string> scopes;
    std::uint16_t redirect_port { 0 };
    bool operator==(const AuthOAuth2&) const = default;
};
// A tool server's endpoint or command line, never its headers, tokens or secret values: secret_env names the
// environment variables whose values come from secure storage.
struct McpHttpTransport {
    std::string url;
    bool operator==(const McpHttpTransport&) const = default;
};
struct McpStdioTransport {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env; // written in ascending byte order of the names
    std::vector<std::string> secret_env;
    bool operator==(const McpStdioTransport&) const = default;
};
struct AuthMcpServer {
    std::variant<McpHttpTransport, McpStdioTransport> transport;
    bool operator==(const AuthMcpServer&) const = default;
};
// The form of a connector kind that writes its own (the mail and Luminance kinds): its tag and the JSON the kind
// makes of its configuration for "config" (each kind says what it gives until it is configured: null, or no
// "config" member at all when absent). The registry only carries it; the records, their writers and the tag live
// in the kind's folder under tools/connectors.
struct AuthOfKind {
    std::string type;
    std::optional<core::Json> config;
    bool operator==(const AuthOfKind&) const = default;
};
using ConnectorAuth = std::variant<AuthNone, AuthApiKey, AuthBearerToken, AuthOAuth2, AuthMcpServer, AuthOfKind>;

core::Json connector_auth_to_json(const ConnectorAuth& auth);

// How the settings page shows a connector.
struct ConnectorDescriptor {
    std::string id;
    std::string display_name;
    std::optional<std::string> description;
    std::string version { "1.0.0" };
    std::optional<std::string> icon; // a data URL
    ConnectorAuth auth { AuthNone {} };

    bool operator==(const ConnectorDescriptor&) const = default;
};

// {"id", "display_name", "description"?, "version", "icon" (null when absent), "auth"}.
core::Json connector_descriptor_to_json(const ConnectorDescriptor& descriptor);

// Where one call sends data: a text naming the destination, and whether that text is a link.
struct CallDestination {
    std::string text;
    bool is_link { false };
    bool operator==(const CallDestination&) const = default;
};

// A started tool call: an awaitable that runs when first awaited and yields the tool's JSON result or its error.
// Dropping it before it completes cancels the call. It keeps its connector alive until it completes.
using StartedCall = core::Task<ToolResult<core::Json>>;

// Credentials the user supplies.
class ConnectorSetup {
public:
    virtual ~ConnectorSetup() = default;
    // Stores and checks `credentials` (the connector's own input form), or without them checks what is stored.
    // `background`: the registry checks on its own (no interactive sign-in may start). True when this call stored
    // new credentials.
    virtual core::Task<tl::expected<bool, ConnectorAuthError>> connect(
        std::optional<core::Json> credentials, bool background)
        = 0;
    // Deletes every credential and setting the connector stored for the account; the error is a plain text.
    virtual core::Task<Result<void>> forget() = 0;
};

// A live session that must be open before tools can run.
class ConnectorSession {
public:
    virtual ~ConnectorSession() = default;
    // Opens the session, or opens it again.
    virtual core::Task<ToolResult<void>> open() = 0;
    // Ends the running session, if any, and waits until it has ended.
    virtual core::Task<void> close() = 0;
};

// A source of tools. Implementations fill the pure operations; the others have the shared answers given here.
// Connectors are always owned by a std::shared_ptr (the registry's handle).
class Connector : public std::enable_shared_from_this<Connector> {
public:
    virtual ~Connector() = default;

    // Fixed for the connector's life; the registry keys its tables by it.
    virtual std::string_view id() const = 0;
    virtual ConnectorDescriptor descriptor() const = 0;
    // The tools in the connector's order, as one list that nobody changes: the one way to read a connector's tools.
    // A connector that keeps its list hands out the list it holds, without a copy; one that builds it (the local
    // connectors name the allowed folders in the descriptions) builds it for each caller.
    virtual std::shared_ptr<const std::vector<ToolDefinition>> shared_tools() const = 0;
    // The fingerprint (tool_definition_fingerprint, tool_registry.h) of the listed tool of that name, under which
    // an approval of the tool holds; none when no tool has that name or its texts are not UTF-8. A connector whose
    // tools can change under the user (a tool server) answers one, as may one that keeps a fixed list with the
    // fingerprints made once beside it; the default answers none, and approvals of such a connector's tools hold
    // whatever their definition.
    virtual std::optional<std::string> tool_fingerprint(std::string_view) const { return std::nullopt; }
    // The same fingerprint for a caller that only reads it (the call's road, once per call): a connector that keeps
    // its fingerprints hands out the one it holds, without a copy; the default wraps tool_fingerprint's answer.
    virtual std::shared_ptr<const std::string> shared_tool_fingerprint(std::string_view tool_name) const
    {
        auto fingerprint = tool_fingerprint(tool_name);
        if (!fingerprint)
            return nullptr;
        return std::make_shared<const std::string>(std::move(*fingerprint));
    }
    // Whether a call of `tool_name` can reach a tool of this connector (names are exact). The road refuses any
    // other name as an unknown tool before it looks up a policy or asks the user: approving a call that can only
    // fail would hold it for nothing. The shared answer: the name is listed. A connector that runs tools beyond
    // its list (a tool server, whose list may lag behind the server) answers for itself.
    virtual bool offers_tool(std::string_view tool_name) const;
    // None when the connector can take calls now, else a short reason for the user.
    virtual std::optional<std::string> status() const { return std::nullopt; }
    // Whether the tools come from a vetted source.
    virtual bool is_vetted() const { return true; }
    virtual ToolExposure tool_exposure(std::string_view tool_name) const = 0;
    // How this call is treated on its way (ToolHandling): asked by the road once per call, with the call's input,
    // before the connector runs, and by the call log when it keeps debug records. The answer depends on the tool
    // name and the input only, so every asker of one call gets the same.
    virtual ToolHandling tool_handling(std::string_view tool_name, const core::Json& input) const = 0;
    // Whether this particular call only reads, although the tool as a whole is not read-only.
    virtual bool is_read_only_call(std::string_view, const core::Json&) const { return false; }
    virtual std::optional<CallDestination> call_destination(std::string_view, const core::Json&) const
    {
        return std::nullopt;
    }

    // Starts a call of `tool_name` with `input`. The returned call holds this connector until it completes.
    StartedCall call_tool(std::string tool_name, core::Json input) const;
    // call_tool for a caller that itself holds this connector until the call completes (the dispatch holds its
    // registry handle for the whole call): the same call, without a task of its own that holds it.
    StartedCall call_tool_while_held(std::string tool_name, core::Json input) const
    {
        return start_call(std::move(tool_name), std::move(input));
    }

    // Passes when the connector's tool list has a tool of that name whose read_only is present and true; else
    // ToolError "access denied" with kReadOnlyRefusal.
    virtual ToolResult<void> check_read_only(std::string_view tool_name) const;
    // call_tool after check_read_only, which runs when the call is first awaited; a refused call never reaches
    // call_tool. Holds this connector until it completes.
    StartedCall call_tool_read_only(std::string tool_name, core::Json input) const;

    // The optional facets, borrowed from the connector: valid while the caller holds the connector.
    virtual ConnectorSetup* setup() const { return nullptr; }
    virtual ConnectorSession* session() const { return nullptr; }

protected:
    // The connector's own call; runs when first awaited. call_tool keeps the connector alive around it.
    virtual StartedCall start_call(std::string tool_name, core::Json input) const = 0;
    // The read-only call; the shared answer checks and then starts the ordinary call.
    virtual StartedCall start_read_only_call(std::string tool_name, core::Json input) const;
};

inline constexpr std::string_view kReadOnlyRefusal = "Tool is not permitted by this scheduled task's read-only access";

} // namespace zelvo::tools
