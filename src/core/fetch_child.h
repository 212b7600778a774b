#pragma once
// One HTTP GET sent from a short-lived child process, zelvo-fetch (src/fetch_main.cpp), so that the process asking
// never maps libcurl and what it brings: GnuTLS, nettle, libssh2 and with it libcrypto, p11-kit. libcrypto and
// p11-kit are marked NODELETE and would stay resident after any unload. For a lone request of a long-lived process
// (the update check of the UI process); a process that sends requests often uses HttpClient itself.
//
// The exchange, over the child's standard streams:
// - the request: one JSON object on stdin, then the end of the input,
//     {"url": "https://…", "headers": [{"name": "Accept", "value": "application/json"}], "user_agent": "…",
//      "timeout_ms": 15000}
//   ("headers" and "user_agent" may be left out);
// - the answer, on stdout, one of
//     {"status": 200, "body_length": N} LF, then exactly N bytes of body (any bytes), then the end of the output;
//     {"error": "<text>", "kind": "http" | "timeout" | "request"} LF, then the end of the output
//   ("request": the request was refused before anything was sent). The header line is JSON, the body is counted,
//   so no body can pass for a header nor the other way round, and an answer cut short is told from a whole one.
// The child exits with 0 after a status, 1 after a transfer error and 2 after a refused request.
//
// Where the program is: beside the executable of the process (/proc/self/exe), as installed (bin/) and as built
// (the build copies it beside every program of ours that starts it, the test programs among them).

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::core {

inline constexpr std::string_view kFetchProgramName = "zelvo-fetch";

struct FetchRequest {
    std::string url;
    std::vector<HttpHeader> headers;
    std::string user_agent; // empty: none
    std::chrono::milliseconds timeout { 0 }; // of the whole exchange; must be positive
};

namespace detail {
// `value` as one line of the exchange (compact JSON, then LF), for both sides.
std::string fetch_json_line(const Json& value);
} // namespace detail

// The request as the child reads it (one line, ending with LF).
std::string encode_fetch_request(const FetchRequest& request);
// The child's reading of it. Errors: text that is not one JSON object of that form, a field of the wrong type, an
// empty address, a time-out that is not positive, a header name or value that HTTP cannot carry.
Result<FetchRequest> parse_fetch_request(std::string_view text);

// The child's answer for the outcome of its request: a response, or an error whose kind is Timeout, Http or (for
// any other kind) "request".
std::string encode_fetch_answer(const Result<HttpResponse>& outcome);
// The asking side's reading of it. A response keeps status and body (not the headers); an error answer becomes an
// error of kind Timeout or Http with the child's text. Bytes that are no whole answer are an error of kind
// Internal that says what is wrong with them.
Result<HttpResponse> parse_fetch_answer(std::string_view bytes);

// zelvo-fetch beside `executable`. Error (kind Io): it is not there or not executable, naming the path looked at.
Result<std::filesystem::path> fetch_program_beside(const std::filesystem::path& executable);
// zelvo-fetch beside this process's executable.
Result<std::filesystem::path> fetch_program();

// Starts `program` (zelvo-fetch), hands it the request and reads its answer: the response, the child's error
// (its text as HttpClient::send gives it, kind Http or Timeout), or an error of our side (the program could not be
// started, ended without a whole answer, or outlived the request's time-out by a margin: it is then killed).
// Cancelling the awaiting task (with_timeout) kills the child and its group at once.
Task<Result<HttpResponse>> fetch_in_child(std::filesystem::path program, FetchRequest request);

} // namespace zelvo::core
