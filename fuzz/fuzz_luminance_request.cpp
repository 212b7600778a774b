// The Luminance connector's request building: one operation of the compiled-in table and a tool's JSON input
// turned into method, path, query and body.
//
// Input: an operation's name, a line feed, and the tool's input as JSON text (a name no operation has picks one
// by the sum of its bytes, so that every input reaches some operation).
// Properties:
// - a request is built exactly when a plain model of the argument rules (worked out here independently) accepts
//   the input, and a refusal is invalid input with a text;
// - the method is the operation's own;
// - the path is the template with each placeholder replaced by one form-encoded segment: the template's own text
//   stays as it is, a filled segment holds no "/", "?", "#", "{" or "}", and it decodes to the argument's text,
//   which is neither "." nor "..";
// - the query pairs are those of the table's parameters in table order (an object as its JSON text, members in
//   ascending order of key, except that a bulk operation refuses an object), then of the filter's members in
//   ascending order of key; written out, every name and value is form-encoded and reads back as the same pair;
// - a bulk operation never goes out without a pair that filters: a plain field name (ASCII letters, digits, "_",
//   ".", "-", brackets) with a letter that is none of the API's paging and shaping names and none of the
//   operation's path parameters in any case of its letters and without a "[]" or "." suffix, each of whose values
//   holds a character other than white space, control characters and the characters that show nothing;
// - the body is the input's "body" for a JSON body, its "content_base64" decoded (white space around it left out)
//   for a binary one.

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "tools/connectors/luminance/operations.h"
#include "tools/connectors/luminance/request.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace zelvo;
using namespace zelvo::tools::connectors::luminance;
using core::Json;
using fuzz::require;

const Operation& pick_operation(std::string_view name)
{
    const auto& operations = luminance_operations();
    if (const Operation* found = find_luminance_operation(name))
        return *found;
    std::size_t sum = 0;
    for (unsigned char c : name)
        sum += c;
    return operations[sum % operations.size()];
}

// A string as it is, a boolean as "true" or "false", a number as JSON writes it; nothing else has a text.
std::optional<std::string> text_of(const Json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return std::string(value.get<bool>() ? "true" : "false");
    if (value.is_number())
        return value.dump();
    return std::nullopt;
}

const Json* member(const Json& object, const std::string& name)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Whether a character of a value leaves nothing to see or to keep once trimmed: white space, a control character,
// or one of the characters that reorder text or show nothing (the joiners among them).
bool shows_nothing(char32_t c)
{
    static const std::set<char32_t> unseen { 0x00AD, 0x034F, 0x061C, 0x115F, 0x1160, 0x17B4, 0x17B5, 0x200B, 0x200C,
        0x200D, 0x200E, 0x200F, 0x3164, 0xFEFF, 0xFFA0 };
    constexpr std::pair<char32_t, char32_t> unseen_ranges[] = { { 0x180B, 0x180F }, { 0x202A, 0x202E },
        { 0x2060, 0x2064 }, { 0x2066, 0x206F }, { 0xFFF0, 0xFFFB }, { 0x1D173, 0x1D17A } };
    return core::is_unicode_white_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F) || unseen.contains(c)
        || std::any_of(std::begin(unseen_ranges), std::end(unseen_ranges),
            [&](const auto& range) { return c >= range.first && c <= range.second; });
}

// One pair the model expects: the text of a scalar, or an object that goes as its JSON text.
struct ExpectedPair {
    std::string name;
    std::string text;
    const Json* object { nullptr };
};

// A name as the rule compares it: lower case, without its trailing "[]" and "." suffixes.
std::string bare_name(std::string name)
{
    while (name.ends_with("[]") || name.ends_with('.'))
        name.resize(name.size() - (name.ends_with('.') ? 1 : 2));
    return core::ascii_lower(name);
}

