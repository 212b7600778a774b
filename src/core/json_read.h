#pragma once
// Typed readers for the JSON records that commands and files take. Each reader checks one value and returns it
// typed, or an error of kind Json whose text is the reader's own short message without context, e.g.
// "expected a string, got number" or "missing member `search_shortcut`". Callers put their context in front
// ("command save_app_settings: invalid argument settings: ...").
//
// Pure functions: safe from any thread, never throw, allocate only for what they return and for error texts.

#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelvo::core {

// The JSON type of a value as the messages name it: "null", "boolean", "number", "string", "array", "object".
std::string_view json_type_name(const Json& value);

// "expected {expected}, got {type of got}".
Error json_type_error(std::string_view expected, const Json& got);

// The variants of an enumeration as a message lists them: "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string variant_list_text(std::span<const std::string_view> variants);
// "unknown variant `{got}`, expected {variant list}".
Error unknown_variant_error(std::string_view got, std::span<const std::string_view> variants);

Result<std::string> read_string(const Json& value);
Result<bool> read_bool(const Json& value);
// A whole number from 0 to 4294967295 written as an integer. Refused: negative and larger numbers, fractions
// and numbers written with a fraction or exponent (1.0), strings that hold digits.
Result<std::uint32_t> read_u32(const Json& value);
// An array of strings; the first element that is no string is named by its index.
Result<std::vector<std::string>> read_string_list(const Json& value);
// Checks that the value is an object; the message names what was found instead.
Result<void> expect_object(const Json& value);

// The member `name` of an object, or nullptr when the object has none (or `object` is no object).
const Json* find_member(const Json& object, std::string_view name);
// The member `name` when it is a string, else nullptr (also when `object` is no object).
const std::string* find_string_member(const Json& object, std::string_view name);

// The value type T of a reader Result<T>(const Json&).
template <typename Read> using ReadValue = typename std::invoke_result_t<Read, const Json&>::value_type;

// An array whose elements `read` turns into T; a failing element's message gets "element {index}: " in front.
template <typename Read> auto read_list(const Json& value, Read read) -> Result<std::vector<ReadValue<Read>>>
{
    using T = ReadValue<Read>;
    if (!value.is_array())
        return fail(json_type_error("an array", value));
    std::vector<T> out;
    out.reserve(value.size());
    std::size_t index = 0;
    for (const auto& element : value) {
        auto item = read(element);
        if (!item)
            return fail(std::move(item).error().with_context("element " + std::to_string(index)));
        out.push_back(std::move(*item));
        ++index;
    }
    return out;
}

// An optional member of an object: std::nullopt when the key is missing; otherwise read with `read`, a failure
// getting "member `{name}`: " in front. A member present as null is read like any value (most readers refuse it).
template <typename Read>
auto read_optional_member(const Json& object, std::string_view name, Read read)
    -> Result<std::optional<ReadValue<Read>>>
{
    const Json* member = find_member(object, name);
    if (!member)
        return std::nullopt;
    auto item = read(*member);
    if (!item)
        return fail(std::move(item).error().with_context("member `" + std::string(name) + "`"));
    return std::move(*item);
}

// A required member of an object: "missing member `{name}`" when the key is missing, else as above.
template <typename Read>
auto read_required_member(const Json& object, std::string_view name, Read read) -> Result<ReadValue<Read>>
{
    auto item = TRY(read_optional_member(object, name, std::move(read)));
    if (!item)
        return fail(Error(ErrorKind::Json, "missing member `" + std::string(name) + "`"));
    return std::move(*item);
}

} // namespace zelvo::core
