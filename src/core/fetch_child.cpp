/*
 * Encodes the request line that a zelvo-fetch child reads, reads back the child's answer, and
 * finds the child program beside the running executable. encode_fetch_request writes through
 * fetch_json_line, so the request is compact JSON ended by LF. parse_fetch_answer splits the
 * answer at its first LF and checks the header's fields and the body's length before it builds a
 * response.
 */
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
    // Every answer fault is of kind Internal, with a text naming the program, e.g. "the answer of
    // zelvo-fetch is empty".
    return Error(ErrorKind::Internal, "the answer of " + std::string(kFetchProgramName) + " " + std::move(text));
}

} // namespace

std::string detail::fetch_json_line(const Json& value)
{
    // A byte that is no UTF-8 (in a curl message, or in a request that could not be sent anyway: addresses are
    // ASCII once parsed) becomes U+FFFD rather than a failure to answer.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string encode_fetch_request(const FetchRequest& request)
{
    Json headers = Json::array();
    for (const auto& header : request.headers)
        headers.push_back(Json { { "name", header.name }, { "value", header.value } });
    // headers and user_agent are always written, as an empty array or string when unset.
    Json line = { { "url", request.url }, { "headers", std::move(headers) }, { "user_agent", request.user_agent },
        { "timeout_ms", request.timeout.count() } };
    return detail::fetch_json_line(line);
}

Result<HttpResponse> parse_fetch_answer(std::string_view bytes)
{
    // Compact JSON escapes any newline inside a string, so the first LF ends the header line.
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
        // Exactly these two fields: any extra key makes the error malformed.
        if (!error->is_string() || kind == header.end() || !kind->is_string() || header.size() != 2)
            return fail(answer_fault("holds a malformed error"));
        if (!rest.empty())
            return fail(answer_fault("goes on after its error"));
        const auto& kind_name = kind->get_ref<const std::string&>();
        // Any kind other than timeout or http, the request kind included, maps to Message.
        const ErrorKind error_kind = kind_name == "timeout" ? ErrorKind::Timeout
            : kind_name == "http"                           ? ErrorKind::Http
                                                            : ErrorKind::Message;
        return fail(Error(error_kind, error->get<std::string>()));
    }
    auto status = header.find("status");
    auto length = header.find("body_length");
    // A status must come with body_length and nothing else; a negative or fractional number fails
    // the unsigned test.
    if (status == header.end() || !status->is_number_unsigned() || length == header.end()
        || !length->is_number_unsigned() || header.size() != 2)
        return fail(answer_fault("has neither a status nor an error"));
    // Because the body is counted, an answer cut short or followed by extra bytes fails here.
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
    // The executable's path as the kernel reports it through the /proc/self/exe link.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return fail(Error(ErrorKind::Io, "cannot tell where this program is: " + error.message()));
    return fetch_program_beside(executable);
}

} // namespace zelvo::core
