// zelvo-mcp-probe: connects to one MCP server with the product's client library, lists its tools and calls one,
// printing JSON lines on standard output and its log on standard error. For trying a server by hand and for
// tests.
//
//   zelvo-mcp-probe [options] <url>
//   zelvo-mcp-probe [options] --stdio -- <command> [args...]
//
// Options:
//   --call NAME JSON         call the tool NAME with the JSON arguments after listing
//   --headless-authorize     fetch the authorization page itself instead of opening a browser and follow its
//                            redirect into our own loopback listener (for servers that sign in without a user)
//   --client-id ID           a pre-registered OAuth client (no dynamic registration)
//   --client-secret SECRET   its secret
//   --scope SCOPES           the scopes to ask for (space-separated)
//   --deadline SECONDS       the whole run ends within this time (default 20)
//
// Output lines: {"server": {"protocolVersion", "serverInfo"}}, one {"tool": <tool>} per tool, {"result":
// <CallToolResult>} for --call. Credentials live in memory only. A refused or insufficient token is refreshed
// once, then the probe signs in again (with the challenge's scope), at most 3 times.
// Exit status: 0 done, 1 gave up (the reason on standard error), 2 bad usage.

#include "core/build_info.h"
#include "core/http.h"
#include "core/http_task.h"
#include "core/json.h"
#include "core/runtime.h"
#include "mcp/http_transport.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "oauth/authorization.h"
#include "oauth/flow.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// The probe's own environment, walked in run_stdio to hand every variable on to the server's child
// process.
extern char** environ;

namespace {

using namespace zelvo;
using namespace std::chrono_literals;
using core::Json;

// Exit statuses as documented above; kMostSignIns bounds how many times run_http runs the OAuth
// flow before giving up.
constexpr int kDone = 0;
constexpr int kGaveUp = 1;
constexpr int kBadUsage = 2;
constexpr int kMostSignIns = 3;

// The parsed command line: parse makes sure exactly one of url and command is set, and
// call_arguments stays null unless --call was given.
struct Options {
    std::optional<std::string> url;
    std::vector<std::string> command; // --stdio
    std::optional<std::string> call_name;
    Json call_arguments;
    bool headless_authorize { false };
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    std::vector<std::string> scopes;
    std::chrono::seconds deadline { 20 };
};

void say(std::string_view text)
{
    // Flushed with each message so that the reason appears at once, interleaved in order with the
    // server's standard error lines.
    std::cerr << "zelvo-mcp-probe: " << text << std::endl;
}

void print_line(const Json& line)
{
    // One compact JSON document per line, flushed, so a reader of standard output sees each tool
    // as it is printed.
    std::cout << line.dump() << std::endl;
}

// Splits on single spaces and drops empty pieces, so runs of spaces and leading or trailing spaces
// do no harm: "a  b " traces to "a", then the empty piece before the second space is skipped, then
// "b", then the text ends.
std::vector<std::string> split_scopes(std::string_view text)
{
    std::vector<std::string> scopes;
    while (!text.empty()) {
        const auto space = text.find(' ');
        if (space != 0)
            scopes.emplace_back(text.substr(0, space));
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    return scopes;
}

// Walks the arguments once; the value lambda takes the next argument and advances i, so an
// option's value is never looked at as an option. Returns none after saying why, and main then
// exits with status 2.
std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        if (arg == "--stdio") {
            // Needs the literal "--" and at least one word after it; everything after "--" is the
            // command, even words starting with "--".
            if (i + 1 >= args.size() || args[i + 1] != "--" || i + 2 >= args.size()) {
                say("--stdio takes \"--\" and then the command");
                return std::nullopt;
            }
            options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 2), args.end());
            // The command takes the rest of the line, so options and the URL must come before
            // --stdio.
            break;
        } else if (arg == "--call") {
            auto name = value();
            auto json = value();
            if (!name || !json) {
                say("--call takes a tool name and its JSON arguments");
                return std::nullopt;
            }
            auto parsed = core::parse_strict_json(*json);
            if (!parsed) {
                say("the arguments of --call are not JSON: " + parsed.error().text());
                return std::nullopt;
            }
            options.call_name = *name;
            options.call_arguments = std::move(*parsed);
        } else if (arg == "--headless-authorize") {
            options.headless_authorize = true;
        } else if (arg == "--client-id" || arg == "--client-secret" || arg == "--scope" || arg == "--deadline") {
            auto given = value();
            if (!given) {
                say(arg + " takes a value");
                return std::nullopt;
            }
            if (arg == "--client-id")
                options.client_id = *given;
            else if (arg == "--client-secret")
                options.client_secret = *given;
            else if (arg == "--scope")
                options.scopes = split_scopes(*given);
            else {
                char* end = nullptr;
                const long seconds = std::strtol(given->c_str(), &end, 10);
                // Rejects an empty value, trailing text ("10s" stops strtol at 's'), zero,
                // negatives and anything over an hour.
                if (end == given->c_str() || *end != '\0' || seconds <= 0 || seconds > 3600) {
                    say("--deadline takes a number of seconds from 1 to 3600");
                    return std::nullopt;
                }
                options.deadline = std::chrono::seconds(seconds);
            }
        } else if (arg.starts_with("--")) {
            say("unknown option " + arg);
            return std::nullopt;
        } else if (i + 1 == args.size()) {
            options.url = arg;
        } else {
            say("the URL comes last");
            return std::nullopt;
        }
    }
    // Both a URL and --stdio, or neither, is bad usage.
    if (options.url.has_value() == !options.command.empty()) {
        say("usage: zelvo-mcp-probe [options] <url> | zelvo-mcp-probe [options] --stdio -- <command> [args...]");
        return std::nullopt;
    }
    if (options.client_secret && !options.client_id) {
        say("--client-secret needs --client-id");
        return std::nullopt;
    }
    return options;
}