// The rule a bulk operation's request keeps, stated here on its own: some pair gives a field a value. The name is
// a plain field name with a letter in it; "pretty", "limit", "offset", "groupBy" and "fullParagraph" name no
// field (they page or shape the answer), and a path parameter's name repeats the scope the path already has,
// compared without case and "[]" or "." suffixes. Every value the query gives that name (so compared) has
// something in it besides what shows nothing (a byte of an invalid sequence counts as something).
bool selects_records(const Operation& operation, const std::string& name, const std::vector<ExpectedPair>& query)
{
    constexpr std::string_view plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-[]";
    constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    if (name.find_first_of(letters) == std::string::npos || name.find_first_not_of(plain) != std::string::npos)
        return false;
    std::set<std::string> no_field { "pretty", "limit", "offset", "groupby", "fullparagraph" };
    for (const auto& param : operation.params) {
        if (param.in == ParamLocation::Path)
            no_field.insert(core::ascii_lower(param.name));
    }
    const std::string bare = bare_name(name);
    if (no_field.contains(bare))
        return false;
    return std::all_of(query.begin(), query.end(), [&](const ExpectedPair& pair) {
        if (bare_name(pair.name) != bare)
            return true;
        const auto chars = fuzz::text_chars(pair.text);
        return std::any_of(chars.begin(), chars.end(), [](const auto& c) { return !shows_nothing(c.code_point); });
    });
}

// The model's query of an accepted input, or none when the input is to be refused. Path values and the body are
// judged here too; the path's text is checked against the template apart (check_path).
std::optional<std::vector<ExpectedPair>> model_query(const Operation& operation, const Json& input)
{
    if (!input.is_null() && !input.is_object())
        return std::nullopt;
    std::vector<ExpectedPair> query;
    for (const auto& param : operation.params) {
        const Json* value = member(input, param.name);
        if (!value) {
            if (param.required)
                return std::nullopt;
            continue;
        }
        if (param.in == ParamLocation::Path) {
            const auto text = text_of(*value);
            if (!text || text->empty() || *text == "." || *text == "..")
                return std::nullopt;
        } else if (value->is_array()) {
            for (const auto& element : *value) {
                auto text = text_of(element);
                if (!text)
                    return std::nullopt;
                query.push_back({ param.name, std::move(*text) });
            }
        } else if (value->is_object()) {
            if (operation.bulk)
                return std::nullopt;
            query.push_back({ param.name, {}, value });
        } else {
            query.push_back({ param.name, *text_of(*value) });
        }
    }
    if (operation.bulk) {
        const Json* filter = member(input, "filter");
        if (filter && !filter->is_object())
            return std::nullopt;
        if (filter) {
            std::map<std::string, const Json*> sorted;
            for (const auto& item : filter->items())
                sorted[item.key()] = &item.value();
            for (const auto& [name, value] : sorted) {
                if (name.empty() || (!value->is_null() && !text_of(*value)))
                    return std::nullopt;
                if (!value->is_null())
                    query.push_back({ name, *text_of(*value) });
            }
        }
        if (std::none_of(query.begin(), query.end(),
                [&](const auto& pair) { return selects_records(operation, pair.name, query); }))
            return std::nullopt;
    }
    if (operation.body) {
        if (operation.body->kind == BodyKind::Json) {
            if (operation.body->required && !member(input, "body"))
                return std::nullopt;
        } else {
            const Json* content = member(input, "content_base64");
            if (content && content->is_string()) {
                if (!core::base64_decode(core::trim_unicode_white_space(content->get_ref<const std::string&>())))
                    return std::nullopt;
            } else if (operation.body->required) {
                return std::nullopt;
            }
        }
    }
    return query;
}

bool stays_encoded(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
        || c == '.' || c == '_' || c == '+';
}

bool is_upper_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The length of the form-encoded text at the start of `text`: characters that stay, and "%" with two upper-case
// hexadecimal digits.
std::size_t encoded_length(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        if (stays_encoded(text[at])) {
            ++at;
        } else if (text[at] == '%' && at + 2 < text.size() && is_upper_hex(text[at + 1])
            && is_upper_hex(text[at + 2])) {
            at += 3;
        } else {
            break;
        }
    }
    return at;
}

