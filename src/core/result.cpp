/*
 * Builds Error values and their texts from error kinds and system error codes. from_errno and
 * from_error_code give Io errors with the system's description; text() prefers the cause over the
 * kind's fixed text, and with_context prefixes it while keeping the kind.
 */
#include "core/result.h"

#include <cstring>

namespace zelvo {

std::string_view kind_text(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::Message:
        return "error";
    case ErrorKind::Io:
        return "input/output error";
    case ErrorKind::Json:
        return "invalid JSON";
    case ErrorKind::Http:
        return "HTTP request failed";
    case ErrorKind::Timeout:
        return "timed out";
    case ErrorKind::Cancelled:
        return "cancelled";
    case ErrorKind::Closed:
        return "the other side was dropped";
    case ErrorKind::Internal:
        return "internal error";
    }
    // Reached only for a value outside the enumerators, such as a cast integer.
    return "error";
}

Error Error::from_errno(int code)
{
    // strerror_r (GNU form) may return a static string instead of filling the buffer.
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Error(ErrorKind::Io, text ? text : "unknown error");
}

Error Error::from_error_code(const std::error_code& code)
{
    // Both categories carry errno values on this platform, so they share from_errno's text.
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return from_errno(code.value());
    return Error(ErrorKind::Io, code.message());
}

std::string Error::text() const
{
    if (!m_cause.empty())
        return m_cause;
    return std::string(kind_text(m_kind));
}

Error Error::with_context(std::string_view prefix) const&
{
    return Error(m_kind, std::string(prefix) + ": " + text());
}

Error Error::with_context(std::string_view prefix) &&
{
    // Reuses this error: "open" on Io "Permission denied" becomes Io "open: Permission denied".
    std::string joined;
    auto own = text();
    joined.reserve(prefix.size() + 2 + own.size());
    joined.append(prefix).append(": ").append(own);
    m_cause = std::move(joined);
    return std::move(*this);
}

} // namespace zelvo