// The program of a command: as given when it holds a "/", else the first executable of that name on PATH.
std::optional<std::filesystem::path> resolve_program(const std::string& name)
{
    // A name with a slash is made absolute against the current directory and is not checked for
    // existence here; start_stdio_transport then fails if it cannot run it.
    if (name.find('/') != std::string::npos)
        return std::filesystem::absolute(name);
    const char* path = std::getenv("PATH");
    // Without PATH a fixed pair of system directories is searched; empty PATH entries are skipped
    // rather than read as the current directory.
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const auto dir = dirs.substr(0, colon);
        if (!dir.empty()) {
            auto candidate = std::filesystem::path(dir) / name;
            // The first entry in PATH order that is executable and not a directory wins.
            if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
                return candidate;
        }
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    return std::nullopt;
}

// Lists and calls over a started session.
core::Task<Result<void>> use_session(mcp::Session& session, const Options& options, core::Json& printed_tools)
{
    // The server line is printed on every call, so run_http prints it once per attempt that got
    // past the handshake.
    print_line({ { "server",
        { { "protocolVersion", session.server().protocol_version },
            { "serverInfo", session.server().server_info } } } });
    // printed_tools lives across run_http's retries: once the listing was printed it is not listed
    // again, so a retry after a refused tool call prints only the server line and the result.
    if (printed_tools.is_null()) {
        auto listed = co_await session.list_tools();
        const auto tools = CO_TRY(listed);
        for (const auto& tool : tools)
            print_line({ { "tool", tool } });
        printed_tools = true;
    }
    if (options.call_name) {
        // The tool call has its own 60 second deadline, but the whole run still ends at
        // --deadline; the arguments are copied because options is const.
        auto called = co_await session.call_tool(*options.call_name, options.call_arguments, 60s);
        const Json result = CO_TRY(called);
        print_line({ { "result", result } });
    }
    co_return Result<void> {};
}

core::Task<int> run_stdio(const Options& options)
{
    auto program = resolve_program(options.command.front());
    if (!program) {
        say("no program \"" + options.command.front() + "\" on PATH");
        co_return kGaveUp;
    }
    mcp::StdioServerSpec spec;
    spec.program = *program;
    spec.args.assign(options.command.begin() + 1, options.command.end());
    // Entries without '=' are skipped; the server gets the probe's whole environment otherwise.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string_view::npos)
            spec.environment.push_back({ std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)) });
    }
    // The handler captures nothing, so it stays valid however long after the transport is dropped
    // the stream keeps ending.
    spec.on_stderr_line = [](std::string line) { std::cerr << "server: " << line << std::endl; };
    auto transport = co_await mcp::start_stdio_transport(std::move(spec));
    if (!transport) {
        say("could not start the server: " + transport.error().text());
        co_return kGaveUp;
    }
    // No request handlers or notification handler: the session still answers "ping" and refuses
    // other server requests.
    auto session = co_await mcp::Session::start(std::move(*transport), {}, 30s);
    if (!session) {
        say("initialize failed: " + session.error().text());
        co_return kGaveUp;
    }
    Json printed;
    auto used = co_await use_session(**session, options, printed);
    if (!used) {
        say(used.error().text());
        co_return kGaveUp;
    }
    co_return kDone;
}