void check_path(const Operation& operation, const Json& input, std::string_view path)
{
    std::string_view rest = operation.path;
    std::size_t at = 0;
    while (!rest.empty()) {
        const auto open = rest.find('{');
        const auto literal = rest.substr(0, open);
        require(path.substr(at, literal.size()) == literal, "the template's own text stays");
        at += literal.size();
        if (open == std::string_view::npos)
            break;
        const auto close = rest.find('}', open);
        const std::string name(rest.substr(open + 1, close - open - 1));
        rest.remove_prefix(close + 1);
        const auto length = encoded_length(path.substr(at));
        require(length > 0, "a placeholder is filled");
        const auto decoded = core::form_decode(path.substr(at, length));
        require(decoded == text_of(*member(input, name)).value_or(""), "a filled segment decodes to its argument");
        require(decoded != "." && decoded != "..", "a filled segment is no dot segment");
        at += length;
    }
    require(at == path.size(), "the path ends where the template ends");
}

void check_query(const QueryPairs& query, const std::vector<ExpectedPair>& expected)
{
    require(query.size() == expected.size(), "the pairs are the input's");
    for (std::size_t i = 0; i < query.size(); ++i) {
        require(query[i].first == expected[i].name, "the pairs' names and order are the input's");
        if (expected[i].object) {
            auto read = core::parse_strict_json(query[i].second);
            Json sorted = *expected[i].object;
            core::sort_json_keys(sorted);
            require(read && *read == sorted, "an object goes as its JSON, members in ascending order of key");
        } else {
            require(query[i].second == expected[i].text, "the pairs' values are the input's");
        }
    }
    const auto written = form_encode_pairs(query);
    std::string_view rest = written;
    for (const auto& [name, value] : query) {
        const auto piece = rest.substr(0, rest.find('&'));
        rest.remove_prefix(std::min(rest.size(), piece.size() + 1));
        const auto equals = piece.find('=');
        require(equals != std::string_view::npos, "a written pair has its \"=\"");
        const auto written_name = piece.substr(0, equals);
        const auto written_value = piece.substr(equals + 1);
        require(encoded_length(written_name) == written_name.size(), "a written name is form-encoded");
        require(encoded_length(written_value) == written_value.size(), "a written value is form-encoded");
        require(core::form_decode(written_name) == name && core::form_decode(written_value) == value,
            "a written pair reads back as itself");
    }
    require(rest.empty(), "nothing follows the pairs");
}

void check_body(const Operation& operation, const Json& input, const LuminanceBody& body)
{
    if (!operation.body) {
        require(std::holds_alternative<std::monostate>(body), "an operation without a body sends none");
        return;
    }
    if (operation.body->kind == BodyKind::Json) {
        const Json* given = member(input, "body");
        require(given ? std::get_if<Json>(&body) && *std::get_if<Json>(&body) == *given
                      : std::holds_alternative<std::monostate>(body),
            "the JSON body is the input's");
        return;
    }
    const Json* content = member(input, "content_base64");
    const auto* bytes = std::get_if<BinaryBody>(&body);
    require((bytes != nullptr) == (content && content->is_string()), "a binary body comes from content_base64");
    if (bytes)
        require(
            core::base64_decode(core::trim_unicode_white_space(content->get_ref<const std::string&>())) == bytes->bytes,
            "a binary body is content_base64 decoded");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto line_end = text.find('\n');
    if (line_end == std::string_view::npos)
        return 0;
    const Operation& operation = pick_operation(text.substr(0, line_end));
    auto input = core::parse_strict_json(text.substr(line_end + 1));
    if (!input)
        return 0;

    const auto expected = model_query(operation, *input);
    auto request = build_luminance_request(operation, *input);
    if (!request) {
        require(!expected, "an input the rules accept is built");
        require(request.error().kind() == tools::ToolErrorKind::InvalidInput, "a refusal is invalid input");
        require(!request.error().text().empty(), "a refusal says what is wrong");
        return 0;
    }
    require(expected.has_value(), "an input the rules refuse is refused");
    require(request->method == operation.method, "the method is the operation's");
    check_path(operation, *input, request->path);
    check_query(request->query, *expected);
    if (operation.bulk) {
        std::vector<ExpectedPair> sent;
        for (const auto& [name, value] : request->query)
            sent.push_back({ name, value });
        require(std::any_of(sent.begin(), sent.end(),
                    [&](const auto& pair) { return selects_records(operation, pair.name, sent); }),
            "a bulk operation goes out with a real filter");
    }
    check_body(operation, *input, request->body);
    return 0;
}
