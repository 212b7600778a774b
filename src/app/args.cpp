/*
 * Turns a command's JSON arguments into an Args. extract_args walks the row's ArgSpecs in order
 * and decides, per kind, whether a missing or null member is absent or an error. It reads each
 * present value by copying (read_value) or by moving (take_value) and stops at the first failure
 * with one of the standard error texts. Args keeps the row's specs beside the values at the same
 * indices. Each accessor finds its key by a linear search and checks the requested kind against
 * the row before unpacking the variant.
 */
#include "app/args.h"

#include <stdexcept>
#include <type_traits>

namespace zelvo::app {

namespace {

// Decides whether a missing or null member is stored as absent (monostate) rather than failing;
// Number has no optional kind.
bool is_optional(ArgKind kind)
{
    switch (kind) {
    case ArgKind::OptText:
    case ArgKind::OptYesNo:
    case ArgKind::OptJson:
    case ArgKind::OptTextList:
    case ArgKind::OptNamed:
        return true;
    case ArgKind::Text:
    case ArgKind::YesNo:
    case ArgKind::Number:
    case ArgKind::Json:
    case ArgKind::TextList:
    case ArgKind::Named:
        return false;
    }
    // Reached only for a value outside the enumerators, which is then treated as required.
    return false;
}

// Reads a present value of the argument's declared kind (null included, where the kind decides what it means).
Result<ArgValue> read_value(const ArgSpec& spec, const core::Json& value)
{
    // Wraps a reader's Result<T> into Result<ArgValue>; a failing reader's error passes through
    // and becomes the invalid-argument message.
    auto lift = [](auto typed) -> Result<ArgValue> { return ArgValue(TRY(typed)); };
    switch (spec.kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
        return lift(core::read_string(value));
    case ArgKind::YesNo:
    case ArgKind::OptYesNo:
        return lift(core::read_bool(value));
    case ArgKind::Number:
        return lift(core::read_u32(value));
    case ArgKind::Json:
    case ArgKind::OptJson:
        // Any JSON is kept as it is, including null for a required Json argument.
        return ArgValue(value);
    case ArgKind::TextList:
    case ArgKind::OptTextList:
        return lift(core::read_string_list(value));
    case ArgKind::Named:
    case ArgKind::OptNamed:
        // The Named kinds use the row's reader, which the named row builders always set.
        return spec.read(value);
    }
    return fail(Error(ErrorKind::Internal, "unknown argument kind"));
}

} // namespace

Args::Args(std::span<const ArgSpec> specs, std::vector<ArgValue> values)
    : m_specs(specs)
    , m_values(std::move(values))
{
}

const ArgValue& Args::value(std::string_view key, ArgKind kind) const
{
    // Bounded by both sizes, so a default-constructed Args throws the not-an-argument error for
    // every key.
    for (std::size_t i = 0; i < m_specs.size() && i < m_values.size(); ++i) {
        if (m_specs[i].key != key)
            continue;
        // A kind mismatch is a fault of the body, not of the page, so it throws instead of
        // returning an error.
        if (m_specs[i].kind != kind)
            throw std::logic_error("argument " + std::string(key) + " is read as another kind than its row declares");
        return m_values[i];
    }
    throw std::logic_error("argument " + std::string(key) + " is not an argument of this command");
}

const std::string& Args::text(std::string_view key) const
{
    return std::get<std::string>(value(key, ArgKind::Text));
}
const std::string* Args::optional_text(std::string_view key) const
{
    // An absent optional argument holds monostate, so get_if yields nullptr.
    return std::get_if<std::string>(&value(key, ArgKind::OptText));
}
bool Args::yes_no(std::string_view key) const
{
    return std::get<bool>(value(key, ArgKind::YesNo));
}
std::uint32_t Args::number(std::string_view key) const
{
    return std::get<std::uint32_t>(value(key, ArgKind::Number));
}
const core::Json& Args::json(std::string_view key) const
{
    return std::get<core::Json>(value(key, ArgKind::Json));
}
const core::Json* Args::optional_json(std::string_view key) const
{
    return std::get_if<core::Json>(&value(key, ArgKind::OptJson));
}

std::optional<bool> Args::optional_yes_no(std::string_view key) const
{
    if (const bool* flag = std::get_if<bool>(&value(key, ArgKind::OptYesNo)))
        return *flag;
    return std::nullopt;
}

const std::vector<std::string>& Args::text_list(std::string_view key) const
{
    return std::get<std::vector<std::string>>(value(key, ArgKind::TextList));
}

const std::vector<std::string>* Args::optional_text_list(std::string_view key) const
{
    return std::get_if<std::vector<std::string>>(&value(key, ArgKind::OptTextList));
}

std::string Args::take_text(std::string_view key)
{
    // The look-up is const, but this method is not, so the stored text is moved out, leaving an
    // empty string for any later read.
    return std::move(std::get<std::string>(const_cast<ArgValue&>(value(key, ArgKind::Text))));
}

core::Json Args::take_json(std::string_view key)
{
    return std::move(std::get<core::Json>(const_cast<ArgValue&>(value(key, ArgKind::Json))));
}

std::optional<std::string> Args::take_optional_text(std::string_view key)
{
    if (auto* text = std::get_if<std::string>(&const_cast<ArgValue&>(value(key, ArgKind::OptText))))
        return std::move(*text);
    return std::nullopt;
}

namespace {

// As read_value, but a text or a JSON value is moved out of `value` (which the caller gives up).
Result<ArgValue> take_value(const ArgSpec& spec, core::Json& value)
{
    switch (spec.kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
        // A non-string member falls through to read_value, which supplies the reader's error text.
        if (value.is_string())
            return ArgValue(std::move(value.get_ref<std::string&>()));
        break;
    case ArgKind::Json:
    case ArgKind::OptJson:
        return ArgValue(std::move(value));
    default:
        break;
    }
    // Kinds that need a conversion cannot move their source, so they share the copying reader.
    return read_value(spec, value);
}

// The one extraction of both overloads: `Source` is `const core::Json` to copy the values, `core::Json` to take them.
template <class Source>
Result<Args> extract_from(std::string_view command, std::span<const ArgSpec> specs, Source& args)
{
    std::vector<ArgValue> values;
    // A row without arguments returns before reserving, so it allocates nothing whatever args
    // holds.
    if (specs.empty())
        return Args(specs, std::move(values));
    values.reserve(specs.size());
    // Checked once: when args is no object, every look-up below is skipped and found stays null.
    const bool object = args.is_object();
    for (const auto& spec : specs) {
        // The member itself, writable when `args` is (the look-up only reads).
        Source* found = object ? const_cast<Source*>(core::find_member(args, spec.key)) : nullptr;
        // Example: specs {optional_text("a"), text("b")} with args [1] leave a absent, then b
        // fails with arguments_not_object_error.
        if (is_optional(spec.kind)) {
            // A null optional member counts as absent, the same as a missing one.
            if (!found || found->is_null()) {
                values.emplace_back(std::monostate {});
                continue;
            }
        } else if (!object) {
            return fail(arguments_not_object_error(command));
        } else if (!found) {
            return fail(missing_argument_error(command, spec.key));
        }
        // A const Source copies and a mutable one moves; the choice is made at compile time.
        Result<ArgValue> value = [&] {
            if constexpr (std::is_const_v<Source>)
                return read_value(spec, *found);
            else
                return take_value(spec, *found);
        }();
        if (!value)
            return fail(invalid_argument_error(command, spec.key, value.error().text()));
        values.push_back(std::move(*value));
    }
    return Args(specs, std::move(values));
}

} // namespace

Result<Args> extract_args(std::string_view command, std::span<const ArgSpec> specs, const core::Json& args)
{
    // Source is deduced as const core::Json, so every value is copied.
    return extract_from(command, specs, args);
}

Result<Args> extract_args(std::string_view command, std::span<const ArgSpec> specs, core::Json&& args)
{
    // The named rvalue reference binds as a mutable lvalue, selecting the moving path.
    return extract_from(command, specs, args);
}

std::string missing_argument_error(std::string_view command, std::string_view key)
{
    std::string text;
    text.append("command ").append(command).append(": missing required argument ").append(key);
    return text;
}

std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view message)
{
    std::string text;
    text.append("command ").append(command).append(": invalid argument ").append(key).append(": ").append(message);
    return text;
}

std::string arguments_not_object_error(std::string_view command)
{
    std::string text;
    text.append("command ").append(command).append(": the arguments must be a JSON object");
    return text;
}

std::string unavailable_state_error(std::string_view command, std::string_view state)
{
    std::string text;
    text.append("command ").append(command).append(": state ").append(state).append(" is not available");
    return text;
}

} // namespace zelvo::app
