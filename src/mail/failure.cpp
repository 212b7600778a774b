/*
 * Turns a connection error into the sentence the user reads, choosing the refused wording by a
 * case-insensitive substring test.
 */
#include "mail/failure.h"

#include "core/text.h"

#include <fmt/format.h>

namespace zelvo::mail {

std::string describe_connection_failure(std::string_view label, std::string_view error)
{
    if (core::ascii_lower(error).find("connection refused") != std::string::npos)
        return fmt::format(
            "{} connection was refused. Make sure Korvan Mail Bridge is running and the displayed port is correct.",
            label);
    return fmt::format("{} connection failed: {}", label, error);
}

} // namespace zelvo::mail