// Plays the browser for --headless-authorize: fetches the authorization page and follows its redirect, but only
// into our own loopback listener.
class HeadlessBrowser final : public oauth::BrowserOpener {
public:
    // The client is kept by value and copied into every visit, so a visit still running needs
    // nothing from this object.
    explicit HeadlessBrowser(core::HttpClient http)
        : m_http(std::move(http))
    {
    }
    // Returns success as soon as the visit is spawned; a visit that fails only says so on standard
    // error, and the flow then never sees its callback.
    Result<void> open(const std::string& url) override
    {
        core::spawn(visit(m_http, url));
        return {};
    }

private:
    static core::Task<void> visit(core::HttpClient http, std::string url)
    {
        core::HttpRequest page;
        page.url = std::move(url);
        page.timeout = 30s;
        auto answered = co_await core::send_cancellable(http, std::move(page));
        if (!answered) {
            say("the authorization page could not be fetched: " + answered.error().text());
            co_return;
        }
        auto location = answered->header("Location");
        // Only a 3xx answer with a Location header is followed; a page that shows a login form
        // ends here.
        if (answered->status < 300 || answered->status > 399 || !location) {
            say("the authorization page did not redirect (HTTP " + std::to_string(answered->status) + ")");
            co_return;
        }
        if (!location->starts_with("http://127.0.0.1:") || location->find("/callback?") == std::string_view::npos) {
            say("the authorization page redirected elsewhere than our callback");
            co_return;
        }
        core::HttpRequest callback;
        callback.url = std::string(*location);
        callback.timeout = 30s;
        (void)co_await core::send_cancellable(http, std::move(callback));
    }
    core::HttpClient m_http;
};

