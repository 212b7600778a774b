// One request sent from zelvo-fetch (the real program, beside this test program as beside zelvo-desktop): its
// answers from a loopback server, its transfer errors, the requests it refuses, the framing read back, and the
// child killed when the asking task gives up.

#include "core/child_process.h"
#include "core/fetch_child.h"
#include "core/runtime.h"

#include "support/http_server.h"
#include "support/process_watch.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// On a failed lookup the test records a failure and gets a path that does not exist, so the later
// spawn fails with an error instead of the test stopping here.
std::filesystem::path program()
{
    auto found = fetch_program();
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::filesystem::path("/nonexistent/zelvo-fetch");
}

// Runs one request to its end. block_on gives a Result around the task's own Result: the outer one
// fails when the run fails, the inner one holds the fetch's outcome, and both fold into one
// Result<HttpResponse>.
Result<HttpResponse> fetch(FetchRequest request)
{
    auto outcome = block_on([](FetchRequest request) -> Task<Result<Result<HttpResponse>>> {
        auto fetching = fetch_in_child(program(), std::move(request));
        co_return co_await std::move(fetching);
    }(std::move(request)));
    return outcome ? std::move(*outcome) : Result<HttpResponse>(fail(outcome.error()));
}

FetchRequest get(std::string url, std::chrono::milliseconds timeout = 15s)
{
    // No extra headers, an empty user agent, and 15 s unless a test needs a short limit to see a
    // time-out.
    return FetchRequest { .url = std::move(url), .headers = {}, .user_agent = {}, .timeout = timeout };
}

zelvo::test::ScriptedResponse never_answering()
{
    zelvo::test::ScriptedResponse response;
    // The server keeps the connection open without replying, so only the client's time-out or a
    // cancellation ends the request.
    response.never_answer = true;
    return response;
}

// Runs the program with `input` on stdin and `args`: its exit code and what it wrote on stdout.
std::pair<int, std::string> run_program(std::string input, std::vector<std::string> args = {})
{
    auto outcome
        = block_on([](std::string input, std::vector<std::string> args) -> Task<Result<std::pair<int, std::string>>> {
              ChildSpec spec;
              spec.program = program();
              spec.args = std::move(args);
              // A pipe on stdin lets the test decide what the program reads.
              spec.stdin_mode = ChildStdio::Pipe;
              auto spawned = co_await ChildProcess::spawn(std::move(spec));
              auto child = CO_TRY(std::move(spawned));
              auto in = child.take_stdin();
              auto out = child.take_stdout();
              // The input goes whole, then the pipe is closed so the program sees end of input;
              // without the close, a program reading to the end would wait forever and the drain
              // below would never finish.
              auto written = co_await in->write_all(input);
              in->close();
              // Reads stdout to its end, at most 1 << 20 = 1048576 bytes.
              auto read = co_await out->drain(1 << 20);
              auto status = co_await child.wait();
              // A failed read or wait fails the run; a failed write does not, as the note below
              // says.
              if (!read || !status)
                  co_return fail(Error::message("the run failed"));
              (void)written; // a refused argument list may end the program before it reads
              // The exit code the tests compare: 2 for a refused request, 1 for a transfer error,
              // 0 for a status.
              co_return std::pair { status->shell_code(), read->bytes };
          }(std::move(input), std::move(args)));
    EXPECT_TRUE(outcome) << outcome.error().text();
    // -1 with empty output stands for a run that failed, after the failure is recorded above.
    return outcome ? *outcome : std::pair { -1, std::string() };
}

// The process ids of this process's zelvo-fetch children.
std::vector<pid_t> fetch_children()
{
    // Lists living children of this process that run the fetch program, so a test can see one
    // appear and go.
    return zelvo::test::live_children(::getpid(), kFetchProgramName);
}

