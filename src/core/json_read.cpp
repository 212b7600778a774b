/*
 * Implements the typed JSON readers: each checks one value's type, and for numbers its range, then
 * returns a typed copy or a Json-kind error made by reader_error. json_type_error and
 * unknown_variant_error build their texts from json_type_name and variant_list_text, so every
 * message names types and variants the same way. read_string_list hands its work to the header's
 * read_list, which puts the failing element's index in front. find_member and find_string_member
 * return pointers into the caller's value, so those pointers must not outlive it.
 */
#include "core/json_read.h"

#include <limits>

namespace zelvo::core {

namespace {

Error reader_error(std::string text)
{
    return Error(ErrorKind::Json, std::move(text));
}

// Shared by the type-mismatch and out-of-range messages of read_u32, so both describe the accepted
// range in the same words.
constexpr std::string_view kU32Expected = "a whole number from 0 to 4294967295";

} // namespace

std::string_view json_type_name(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return "number";
    case Json::value_t::string:
        return "string";
    case Json::value_t::array:
        return "array";
    case Json::value_t::object:
        return "object";
    case Json::value_t::binary:
        return "binary data";
    case Json::value_t::discarded:
        return "nothing";
    }
    // Reached only if type() returns a value that none of the cases names.
    return "nothing";
}

Error json_type_error(std::string_view expected, const Json& got)
{
    std::string text;
    text.reserve(expected.size() + 20);
    text.append("expected ").append(expected).append(", got ").append(json_type_name(got));
    return reader_error(std::move(text));
}

std::string variant_list_text(std::span<const std::string_view> variants)
{
    std::string text;
    // Three or more variants {a, b, c} give "one of `a`, `b`, `c`", two give "`a` or `b`", one
    // gives "`a`", and none gives an empty text.
    if (variants.size() > 2)
        text.append("one of ");
    std::size_t index = 0;
    for (auto variant : variants) {
        if (index > 0)
            text.append(variants.size() == 2 ? " or " : ", ");
        text.append("`").append(variant).append("`");
        ++index;
    }
    return text;
}

Error unknown_variant_error(std::string_view got, std::span<const std::string_view> variants)
{
    return reader_error("unknown variant `" + std::string(got) + "`, expected " + variant_list_text(variants));
}

Result<std::string> read_string(const Json& value)
{
    if (!value.is_string())
        return fail(json_type_error("a string", value));
    // The Result is built from a const reference, so the string is copied out of the Json.
    return value.get_ref<const std::string&>();
}

Result<bool> read_bool(const Json& value)
{
    if (!value.is_boolean())
        return fail(json_type_error("a boolean", value));
    return value.get<bool>();
}

Result<std::uint32_t> read_u32(const Json& value)
{
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // 4294967296 is unsigned but above max, and -1 is a signed integer below zero; both skip the
    // returns and reach the final message, e.g. "got 4294967296".
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number <= max)
            return static_cast<std::uint32_t>(number);
    } else if (value.is_number_integer()) {
        // Parsed integers without a minus sign are unsigned; a signed one is kept only when built in code.
        auto number = value.get<std::int64_t>();
        if (number >= 0 && static_cast<std::uint64_t>(number) <= max)
            return static_cast<std::uint32_t>(number);
    } else if (!value.is_number()) {
        return fail(json_type_error(kU32Expected, value));
    }
    // Out of range, or written with a fraction or exponent: the message shows the number as written back.
    return fail(reader_error("expected " + std::string(kU32Expected) + ", got " + value.dump()));
}

Result<std::vector<std::string>> read_string_list(const Json& value)
{
    return read_list(value, read_string);
}

Result<void> expect_object(const Json& value)
{
    if (!value.is_object())
        return fail(json_type_error("an object", value));
    return {};
}

const Json* find_member(const Json& object, std::string_view name)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(name);
    // The pointer addresses the member stored inside `object`, not a copy.
    return it == object.end() ? nullptr : &*it;
}

const std::string* find_string_member(const Json& object, std::string_view name)
{
    const Json* member = find_member(object, name);
    return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

} // namespace zelvo::core
