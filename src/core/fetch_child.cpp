#include "core/fetch_child.h"

#include "core/json.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

#include <unistd.h>

namespace zelvo::core {

namespace {

Error answer_fault(std::string text)
{
    return Error(ErrorKind::Internal, "the answer of " + std::string(kFetchProgramName) + " " + std::move(text));
}

std::string fetch_json_line(const Json& value)
{
    // A byte that is no UTF-8 (in a curl message, or in a request that could not be sent anyway: addresses are
    // ASCII once parsed) becomes U+FFFD rather than a failure to answer.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace

std::string encode_fetch_request(const FetchRequest& request)
{
    Json headers = Json::array();
    for (const auto& header : request.headers)
        headers.push_back(Json { { "name", header.name }, { "value", header.value } });
    Json line = { { "url", request.url }, { "headers", std::move(headers) }, { "user_agent", request.user_agent },
        { "timeout_ms", request.timeout.count() } };
    return fetch_json_line(line);
}

Result<FetchRequest> parse_fetch_request(std::string_view text)
{
    auto parsed = parse_strict_json(text);
    if (!parsed)
        return fail(Error::message("the request is no JSON: " + parsed.error().text()));
    const Json& line = *parsed;
    if (!line.is_object())
        return fail(Error::message("the request is not a JSON object"));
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
    if (timeout == line.end() || !timeout->is_number_unsigned() || timeout->get<std::uint64_t>() == 0
        || timeout->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
        return fail(Error::message("the request's \"timeout_ms\" is not a positive number of milliseconds"));
    request.timeout = std::chrono::milliseconds(timeout->get<std::uint64_t>());
    if (auto checked = check_http_headers(request.headers); !checked)
        return fail(checked.error());
    return request;
}

std::string encode_fetch_answer(const Result<HttpResponse>& outcome)
{
    if (outcome) {
        std::string answer
            = fetch_json_line(Json { { "status", outcome->status }, { "body_length", outcome->body.size() } });
        answer += outcome->body;
        return answer;
    }
    const ErrorKind kind = outcome.error().kind();
    std::string_view kind_name = kind == ErrorKind::Timeout ? "timeout" : kind == ErrorKind::Http ? "http" : "request";
    return fetch_json_line(Json { { "error", outcome.error().text() }, { "kind", kind_name } });
}

Result<HttpResponse> parse_fetch_answer(std::string_view bytes)
{
    auto end = bytes.find('\n');
    if (end == std::string_view::npos)
        return fail(answer_fault(bytes.empty() ? "is empty" : "has no header line"));
    auto parsed = parse_strict_json(bytes.substr(0, end));
    if (!parsed || !parsed->is_object())
        return fail(answer_fault("does not start with a JSON object"));
    const Json& header = *parsed;
    std::string_view rest = bytes.substr(end + 1);
    if (auto error = header.find("error"); error != header.end()) {
        auto kind = header.find("kind");
        if (!error->is_string() || kind == header.end() || !kind->is_string() || header.size() != 2)
            return fail(answer_fault("holds a malformed error"));
        if (!rest.empty())
            return fail(answer_fault("goes on after its error"));
        const auto& kind_name = kind->get_ref<const std::string&>();
        const ErrorKind error_kind = kind_name == "timeout" ? ErrorKind::Timeout
            : kind_name == "http"                           ? ErrorKind::Http
                                                            : ErrorKind::Message;
        return fail(Error(error_kind, error->get<std::string>()));
    }
    auto status = header.find("status");
    auto length = header.find("body_length");
    if (status == header.end() || !status->is_number_unsigned() || length == header.end()
        || !length->is_number_unsigned() || header.size() != 2)
        return fail(answer_fault("has neither a status nor an error"));
    if (length->get<std::uint64_t>() != rest.size())
        return fail(answer_fault(
            fmt::format("announces {} bytes of body but has {}", length->get<std::uint64_t>(), rest.size())));
    HttpResponse response;
    response.status = static_cast<long>(status->get<std::uint64_t>());
    response.body = std::string(rest);
    return response;
}

Result<std::filesystem::path> fetch_program_beside(const std::filesystem::path& executable)
{
    auto program = executable.parent_path() / kFetchProgramName;
    if (::access(program.c_str(), X_OK) != 0) {
        return fail(Error(ErrorKind::Io,
            fmt::format(
                "the program {} is missing or cannot be run ({})", program.string(), Error::from_errno(errno).text())));
    }
    return program;
}

Result<std::filesystem::path> fetch_program()
{
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return fail(Error(ErrorKind::Io, "cannot tell where this program is: " + error.message()));
    return fetch_program_beside(executable);
}

} // namespace zelvo::core
