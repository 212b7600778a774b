#pragma once
// The errors of tool calls and connector operations, and the two text operations every error detail passes before
// it leaves the system.
//
// Each error has a code (a few static words: log lines and callers that need a stable identifier use it) and a
// message (what the web application and the log see). Codes and messages come from one switch each; the detail
// texts are the errors' own. Errors are plain values; all functions here are pure and safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

namespace zelvo::tools {

enum class ToolErrorKind : std::uint8_t {
    UnknownConnector, // "unknown connector: {}"      detail: the connector id
    UnknownTool, // "unknown tool: {}"                detail: the tool name
    AccessDenied, // "access denied: {}"
    InvalidInput, // "invalid input: {}"
    NotAuthenticated, // "connector not authenticated"
    ConnectorDisabled, // "connector disabled"
    NotReady, // "connector is not ready: {}"         detail: the connector's readiness text
    Retired, // "connector is no longer registered"
    ToolDisabled, // "tool disabled"
    NotApproved, // "tool call not approved"
    Unreachable, // "could not reach {}"
    ExecutionFailed, // "execution failed: {}"
};

// The error of a tool call or lookup. Kinds with a detail text carry one (possibly empty); the others carry none.
class ToolError {
public:
    static ToolError unknown_connector(std::string connector_id);
    static ToolError unknown_tool(std::string tool_name);
    static ToolError access_denied(std::string text);
    static ToolError invalid_input(std::string text);
    static ToolError not_authenticated();
    static ToolError connector_disabled();
    static ToolError not_ready(std::string status);
    static ToolError retired();
    static ToolError tool_disabled();
    static ToolError not_approved();
    static ToolError unreachable(std::string text);
    static ToolError execution_failed(std::string text);

    ToolErrorKind kind() const { return m_kind; }
    // Whether the kind carries a detail text.
    bool has_text() const { return kind_has_text(m_kind); }
    // The detail text; empty for kinds without one.
    const std::string& text() const { return m_text; }

    // The static code, e.g. "not approved".
    std::string_view code() const;
    // The message, e.g. "tool call not approved", "execution failed: disk full".
    std::string message() const;
    // The byte length of the message before the detail ("execution failed: " is 18); 0 for kinds without text.
    std::size_t message_prefix_length() const;

    // This error with its detail text cleaned and bounded by bound_error_text (kinds without text unchanged).
    ToolError bounded() &&;

    bool operator==(const ToolError&) const = default;

    static bool kind_has_text(ToolErrorKind kind);

private:
    ToolError(ToolErrorKind kind, std::string text)
        : m_kind(kind)
        , m_text(std::move(text))
    {
    }

    ToolErrorKind m_kind;
    std::string m_text;
};

enum class ConnectorAuthErrorKind : std::uint8_t {
    RequiresSetup, // "credentials not configured"
    TokenRefreshFailed, // "token expired and refresh failed: {}"
    Cancelled, // "authentication cancelled"
    AuthenticationFailed, // "authentication failed: {}"
};

// Why a connector could not obtain or check its credentials.
class ConnectorAuthError {
public:
    static ConnectorAuthError requires_setup();
    static ConnectorAuthError token_refresh_failed(std::string text);
    static ConnectorAuthError cancelled();
    static ConnectorAuthError authentication_failed(std::string text);

    ConnectorAuthErrorKind kind() const { return m_kind; }
    const std::string& text() const { return m_text; }
    std::string_view code() const;
    std::string message() const;

    bool operator==(const ConnectorAuthError&) const = default;

private:
    ConnectorAuthError(ConnectorAuthErrorKind kind, std::string text)
        : m_kind(kind)
        , m_text(std::move(text))
    {
    }

    ConnectorAuthErrorKind m_kind;
    std::string m_text;
};

// The error of a connector operation started from the settings page (connect, forget, a registry operation).
// Kinds 3 and 4 wrap another error and take its code and message; "failed" is its text alone.
class ConnectorActionError {
public:
    enum class Kind : std::uint8_t { UnknownConnector, NothingToConnect, NothingToForget, Auth, Tool, Failed };

    static ConnectorActionError unknown_connector(std::string connector_id);
    static ConnectorActionError nothing_to_connect(std::string connector_id);
    static ConnectorActionError nothing_to_forget(std::string connector_id);
    static ConnectorActionError auth(ConnectorAuthError error);
    static ConnectorActionError tool(ToolError error);
    static ConnectorActionError failed(std::string text);

    Kind kind() const;
    std::string_view code() const;
    std::string message() const;

    // The wrapped errors, for kinds Auth and Tool; nullptr otherwise.
    const ConnectorAuthError* auth_error() const { return std::get_if<ConnectorAuthError>(&m_detail); }
    const ToolError* tool_error() const { return std::get_if<ToolError>(&m_detail); }

    bool operator==(const ConnectorActionError&) const = default;

private:
    struct Named {
        Kind kind;
        std::string text; // a connector id, or the text of "failed"
        bool operator==(const Named&) const = default;
    };
    explicit ConnectorActionError(std::variant<Named, ConnectorAuthError, ToolError> detail)
        : m_detail(std::move(detail))
    {
    }

    std::variant<Named, ConnectorAuthError, ToolError> m_detail;
};

// The outcome of a tool call or lookup.
template <class T> using ToolResult = tl::expected<T, ToolError>;

// `text` without tag characters (U+E0000–U+E007F) and variation selectors (U+FE00–U+FE0D, U+E0100–U+E01EF), and
// without U+FE0E/U+FE0F where they open the text or follow a variation selector (U+FE00–U+FE0F, U+E0100–U+E01EF;
// the previous character counts whether it was dropped or kept). Every other character, other invisible ones
// included, is kept. A byte that is not UTF-8 is kept as it is.
std::string strip_tags_and_selectors(std::string_view text);

// The error detail `text` cleaned by strip_tags_and_selectors and bounded so that the message prefix of
// `prefix_length` bytes plus the result never exceed 32,000 bytes: a longer text keeps about three quarters of the
// budget from its head and the last quarter from its tail, both cut at character boundaries, joined by the
// 96-byte marker kTruncationMarker.
std::string bound_error_text(std::string text, std::size_t prefix_length);

inline constexpr std::size_t kErrorTextBudget = 32'000;
inline constexpr std::string_view kTruncationMarker
    = "\n[Tool error truncated; middle omitted. Do not repeat a write operation to recover its output.]\n";

} // namespace zelvo::tools
