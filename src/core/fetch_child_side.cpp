// The child's side of the exchange with zelvo-fetch (core/fetch_child.h): reading the request and writing the
// answer. Apart from the asking side's file so that the programs that only ask (zelvo-desktop) do not link it.

#include "core/fetch_child.h"

#include "core/json.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace zelvo::core {

// Parses the one JSON request line that the child reads, and encodes the answer it writes back.
// Parsing is strict: unknown fields, a missing or empty url, malformed headers and an out-of-range
// time-out are each refused with their own message. The headers are then checked by
// check_http_headers. A success is encoded as one JSON line of status and body length, followed by
// the raw body bytes. A failure is encoded as a JSON line alone, holding the error text and its
// kind.
Result<FetchRequest> parse_fetch_request(std::string_view text)
{
    auto parsed = parse_strict_json(text);
    if (!parsed)
        return fail(Error::message("the request is no JSON: " + parsed.error().text()));
    const Json& line = *parsed;
    if (!line.is_object())
        return fail(Error::message("the request is not a JSON object"));
    // Every key is checked before any field is read, so a misspelled field fails the request
    // instead of being skipped.
    for (const auto& [key, value] : line.items()) {
        if (key != "url" && key != "headers" && key != "user_agent" && key != "timeout_ms")
            return fail(Error::message("the request has an unknown field \"" + key + "\""));
    }
    FetchRequest request;
    auto url = line.find("url");
    if (url == line.end() || !url->is_string() || url->get_ref<const std::string&>().empty())
        return fail(Error::message("the request has no \"url\" text"));
    request.url = url->get<std::string>();
    if (auto headers = line.find("headers"); headers != line.end()) {
        if (!headers->is_array())
            return fail(Error::message("the request's \"headers\" is not a list"));
        for (const auto& header : *headers) {
            // The size check of 2 refuses any header object with a key beyond "name" and "value".
            if (!header.is_object() || header.size() != 2 || !header.contains("name") || !header["name"].is_string()
                || !header.contains("value") || !header["value"].is_string())
                return fail(Error::message("a header of the request is not {\"name\": text, \"value\": text}"));
            request.headers.push_back(
                HttpHeader { header["name"].get<std::string>(), header["value"].get<std::string>() });
        }
    }
    if (auto agent = line.find("user_agent"); agent != line.end()) {
        if (!agent->is_string())
            return fail(Error::message("the request's \"user_agent\" is not a text"));
        request.user_agent = agent->get<std::string>();
    }
    auto timeout = line.find("timeout_ms");
    // The time-out is required: an unsigned integer from 1 to 2147483647 ms. Zero, a negative
    // number or a fraction fails here.
    if (timeout == line.end() || !timeout->is_number_unsigned() || timeout->get<std::uint64_t>() == 0
        || timeout->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
        return fail(Error::message("the request's \"timeout_ms\" is not a positive number of milliseconds"));
    request.timeout = std::chrono::milliseconds(timeout->get<std::uint64_t>());
    // The headers are checked only after every field has parsed; if the check fails, its error is
    // returned as it stands.
    TRY(check_http_headers(request.headers));
    return request;
}

std::string encode_fetch_answer(const Result<HttpResponse>& outcome)
{
    if (outcome) {
        // body_length tells the reader how many raw bytes follow the JSON line. A 5-byte body
        // gives the line, then exactly those 5 bytes.
        std::string answer
            = detail::fetch_json_line(Json { { "status", outcome->status }, { "body_length", outcome->body.size() } });
        answer += outcome->body;
        return answer;
    }
    const ErrorKind kind = outcome.error().kind();
    // Every kind other than Timeout and Http is reported as "request".
    std::string_view kind_name = kind == ErrorKind::Timeout ? "timeout" : kind == ErrorKind::Http ? "http" : "request";
    return detail::fetch_json_line(Json { { "error", outcome.error().text() }, { "kind", kind_name } });
}

} // namespace zelvo::core