// Opens the user's browser with xdg-open (an argument list, no shell).
class DesktopBrowser final : public oauth::BrowserOpener {
public:
    // Returns once fork succeeded; whether xdg-open could be run or opened anything is not
    // reported back.
    Result<void> open(const std::string& url) override
    {
        auto program = resolve_program("xdg-open");
        if (!program)
            return fail(Error::message("NotFound"));
        const pid_t pid = ::fork();
        if (pid < 0)
            return fail(Error::message("Other"));
        if (pid == 0) {
            ::execl(program->c_str(), "xdg-open", url.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return {};
    }
};

// What the server said when it refused a request's credentials.
struct Refusal {
    // on_refused may run on another thread than run_http, so status and challenge are only touched
    // under this mutex. A status of 0 means no refusal was seen.
    std::mutex mutex;
    long status { 0 };
    std::string challenge;
};

core::Task<int> run_http(const Options& options)
{
    auto made = core::HttpClient::create();
    if (!made) {
        say(made.error().text());
        co_return kGaveUp;
    }
    core::HttpClient http = std::move(*made);
    auto store = std::make_shared<oauth::MemoryCredentialStore>();
    std::shared_ptr<oauth::TokenSource> tokens;
    auto refusal = std::make_shared<Refusal>();
    std::shared_ptr<oauth::BrowserOpener> browser;
    if (options.headless_authorize)
        browser = std::make_shared<HeadlessBrowser>(http);
    else
        browser = std::make_shared<DesktopBrowser>();
    // sign_ins counts OAuth flows run; refreshed says whether the token of the current sign-in was
    // already refreshed once.
    int sign_ins = 0;
    bool refreshed = false;
    Json printed;
    for (;;) {
        {
            // Cleared before each attempt so that a refusal left over from the previous attempt is
            // not taken as the cause of this one's failure.
            std::lock_guard lock(refusal->mutex);
            refusal->status = 0;
            refusal->challenge.clear();
        }
        mcp::HttpServerSpec spec;
        spec.url = *options.url;
        // Records the last authorization value handed to the transport, so after_refusal can be
        // told which token the server refused.
        auto last_value = std::make_shared<std::string>();
        // Before the first sign-in there is no token source and requests go out without
        // authorization.
        if (tokens) {
            spec.authorization = [tokens, last_value]() -> core::Task<Result<std::optional<std::string>>> {
                auto value = co_await tokens->authorization();
                if (value && *value)
                    *last_value = **value;
                co_return value;
            };
        }
        spec.on_refused = [refusal](long status, std::string challenge) {
            std::lock_guard lock(refusal->mutex);
            refusal->status = status;
            refusal->challenge = std::move(challenge);
        };
        auto transport = mcp::start_http_transport(http, std::move(spec));
        if (!transport) {
            say(transport.error().text());
            co_return kGaveUp;
        }
        // Replaced on both branches below; the placeholder text is never printed.
        Result<void> used = fail(Error::message("not started"));
        auto session = co_await mcp::Session::start(std::move(*transport), {}, 30s);
        if (session)
            used = co_await use_session(**session, options, printed);
        else
            used = fail(Error(session.error().kind(), "initialize failed: " + session.error().text()));
        if (used)
            co_return kDone;
        long status = 0;
        std::string challenge;
        {
            std::lock_guard lock(refusal->mutex);
            status = refusal->status;
            challenge = refusal->challenge;
        }
        // A failure without a refusal (network, server error, timeout of a request) is final.
        if (status == 0) {
            say(used.error().text());
            co_return kGaveUp;
        }
        say("the server refused the credentials (HTTP " + std::to_string(status) + ")");
        const auto read = oauth::parse_bearer_challenge(challenge);
        const bool insufficient = read.error == "insufficient_scope";
        // A refused token is refreshed once before signing in again.
        if (tokens && !insufficient && !refreshed) {
            refreshed = true;
            auto again = co_await tokens->after_refusal(*last_value);
            if (again && *again) {
                say("refreshed the token");
                continue;
            }
        }
        if (sign_ins == kMostSignIns) {
            say("gave up after " + std::to_string(kMostSignIns) + " sign-ins");
            co_return kGaveUp;
        }
        ++sign_ins;
        refreshed = false;
        oauth::OauthFlowRequest request;
        request.server_url = *options.url;
        if (options.client_id)
            request.client
                = oauth::ClientIdentity { .client_id = *options.client_id, .client_secret = options.client_secret };
        // The scope named in the challenge wins over --scope.
        request.scopes = read.scope ? split_scopes(*read.scope) : options.scopes;
        request.challenge = challenge;
        auto signed_in = co_await oauth::run_oauth_flow(http, std::move(request), browser, store);
        if (!signed_in) {
            say("sign-in failed: " + signed_in.error().text());
            co_return kGaveUp;
        }
        say("signed in");
        // The next pass builds a new transport whose authorization comes from this source; the
        // session of this pass was dropped at the end of the loop body, closing its transport.
        tokens = std::make_shared<oauth::TokenSource>(
            http, signed_in->discovery.server, signed_in->discovery.resource, store);
    }
}

core::Task<Result<int>> run(Options options)
{
    auto work = [](Options options) -> core::Task<int> {
        if (options.url)
            co_return co_await run_http(options);
        co_return co_await run_stdio(options);
    };
    // Read before options is moved into the work task.
    const auto deadline = options.deadline;
    // One deadline over the whole run, sign-ins included; a failure of with_timeout reaches main
    // through CO_TRY and ends the probe with status 1.
    auto outcome = co_await core::with_timeout(work(std::move(options)), deadline);
    const int code = CO_TRY(outcome);
    co_return code;
}

} // namespace

int main(int argc, char** argv)
{
    auto options = parse(argc, argv);
    if (!options)
        return kBadUsage;
    auto outcome = core::block_on(run(std::move(*options)));
    if (!outcome) {
        say(outcome.error().text());
        // Leave at once: work still running (a child, a transfer) must not hold the exit up.
        std::cout.flush();
        // _Exit runs no destructors and flushes no streams, hence the flush just before.
        std::_Exit(kGaveUp);
    }
    std::cout.flush();
    std::_Exit(*outcome);
}
