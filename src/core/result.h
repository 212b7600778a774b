#pragma once
// Errors are values: every fallible operation returns Result<T> = tl::expected<T, Error>.
// Error kinds carry fixed texts from one switch (kind_text); the cause travels in a separate field.
// The text that reaches a page or a log line is Error::text().

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace zelvo {

enum class ErrorKind {
    Message, // a sentence of the system's own, carried whole in the cause
    Io, // the operating system refused a file or socket operation
    Json, // JSON text did not parse or did not fit its record
    Http, // an HTTP exchange failed before a status arrived
    Timeout, // a deadline passed
    Cancelled, // the work was dropped before it finished
    Closed, // the other side of a channel or reply went away
    Internal, // a broken invariant that was caught instead of crashing
};

// The fixed text of each kind, used when an error carries no cause of its own.
std::string_view kind_text(ErrorKind kind);

class Error {
public:
    Error() = default;
    Error(ErrorKind kind, std::string cause)
        : m_kind(kind)
        , m_cause(std::move(cause))
    {
    }

    // A plain sentence of the system, e.g. "no account is signed in".
    static Error message(std::string text) { return Error(ErrorKind::Message, std::move(text)); }
    // The operating system's description of an error code, e.g. "No such file or directory".
    static Error from_errno(int code);
    static Error from_error_code(const std::error_code& code);

    ErrorKind kind() const { return m_kind; }
    const std::string& cause() const { return m_cause; }

    // The full text: the cause when there is one, else the kind's fixed text.
    std::string text() const;

    // "prefix: text", keeping the kind. Used where an operation adds its own sentence before a cause.
    Error with_context(std::string_view prefix) const&;
    Error with_context(std::string_view prefix) &&;

    bool operator==(const Error&) const = default;

private:
    ErrorKind m_kind { ErrorKind::Message };
    std::string m_cause;
};

template <typename T> using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e)
{
    return tl::unexpected<Error>(std::move(e));
}
inline tl::unexpected<Error> fail(std::string text)
{
    return tl::unexpected<Error>(Error::message(std::move(text)));
}
inline tl::unexpected<Error> fail(const char* text)
{
    return tl::unexpected<Error>(Error::message(text));
}

namespace detail {
// The value of a successful expected, moved out (nothing for expected<void, E>).
template <typename T, typename E> T take_value(tl::expected<T, E>&& result)
{
    return std::move(*result);
}
template <typename T, typename E> T take_value(tl::expected<T, E>& result)
{
    return std::move(*result);
}
template <typename T, typename E> T take_value(const tl::expected<T, E>& result)
{
    return *result;
}
template <typename E> void take_value(tl::expected<void, E>&&) { }
template <typename E> void take_value(tl::expected<void, E>&) { }
template <typename E> void take_value(const tl::expected<void, E>&) { }

// The error of a failed expected<T, E> as tl::unexpected<E>, moved out of a non-const operand.
template <typename R> auto unexpected_of(R&& result)
{
    return tl::unexpected<typename std::remove_cvref_t<R>::error_type>(std::forward<R>(result).error());
}
} // namespace detail

} // namespace zelvo

// TRY(expr): evaluates a tl::expected<T, E> (Result<T> or any other); on error returns its error unchanged, as
// tl::unexpected<E>, from the enclosing function, whose return type takes it (an expected with the same error type,
// or one E converts to); else yields the value (moved out of a non-const operand: TRY consumes what it is given).
// CO_TRY is the same for coroutines (co_return). Both rely on GNU statement expressions (g++, clang).
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto&& zv_try_result_ = (expr);                                                                                \
        if (!zv_try_result_)                                                                                           \
            return ::zelvo::detail::unexpected_of(std::move(zv_try_result_));                                          \
        ::zelvo::detail::take_value(zv_try_result_);                                                                   \
    })

#define CO_TRY(expr)                                                                                                   \
    ({                                                                                                                 \
        auto&& zv_try_result_ = (expr);                                                                                \
        if (!zv_try_result_)                                                                                           \
            co_return ::zelvo::detail::unexpected_of(std::move(zv_try_result_));                                       \
        ::zelvo::detail::take_value(zv_try_result_);                                                                   \
    })
