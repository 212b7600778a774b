/*
 * Reads typed members from a command's argument JSON, treating a non-object argument and a null
 * member as absent, and turns failures into errors prefixed with the command name. The reply
 * helpers then send either the value or the error text as the call's one reply.
 */
#include "shell/plugins/args.h"

#include <limits>

namespace zelvo::shell::plugin_args {

const core::Json* Args::find(std::string_view key) const
{
    if (!m_args.is_object())
        return nullptr;
    auto it = m_args.find(key);
    // A member set to null counts as missing, so {"name": null} fails string() with "missing" and
    // makes the optional readers return nullopt.
    if (it == m_args.end() || it->is_null())
        return nullptr;
    return &*it;
}

Error Args::invalid(std::string_view what) const
{
    return Error::message("invalid arguments for " + m_command + ": " + std::string(what));
}

Result<std::string> Args::string(std::string_view key) const
{
    auto* member = find(key);
    if (!member)
        return fail(invalid("missing \"" + std::string(key) + "\""));
    if (!member->is_string())
        return fail(invalid("\"" + std::string(key) + "\" must be a string"));
    return member->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const
{
    if (!find(key))
        return std::optional<std::string> {};
    // A present member goes through string(), so a non-string gives the same type error as the
    // required reader.
    return std::optional<std::string>(TRY(string(key)));
}

Result<std::optional<bool>> Args::optional_bool(std::string_view key) const
{
    auto* member = find(key);
    if (!member)
        return std::optional<bool> {};
    if (!member->is_boolean())
        return fail(invalid("\"" + std::string(key) + "\" must be true or false"));
    return std::optional<bool>(member->get<bool>());
}

Result<std::optional<int>> Args::optional_int(std::string_view key) const
{
    auto* member = find(key);
    if (!member)
        return std::optional<int> {};
    // Only integer JSON numbers within int range pass: 3 passes, while 3.0 and 2147483648 fail
    // with the whole-number error.
    if (member->is_number_integer()) {
        auto value = member->get<std::int64_t>();
        if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
            return std::optional<int>(static_cast<int>(value));
    }
    return fail(invalid("\"" + std::string(key) + "\" must be a whole number"));
}

core::Json Args::value(std::string_view key) const
{
    auto* member = find(key);
    return member ? *member : core::Json();
}

bool Args::has(std::string_view key) const
{
    return find(key) != nullptr;
}

void reply(Responder& responder, const Result<core::Json>& result)
{
    if (result)
        responder.reply_ok(*result);
    else
        responder.reply_error(result.error().text());
}

void reply(Responder& responder, const Result<void>& result)
{
    // A successful Result<void> replies with JSON null.
    if (result)
        responder.reply_ok(nullptr);
    else
        responder.reply_error(result.error().text());
}

} // namespace zelvo::shell::plugin_args