TEST(FetchChild, BringsBackTheResponseOfALoopbackServer)
{
    zelvo::test::HttpServer server;
    // A body that holds what a frame is made of: line ends, a JSON header of its own, NUL bytes.
    const std::string tricky = "{\"status\":500,\"body_length\":3}\n\0\n\xff"s + "tail";
    struct Case {
        const char* path;
        unsigned status;
        std::string body;
    };
    // One server serves all five paths; each case scripts its path before fetching it. Error
    // statuses such as 404 and 503 come back as responses, not as errors.
    for (const auto& c :
        std::initializer_list<Case> { { "/ok.json", 200, "{\"version\":\"1.2.3\"}" }, { "/tricky", 200, tricky },
            { "/none", 204, "" }, { "/missing", 404, "gone" }, { "/broken", 503, "down\n" } }) {
        SCOPED_TRACE(c.path);
        zelvo::test::ScriptedResponse response;
        response.status = c.status;
        response.body = c.body;
        server.respond(c.path, response);
        auto answer = fetch(get(server.url(c.path)));
        ASSERT_TRUE(answer) << answer.error().text();
        // status is a long, so the unsigned case value is converted before comparing.
        EXPECT_EQ(answer->status, long(c.status));
        EXPECT_EQ(answer->body, c.body);
    }

    // Headers and the user agent reach the server as given.
    zelvo::test::ScriptedResponse ok;
    ok.body = "ok";
    server.respond("/headers", ok);
    auto request = get(server.url("/headers"));
    request.headers = { { "Accept", "application/json" }, { "X-Probe", "a b" } };
    request.user_agent = "Zelvo/9.8.7";
    ASSERT_TRUE(fetch(request));
    // requests() holds what the server received; back() is the request just made.
    auto seen = server.requests().back();
    EXPECT_EQ(seen.target, "/headers");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("X-Probe"), "a b");
    EXPECT_EQ(seen.header("User-Agent"), "Zelvo/9.8.7");
}

TEST(FetchChild, ReportsTransferErrorsWithTheClientsTexts)
{
    // Port 1 of loopback: nothing listens there, and no test can bind it.
    auto refused = fetch(get("http://127.0.0.1:1/latest.json"));
    ASSERT_FALSE(refused);
    // A refused connection is an Http error whose text is the HTTP client's own message.
    EXPECT_EQ(refused.error().kind(), ErrorKind::Http);
    EXPECT_TRUE(refused.error().text().starts_with("Failed to connect to 127.0.0.1 port 1")) << refused.error().text();

    zelvo::test::HttpServer server;
    server.respond("/silent", never_answering());
    // 300 ms against a server that never answers: the client's time-out fires and is reported as
    // Timeout, not Http.
    auto silent = fetch(get(server.url("/silent"), 300ms));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind(), ErrorKind::Timeout);
    EXPECT_TRUE(silent.error().text().starts_with("Operation timed out after")) << silent.error().text();

    // A scheme other than HTTP is refused as an Http error whose text names the scheme.
    auto not_http = fetch(get("file:///etc/passwd"));
    ASSERT_FALSE(not_http);
    EXPECT_EQ(not_http.error().kind(), ErrorKind::Http);
    EXPECT_NE(not_http.error().text().find("file"), std::string::npos) << not_http.error().text();
}

TEST(FetchChild, RefusesWhatIsNoRequest)
{
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> args;
        std::string error;
    };
    // Each case is input the program must refuse before sending anything. It exits with 2, and its
    // stdout still holds a framed answer that parse_fetch_answer reads as a Message error. Texts
    // are compared by prefix, since some go on with detail, such as after "no JSON: ". A missing
    // timeout_ms is refused like a zero one.
    const std::vector<Case> cases = {
        { "empty", "", {}, "the request is no JSON: " },
        { "not json", "GET http://127.0.0.1/\n", {}, "the request is no JSON: " },
        { "two requests", "{\"url\":\"http://127.0.0.1:1/\",\"timeout_ms\":5}\n{\"url\":\"http://127.0.0.1:1/\"}\n", {},
            "the request is no JSON: " },
        { "a list", "[\"http://127.0.0.1:1/\"]", {}, "the request is not a JSON object" },
        { "no url", "{\"timeout_ms\":5}", {}, "the request has no \"url\" text" },
        { "no time-out", "{\"url\":\"http://127.0.0.1:1/\"}", {}, "the request's \"timeout_ms\" is not a positive" },
        { "zero time-out", "{\"url\":\"http://127.0.0.1:1/\",\"timeout_ms\":0}", {},
            "the request's \"timeout_ms\" is not a positive" },
        { "unknown field", "{\"url\":\"http://127.0.0.1:1/\",\"timeout_ms\":5,\"method\":\"POST\"}", {},
            "the request has an unknown field \"method\"" },
        { "header line break",
            "{\"url\":\"http://127.0.0.1:1/\",\"timeout_ms\":5,\"headers\":[{\"name\":\"A\",\"value\":\"x\\r\\nB: "
            "y\"}]}",
            {}, "invalid value of HTTP header \"A\"" },
        { "header form", "{\"url\":\"http://127.0.0.1:1/\",\"timeout_ms\":5,\"headers\":[[\"A\",\"x\"]]}", {},
            "a header of the request is not" },
        { "arguments", "{\"url\":\"http://127.0.0.1:1/\",\"timeout_ms\":5}", { "--verbose" },
            "zelvo-fetch takes no arguments" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [code, output] = run_program(c.input, c.args);
        EXPECT_EQ(code, 2);
        auto answer = parse_fetch_answer(output);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), ErrorKind::Message);
        EXPECT_TRUE(answer.error().text().starts_with(c.error)) << answer.error().text();
    }
    // A transfer error exits with 1, a status with 0: the same request form as the asking side writes.
    EXPECT_EQ(run_program(encode_fetch_request(get("http://127.0.0.1:1/", 2s))).first, 1);
    zelvo::test::HttpServer server;
    EXPECT_EQ(run_program(encode_fetch_request(get(server.url("/anything")))).first, 0);
}

