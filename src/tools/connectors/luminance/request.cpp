#include "tools/connectors/luminance/request.h"

#include "core/crypto.h"
#include "core/debug_quote.h"
#include "core/json_read.h"
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace zelvo::tools::connectors::luminance {

namespace {

bool stays_in_form(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
        || c == '.' || c == '_';
}

// An HTTP token: what a method may be.
bool is_http_method(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c)
            || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

ToolError invalid(std::string text)
{
    return ToolError::invalid_input(std::move(text));
}

// Replaces every "{name}" of the path with the value.
void fill_placeholder(std::string& path, std::string_view name, std::string_view value)
{
    const std::string placeholder = "{" + std::string(name) + "}";
    for (auto at = path.find(placeholder); at != std::string::npos; at = path.find(placeholder, at + value.size()))
        path.replace(at, placeholder.size(), value);
}

ToolResult<void> add_path_value(std::string& path, const OperationParam& param, const core::Json& value)
{
    const auto text = scalar_text(value);
    if (!text || text->empty())
        return tl::unexpected(invalid(param.name + " must be a string or number"));
    // "." and ".." would be taken as dot segments when the URL is parsed: ".../folders/.." would name the list of
    // every folder instead of one folder.
    if (*text == "." || *text == "..")
        return tl::unexpected(invalid(param.name + " cannot be \".\" or \"..\""));
    fill_placeholder(path, param.name, form_encode(*text));
    return {};
}

// The filter's members as query pairs. Each is one field and one value: a nameless pair or a value sent as JSON
// text matches no field, and a service that ignores such a pair would change every record.
ToolResult<void> add_filters(QueryPairs& query, const core::Json* filter)
{
    if (!filter || filter->is_null())
        return {};
    if (!filter->is_object())
        return tl::unexpected(invalid("filter must be an object of field: value"));
    std::vector<std::string> keys;
    for (const auto& member : filter->items())
        keys.push_back(member.key());
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
        if (key.empty())
            return tl::unexpected(invalid("filter names cannot be empty"));
        const core::Json& value = filter->at(key);
        if (value.is_null())
            continue;
        auto text = scalar_text(value);
        if (!text)
            return tl::unexpected(invalid("filter " + key + " must be a string, number or boolean"));
        query.emplace_back(key, std::move(*text));
    }
    return {};
}

// Whether a field name is plain: ASCII letters, digits, '_', '.', '-' and brackets ("tags[]", "created_at.gte"), at
// least one letter among them. A service may drop or trim a name with anything else in it ("project_id ",
// "\u0000"), and a name without a letter ("_", "[]", ".") names no field; either then applies no condition.
bool is_plain_field_name(std::string_view name)
{
    auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return std::any_of(name.begin(), name.end(), is_letter) && std::all_of(name.begin(), name.end(), [&](char c) {
        return is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '[' || c == ']';
    });
}

// The name as a service may read it when it compares it with a parameter it knows: without the list suffix "[]"
// and a trailing '.' ("pretty[]", "pretty." are "pretty" to many query parsers), in lower case.
std::string compared_name(std::string_view name)
{
    for (;;) {
        if (name.ends_with("[]"))
            name.remove_suffix(2);
        else if (name.ends_with('.'))
            name.remove_suffix(1);
        else
            return core::ascii_lower(name);
    }
}

// Whether a value holds something a reader can see and a service cannot trim away: a character other than white
// space, a control character, a bidirectional control or invisible character, or a joiner (U+200C, U+200D: needed
// inside words, nothing on their own). A byte of an invalid sequence counts as seen.
bool has_visible_character(std::string_view value)
{
    while (auto decoded = core::decode_first_char(value)) {
        const char32_t c = decoded->code_point;
        if (!decoded->valid
            || !(core::is_unicode_white_space(c) || core::is_control_code_point(c)
                || core::is_bidi_control_or_invisible(c) || c == 0x200C || c == 0x200D))
            return true;
        value.remove_prefix(decoded->length);
    }
    return false;
}

// Whether a query pair's name can narrow the records a bulk operation changes. Only a plain field name can. Nor
// does one of the API's names for paging and shaping an answer ("pretty", "limit", luminance_non_filter_query_names),
// nor a name the path also carries: one argument fills both places, so the pair repeats the scope the path already
// names (the document annotations' document_id). Both are compared as compared_name reads them.
bool is_filter_name(const Operation& operation, std::string_view name)
{
    if (!is_plain_field_name(name))
        return false;
    const std::string compared = compared_name(name);
    const auto& non_filters = luminance_non_filter_query_names();
    if (std::any_of(non_filters.begin(), non_filters.end(),
            [&](const std::string& non_filter) { return core::ascii_lower(non_filter) == compared; }))
        return false;
    return std::none_of(operation.params.begin(), operation.params.end(), [&](const OperationParam& param) {
        return param.in == ParamLocation::Path && core::ascii_lower(param.name) == compared;
    });
}

// Whether the query holds a pair that narrows the records a bulk operation changes: a filter name
// (is_filter_name) whose values all have something to see in them (has_visible_character). A service may take
// "?name=+" as no condition at all, and "?id=+&id=5" as the blank condition alone, so one blank value voids every
// pair of its name (as compared_name reads it).
bool has_filter(const Operation& operation, const QueryPairs& query)
{
    std::set<std::string> blank;
    for (const auto& [name, value] : query) {
        if (!has_visible_character(value))
            blank.insert(compared_name(name));
    }
    return std::any_of(query.begin(), query.end(), [&](const QueryPairs::value_type& pair) {
        return is_filter_name(operation, pair.first) && !blank.contains(compared_name(pair.first));
    });
}

ToolResult<LuminanceBody> read_body(const OperationBody& body, const core::Json& arguments)
{
    if (body.kind == BodyKind::Json) {
        const core::Json* value = core::find_member(arguments, "body");
        if (value && !value->is_null())
            return LuminanceBody(*value);
        if (body.required)
            return tl::unexpected(invalid("body is required"));
        return LuminanceBody();
    }
    const core::Json* value = core::find_member(arguments, "content_base64");
    if (value && value->is_string()) {
        auto bytes = core::base64_decode(core::trim_unicode_white_space(value->get_ref<const std::string&>()));
        if (!bytes)
            return tl::unexpected(invalid("content_base64 is not base64: " + bytes.error().text()));
        return LuminanceBody(BinaryBody { std::move(*bytes) });
    }
    if (body.required)
        return tl::unexpected(invalid("content_base64 is required"));
    return LuminanceBody();
}

} // namespace

