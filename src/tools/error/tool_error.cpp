/*
 * Builds the error values of tool calls, connector authentication and connector actions, with a
 * short code and a user-facing message for each, and bounds error text before it leaves a call. A
 * ToolError's message is a fixed head per kind plus, for the kinds that carry text, that text.
 * ConnectorActionError holds a named case, an authentication error or a tool error, and delegates
 * code and message to whichever it holds. Bounding first strips tag characters and variation
 * selectors, then cuts the text with the marker so that prefix, text and marker together fit
 * kErrorTextBudget.
 */
#include "tools/error/tool_error.h"

#include "core/debug_quote.h"
#include "core/text.h"

namespace zelvo::tools {

// bound_error_text subtracts the marker's length from the budget several times; this fixes that
// length at compile time.
static_assert(kTruncationMarker.size() == 96);

namespace {

// The Unicode tag characters, which are invisible in rendered text.
bool is_tag(char32_t c)
{
    return c >= 0xE0000 && c <= 0xE007F;
}

// U+FE00–U+FE0F and U+E0100–U+E01EF.
bool is_variation_selector(char32_t c)
{
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

} // namespace

ToolError ToolError::unknown_connector(std::string connector_id)
{
    return { ToolErrorKind::UnknownConnector, std::move(connector_id) };
}
ToolError ToolError::unknown_tool(std::string tool_name)
{
    return { ToolErrorKind::UnknownTool, std::move(tool_name) };
}
ToolError ToolError::access_denied(std::string text)
{
    return { ToolErrorKind::AccessDenied, std::move(text) };
}
ToolError ToolError::invalid_input(std::string text)
{
    return { ToolErrorKind::InvalidInput, std::move(text) };
}
ToolError ToolError::not_authenticated()
{
    return { ToolErrorKind::NotAuthenticated, {} };
}
ToolError ToolError::connector_disabled()
{
    return { ToolErrorKind::ConnectorDisabled, {} };
}
ToolError ToolError::not_ready(std::string status)
{
    return { ToolErrorKind::NotReady, std::move(status) };
}
ToolError ToolError::retired()
{
    return { ToolErrorKind::Retired, {} };
}
ToolError ToolError::tool_disabled()
{
    return { ToolErrorKind::ToolDisabled, {} };
}
ToolError ToolError::not_approved()
{
    return { ToolErrorKind::NotApproved, {} };
}
ToolError ToolError::unreachable(std::string text)
{
    return { ToolErrorKind::Unreachable, std::move(text) };
}
ToolError ToolError::execution_failed(std::string text)
{
    return { ToolErrorKind::ExecutionFailed, std::move(text) };
}

// True exactly for the kinds whose factories above take a text argument; the kinds built with
// empty text return false.
bool ToolError::kind_has_text(ToolErrorKind kind)
{
    switch (kind) {
    case ToolErrorKind::UnknownConnector:
    case ToolErrorKind::UnknownTool:
    case ToolErrorKind::AccessDenied:
    case ToolErrorKind::InvalidInput:
    case ToolErrorKind::NotReady:
    case ToolErrorKind::Unreachable:
    case ToolErrorKind::ExecutionFailed:
        return true;
    case ToolErrorKind::NotAuthenticated:
    case ToolErrorKind::ConnectorDisabled:
    case ToolErrorKind::Retired:
    case ToolErrorKind::ToolDisabled:
    case ToolErrorKind::NotApproved:
        return false;
    }
    // Reached only for a value outside the enumeration; treated as a kind without text.
    return false;
}

// A fixed phrase per kind that never includes the error's text, so it can be recorded or compared
// apart from the message.
std::string_view ToolError::code() const
{
    switch (m_kind) {
    case ToolErrorKind::UnknownConnector:
        return "unknown connector";
    case ToolErrorKind::UnknownTool:
        return "unknown tool";
    case ToolErrorKind::AccessDenied:
        return "access denied";
    case ToolErrorKind::InvalidInput:
        return "invalid input";
    case ToolErrorKind::NotAuthenticated:
        return "not authenticated";
    case ToolErrorKind::ConnectorDisabled:
        return "connector disabled";
    case ToolErrorKind::NotReady:
        return "not ready";
    case ToolErrorKind::Retired:
        return "retired";
    case ToolErrorKind::ToolDisabled:
        return "tool disabled";
    case ToolErrorKind::NotApproved:
        return "not approved";
    case ToolErrorKind::Unreachable:
        return "unreachable";
    case ToolErrorKind::ExecutionFailed:
        return "execution failed";
    }
    // Out-of-range kinds fall back to the ExecutionFailed code, matching message_head.
    return "execution failed";
}

// The message without its detail: the prefix for kinds with text, the whole message for the others.
static std::string_view message_head(ToolErrorKind kind)
{
    switch (kind) {
    case ToolErrorKind::UnknownConnector:
        return "unknown connector: ";
    case ToolErrorKind::UnknownTool:
        return "unknown tool: ";
    case ToolErrorKind::AccessDenied:
        return "access denied: ";
    case ToolErrorKind::InvalidInput:
        return "invalid input: ";
    case ToolErrorKind::NotAuthenticated:
        return "connector not authenticated";
    case ToolErrorKind::ConnectorDisabled:
        return "connector disabled";
    case ToolErrorKind::NotReady:
        return "connector is not ready: ";
    case ToolErrorKind::Retired:
        return "connector is no longer registered";
    case ToolErrorKind::ToolDisabled:
        return "tool disabled";
    case ToolErrorKind::NotApproved:
        return "tool call not approved";
    case ToolErrorKind::Unreachable:
        return "could not reach ";
    case ToolErrorKind::ExecutionFailed:
        return "execution failed: ";
    }
    return "execution failed: ";
}

// The text is appended only for kinds with text: unknown_tool("x") gives "unknown tool: x", while
// retired() gives its head alone.
std::string ToolError::message() const
{
    std::string text(message_head(m_kind));
    if (has_text())
        text.append(m_text);
    return text;
}

// Zero for kinds without text, whose head is the whole message; for UnknownTool it is 14, the
// length of "unknown tool: ".
std::size_t ToolError::message_prefix_length() const
{
    return has_text() ? message_head(m_kind).size() : 0;
}

// Callable only on an rvalue, so the error is consumed; the head's length is passed so that head
// plus bounded text fits the budget, and kinds without text are returned unchanged.
ToolError ToolError::bounded() &&
{
    if (has_text()) {
        const auto prefix = message_prefix_length();
        m_text = bound_error_text(std::move(m_text), prefix);
    }
    return std::move(*this);
}

ConnectorAuthError ConnectorAuthError::requires_setup()
{
    return { ConnectorAuthErrorKind::RequiresSetup, {} };
}
ConnectorAuthError ConnectorAuthError::token_refresh_failed(std::string text)
{
    return { ConnectorAuthErrorKind::TokenRefreshFailed, std::move(text) };
}
ConnectorAuthError ConnectorAuthError::cancelled()
{
    return { ConnectorAuthErrorKind::Cancelled, {} };
}
ConnectorAuthError ConnectorAuthError::authentication_failed(std::string text)
{
    return { ConnectorAuthErrorKind::AuthenticationFailed, std::move(text) };
}

std::string_view ConnectorAuthError::code() const
{
    switch (m_kind) {
    case ConnectorAuthErrorKind::RequiresSetup:
        return "requires setup";
    case ConnectorAuthErrorKind::TokenRefreshFailed:
        return "token refresh failed";
    case ConnectorAuthErrorKind::Cancelled:
        return "cancelled";
    case ConnectorAuthErrorKind::AuthenticationFailed:
        return "authentication failed";
    }
    return "authentication failed";
}

// Only TokenRefreshFailed and AuthenticationFailed show their text; the other two kinds have fixed
// messages.
std::string ConnectorAuthError::message() const
{
    switch (m_kind) {
    case ConnectorAuthErrorKind::RequiresSetup:
        return "credentials not configured";
    case ConnectorAuthErrorKind::TokenRefreshFailed:
        return "token expired and refresh failed: " + m_text;
    case ConnectorAuthErrorKind::Cancelled:
        return "authentication cancelled";
    case ConnectorAuthErrorKind::AuthenticationFailed:
        return "authentication failed: " + m_text;
    }
    return "authentication failed: " + m_text;
}

ConnectorActionError ConnectorActionError::unknown_connector(std::string connector_id)
{
    return ConnectorActionError(Named { Kind::UnknownConnector, std::move(connector_id) });
}
ConnectorActionError ConnectorActionError::nothing_to_connect(std::string connector_id)
{
    return ConnectorActionError(Named { Kind::NothingToConnect, std::move(connector_id) });
}
ConnectorActionError ConnectorActionError::nothing_to_forget(std::string connector_id)
{
    return ConnectorActionError(Named { Kind::NothingToForget, std::move(connector_id) });
}
ConnectorActionError ConnectorActionError::auth(ConnectorAuthError error)
{
    return ConnectorActionError(std::move(error));
}
ConnectorActionError ConnectorActionError::tool(ToolError error)
{
    return ConnectorActionError(std::move(error));
}
ConnectorActionError ConnectorActionError::failed(std::string text)
{
    return ConnectorActionError(Named { Kind::Failed, std::move(text) });
}

// A wrapped authentication or tool error reports Auth or Tool; only a named case reads its own
// kind.
ConnectorActionError::Kind ConnectorActionError::kind() const
{
    if (auth_error())
        return Kind::Auth;
    if (tool_error())
        return Kind::Tool;
    return std::get<Named>(m_detail).kind;
}

// Named cases without a phrase of their own, Failed among them, fall through to the generic
// "failed".
std::string_view ConnectorActionError::code() const
{
    if (const auto* auth = auth_error())
        return auth->code();
    if (const auto* tool = tool_error())
        return tool->code();
    switch (std::get<Named>(m_detail).kind) {
    case Kind::UnknownConnector:
        return "unknown connector";
    case Kind::NothingToConnect:
        return "nothing to connect";
    case Kind::NothingToForget:
        return "nothing to forget";
    case Kind::Auth:
    case Kind::Tool:
    case Kind::Failed:
        break;
    }
    return "failed";
}

// For NothingToConnect and NothingToForget the text, a connector id, leads the sentence; a Failed
// error's message is its text as given.
std::string ConnectorActionError::message() const
{
    if (const auto* auth = auth_error())
        return auth->message();
    if (const auto* tool = tool_error())
        return tool->message();
    const auto& named = std::get<Named>(m_detail);
    switch (named.kind) {
    case Kind::UnknownConnector:
        return "unknown connector: " + named.text;
    case Kind::NothingToConnect:
        return named.text + " has no credentials to obtain and no session to open";
    case Kind::NothingToForget:
        return named.text + " has no credentials to forget";
    case Kind::Auth:
    case Kind::Tool:
    case Kind::Failed:
        break;
    }
    return named.text;
}

// Works one decoded code point at a time; a sequence that does not decode as valid UTF-8 is copied
// through byte for byte and is never dropped.
std::string strip_tags_and_selectors(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool previous_is_selector = false;
    bool first = true;
    while (!text.empty()) {
        auto decoded = *core::decode_first_char(text);
        const char32_t c = decoded.code_point;
        bool drop = false;
        // U+FE00 to U+FE0D and the supplementary selectors are always dropped; U+FE0E and U+FE0F
        // survive only directly after a character that is not itself a selector.
        if (decoded.valid) {
            if (is_tag(c) || (c >= 0xFE00 && c <= 0xFE0D) || (c >= 0xE0100 && c <= 0xE01EF))
                drop = true;
            else if ((c == 0xFE0E || c == 0xFE0F) && (first || previous_is_selector))
                drop = true;
        }
        if (!drop)
            out.append(text.substr(0, decoded.length));
        // Set even for a dropped selector, so in "a" followed by two U+FE0F the first is kept and
        // the second dropped, and a U+FE0F at the very start is dropped too.
        previous_is_selector = decoded.valid && is_variation_selector(c);
        first = false;
        text.remove_prefix(decoded.length);
    }
    return out;
}

std::string bound_error_text(std::string text, std::size_t prefix_length)
{
    std::string cleaned = strip_tags_and_selectors(text);
    text = std::string(); // the input is released before the result is built
    // Clamping keeps the subtractions below from wrapping around when the prefix is longer than
    // the budget minus the marker.
    if (prefix_length > kErrorTextBudget - kTruncationMarker.size())
        prefix_length = kErrorTextBudget - kTruncationMarker.size();
    // Text that fits beside the prefix is returned cleaned but uncut.
    if (cleaned.size() <= kErrorTextBudget - prefix_length)
        return cleaned;

    // The room left after marker and prefix is split three quarters head and one quarter tail: a
    // budget of 100 gives a head of 75 and a tail of 25.
    const std::size_t budget = kErrorTextBudget - kTruncationMarker.size() - prefix_length;
    std::size_t tail = budget / 4;
    std::size_t head = budget - tail;
    // A continuation byte at the cut means a character began earlier, so the head is shortened
    // back to a character boundary.
    while (head > 0 && core::is_utf8_continuation(cleaned[head]))
        --head;
    std::size_t start = cleaned.size() - tail;
    // The tail's start moves forward past continuation bytes to the next character start, and the
    // tail shrinks by as much, so the tail never starts mid-character.
    while (tail > 0 && start < cleaned.size() && core::is_utf8_continuation(cleaned[start])) {
        ++start;
        --tail;
    }
    // With no tail left, nothing after the marker is appended.
    if (tail == 0)
        start = cleaned.size();

    // Head, marker and tail together never exceed kErrorTextBudget minus the prefix length.
    std::string bounded;
    bounded.reserve(head + kTruncationMarker.size() + (cleaned.size() - start));
    bounded.append(cleaned, 0, head).append(kTruncationMarker).append(cleaned, start, std::string::npos);
    return bounded;
}

} // namespace zelvo::tools