TEST(FetchChild, ReadsOnlyWholeAnswers)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string error; // empty: a response of status 200 with body "abc"
    };
    // An answer is one JSON header line ending in '\n', then exactly body_length bytes; an error
    // header must end it. Each break of that form is an Internal error whose text starts with a
    // fixed prefix.
    const std::vector<Case> cases = {
        { "whole", "{\"status\":200,\"body_length\":3}\nabc", "" },
        { "cut short", "{\"status\":200,\"body_length\":4}\nabc", "announces 4 bytes of body but has 3" },
        { "too long", "{\"status\":200,\"body_length\":2}\nabc", "announces 2 bytes of body but has 3" },
        { "empty", "", "is empty" },
        { "no line end", "{\"status\":200,\"body_length\":0}", "has no header line" },
        { "no json", "HTTP/1.1 200 OK\n", "does not start with a JSON object" },
        { "neither", "{\"body_length\":0}\n", "has neither a status nor an error" },
        { "error and more", "{\"error\":\"x\",\"kind\":\"http\"}\nabc", "goes on after its error" },
        { "error without kind", "{\"error\":\"x\"}\n", "holds a malformed error" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = parse_fetch_answer(c.bytes);
        // An empty expected error marks the one case that parses: status 200, body "abc".
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << answer.error().text();
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body, "abc");
            continue;
        }
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), ErrorKind::Internal);
        EXPECT_EQ(answer.error().text(), "the answer of zelvo-fetch " + c.error);
    }
}

TEST(FetchChild, IsLookedForBesideTheProgramAndKilledWhenGivenUp)
{
    zelvo::test::TempDir folder;
    // The fetch program is looked for in the folder of the given path, which here is empty; the
    // text ends with the system's reason.
    auto missing = fetch_program_beside(folder / "zelvo-desktop");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
        "the program " + (folder / "zelvo-fetch").string()
            + " is missing or cannot be run (No such file or directory)");

    // A program that is not zelvo-fetch answers nothing.
    auto silent = block_on([]() -> Task<Result<Result<HttpResponse>>> {
        // /bin/true exits without writing, so the run succeeds but its answer is empty and parsing
        // fails.
        auto fetching = fetch_in_child("/bin/true", get("http://127.0.0.1:1/"));
        co_return co_await std::move(fetching);
    }());
    ASSERT_TRUE(silent);
    ASSERT_FALSE(*silent);
    EXPECT_EQ(silent->error().text(), "the answer of zelvo-fetch is empty");

    // The asking task gives up while the server holds the request: the child goes at once, not at its time-out.
    zelvo::test::HttpServer server;
    server.respond("/held", never_answering());
    // The fetch runs on another thread so this one can watch the server and the child list while
    // the request hangs.
    auto given_up = std::async(std::launch::async, [url = server.url("/held")] {
        return block_on([](std::string url) -> Task<Result<void>> {
            // Tasks are made before the co_await: g++ 12 mishandles non-trivial temporaries inside one.
            auto fetching = with_timeout(fetch_in_child(program(), get(std::move(url), 60s)), 2s);
            auto raced = co_await std::move(fetching);
            // An outcome before the deadline means something else ended the fetch; here the
            // timed-out error is the success.
            if (raced)
                co_return fail(Error::message("the request ended before the deadline"));
            co_return Result<void> {};
        }(url));
    });
    // Once the server has the request, the child is alive and holding the connection.
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(fetch_children().size(), 1u) << "the child that holds the request";
    // Blocks until with_timeout has given up, about 2 s in.
    auto ended = given_up.get();
    ASSERT_TRUE(ended) << ended.error().text();
    // The child's exit can trail the task's end, so the list is polled every 20 ms for up to 10 s,
    // well under the 60 s the child would otherwise wait.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fetch_children().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fetch_children(), std::vector<pid_t> {});
}

} // namespace
} // namespace zelvo::core