std::string form_encode(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (stays_in_form(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string form_encode_pairs(const QueryPairs& pairs)
{
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty())
            out.push_back('&');
        out.append(form_encode(name)).append("=").append(form_encode(value));
    }
    return out;
}

std::optional<std::string> scalar_text(const core::Json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "true" : "false";
    if (value.is_number())
        return value.dump();
    return std::nullopt;
}

ToolResult<void> add_query_value(QueryPairs& query, std::string_view name, const core::Json& value)
{
    if (value.is_null())
        return {};
    if (value.is_array()) {
        for (const auto& element : value) {
            auto text = scalar_text(element);
            if (!text)
                return tl::unexpected(invalid(std::string(name) + " must hold strings, numbers or booleans"));
            query.emplace_back(name, std::move(*text));
        }
        return {};
    }
    if (value.is_object()) {
        core::Json sorted = value;
        core::sort_json_keys(sorted);
        auto text = core::to_compact_json(sorted);
        if (!text)
            return tl::unexpected(invalid(std::string(name) + ": " + text.error().text()));
        query.emplace_back(name, std::move(*text));
        return {};
    }
    query.emplace_back(name, *scalar_text(value));
    return {};
}

ToolResult<LuminanceRequest> build_luminance_request(const Operation& operation, const core::Json& input)
{
    const core::Json no_arguments = core::Json::object();
    if (!input.is_null() && !input.is_object())
        return tl::unexpected(invalid("arguments must be an object"));
    const core::Json& arguments = input.is_null() ? no_arguments : input;

    LuminanceRequest request;
    request.path = operation.path;
    for (const auto& param : operation.params) {
        const core::Json* value = core::find_member(arguments, param.name);
        if (!value || value->is_null()) {
            if (param.required)
                return tl::unexpected(invalid(param.name + " is required"));
            continue;
        }
        // A bulk operation's pair is one field and one value, as a filter member is: an object would go as JSON
        // text, which matches no field. Arrays stay, one pair per element (roles is declared as one).
        if (operation.bulk && param.in == ParamLocation::Query && value->is_object())
            return tl::unexpected(invalid(param.name + " must be a string, number or boolean"));
        TRY(param.in == ParamLocation::Query ? add_query_value(request.query, param.name, *value)
                                             : add_path_value(request.path, param, *value));
    }
    if (operation.bulk) {
        TRY(add_filters(request.query, core::find_member(arguments, "filter")));
        if (!has_filter(operation, request.query))
            return tl::unexpected(invalid(
                operation.name + " changes every record its filters match, so at least one filter is required"));
    }
    if (operation.body)
        request.body = TRY(read_body(*operation.body, arguments));
    if (!is_http_method(operation.method))
        return tl::unexpected(ToolError::execution_failed("invalid method: " + operation.method));
    request.method = operation.method;
    return request;
}

} // namespace zelvo::tools::connectors::luminance
