/*
 * Runs the probe binary as a child process against MCP servers started under node, and checks its
 * exit code, the JSON lines it prints and its stderr log. probe() parses every stdout line as
 * strict JSON until output ends or 60 seconds pass without a line, then waits for the exit.
 * ProbeRun::line_with returns the value under a key from the first line that has that key. The
 * fixture clears the proxy variables, and probe() passes them to each child without a value.
 * Servers are either NodePeer fixtures, whose logs count_entries tallies, or the SDK's example
 * servers on port 3000.
 */
#include "core/http.h"
#include "core/json.h"

#include "support/child_process.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo {
namespace {

using core::Json;

const std::string kEverythingServer
    = std::string(ZV_TESTS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
// The scripted server takes a mode name as its argument, such as "silent-initialize" in the
// deadline test.
const std::string kScriptedServer = std::string(ZV_TESTS_DIR) + "/peers/mcp_scripted_server.js";
const std::string kHttpFixture = std::string(ZV_TESTS_DIR) + "/peers/mcp_http_server.mjs";
const std::string kOauthFixture = std::string(ZV_TESTS_DIR) + "/peers/oauth_mcp_server.mjs";

// exit_code stays -1 when the probe does not exit within the wait; lines holds only the stdout
// lines that parsed.
struct ProbeRun {
    int exit_code { -1 };
    std::vector<Json> lines;
    std::string log;

    // Returns the value under the key, not the whole line, and only from the first line that has
    // it; callers assert it is present before dereferencing.
    std::optional<Json> line_with(std::string_view key) const
    {
        for (const auto& line : lines) {
            if (line.contains(key))
                return line[std::string(key)];
        }
        return std::nullopt;
    }
};

ProbeRun probe(std::vector<std::string> args, const test::TempDir& dir)
{
    // The counter is shared by every run in the process, so the log files are named probe-1.log,
    // probe-2.log and so on, and runs sharing one directory never overwrite each other's log.
    static int runs = 0;
    std::vector<std::string> argv { ZV_PROBE_BIN };
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess child(argv, { { "http_proxy", std::nullopt }, { "all_proxy", std::nullopt } },
        dir.path() / ("probe-" + std::to_string(++runs) + ".log"));
    ProbeRun run;
    // A line that is not JSON fails the test, but reading goes on, so the exit code and log are
    // still collected for the failure message.
    while (auto line = child.read_line(std::chrono::seconds(60))) {
        auto parsed = core::parse_strict_json(*line);
        EXPECT_TRUE(parsed) << *line;
        if (parsed)
            run.lines.push_back(std::move(*parsed));
    }
    // value_or(-1) turns a probe that outlives the 60-second wait into an exit code that fails
    // every expectation on it.
    run.exit_code = child.wait(std::chrono::seconds(60)).value_or(-1);
    run.log = child.stderr_text();
    return run;
}

// Counts the log entries that hold the key; for example, two "register" entries mean two client
// registrations.
std::size_t count_entries(const Json& log, std::string_view key)
{
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const Json& e) { return e.contains(key); }));
}

class McpProbe : public ::testing::Test {
protected:
    // The proxy variables stay cleared while each test runs; m_dir collects the logs of the probes
    // and servers it starts.
    test::ScopedEnv m_no_http_proxy { "http_proxy", nullptr };
    test::ScopedEnv m_no_all_proxy { "all_proxy", nullptr };
    test::TempDir m_dir;
};

TEST_F(McpProbe, ListsAndCallsOverStdioAndHttp)
{
    // Everything after "--" is the server's command line: node, the reference server script and
    // its "stdio" argument; --call names the tool and its JSON input.
    auto stdio = probe(
        { "--call", "echo", R"({"message":"hi"})", "--stdio", "--", ZV_NODE_BIN, kEverythingServer, "stdio" }, m_dir);
    EXPECT_EQ(stdio.exit_code, 0) << stdio.log;
    ASSERT_TRUE(stdio.line_with("result")) << stdio.log;
    EXPECT_EQ((*stdio.line_with("result"))["content"][0]["text"], "Echo: hi");
    // More than five lines with a "tool" key show that the tool listing was printed as well as the
    // call.
    EXPECT_GT(
        std::count_if(stdio.lines.begin(), stdio.lines.end(), [](const Json& l) { return l.contains("tool"); }), 5);

    test::NodePeer http(kHttpFixture, {}, m_dir);
    // Over HTTP, the server URL is the last argument and no --stdio is given.
    auto over_http = probe({ "--call", "echo", R"({"message":"web"})", http.url() }, m_dir);
    EXPECT_EQ(over_http.exit_code, 0) << over_http.log;
    ASSERT_TRUE(over_http.line_with("server"));
    // The probe's "server" line reports the protocol version, and the HTTP fixture is expected to
    // answer with this one.
    EXPECT_EQ((*over_http.line_with("server"))["protocolVersion"], "2025-11-25");
    ASSERT_TRUE(over_http.line_with("result")) << over_http.log;
    EXPECT_EQ((*over_http.line_with("result"))["content"][0]["text"], "Echo: web");
}

TEST_F(McpProbe, SignsInHeadlesslyAndRefreshesExpiredTokens)
{
    // Tokens live one second: every request after the sign-in refreshes first (rotating refresh tokens).
    test::NodePeer server(kOauthFixture, { "--token-seconds", "1" }, m_dir);
    // With one-second tokens, the echo call must go through a refresh after the headless sign-in.
    auto run = probe({ "--headless-authorize", "--call", "echo", R"({"message":"signed"})", server.url() }, m_dir);
    EXPECT_EQ(run.exit_code, 0) << run.log;
    ASSERT_TRUE(run.line_with("result")) << run.log;
    EXPECT_EQ((*run.line_with("result"))["content"][0]["text"], "Echo: signed");
    auto seen = server.log();
    // Exactly one registration: refreshing reuses the registered client instead of registering
    // again.
    EXPECT_EQ(count_entries(seen, "register"), 1u);
    // At least one token request with grant_type refresh_token shows that an expired token was
    // refreshed, not replaced by a new sign-in.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Json& e) {
        return e.contains("token") && e["token"]["grant_type"] == "refresh_token";
    })) << seen.dump();
}

TEST_F(McpProbe, SignsInAgainForAnInsufficientScopeAtMostThreeTimes)
{
    {
        // The server demands scope mcp:extra, so the first token is insufficient and the probe
        // signs in a second time; the run still exits 0.
        test::NodePeer server(kOauthFixture, { "--required-scope", "mcp:extra" }, m_dir);
        auto run = probe({ "--headless-authorize", "--call", "echo", R"({"message":"x"})", server.url() }, m_dir);
        EXPECT_EQ(run.exit_code, 0) << run.log;
        auto seen = server.log();
        EXPECT_EQ(count_entries(seen, "register"), 2u) << seen.dump();
        // Searching from the end finds the last registration, the second sign-in, which must ask
        // for the scope the server demanded.
        const auto second
            = std::find_if(seen.rbegin(), seen.rend(), [](const Json& e) { return e.contains("register"); });
        EXPECT_EQ((*second)["register"]["scope"], "mcp:extra");
    }
    // This server never accepts any scope, so the probe stops after its third sign-in, exits 1 and
    // has registered once per sign-in.
    test::NodePeer stubborn(kOauthFixture, { "--always-insufficient" }, m_dir);
    auto run = probe({ "--headless-authorize", "--call", "echo", R"({"message":"x"})", stubborn.url() }, m_dir);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.log.find("gave up after 3 sign-ins"), std::string::npos) << run.log;
    EXPECT_EQ(count_entries(stubborn.log(), "register"), 3u);
}

// The SDK's own example servers, on their fixed ports 3000 (and 3001 for the demo authorization server).
TEST_F(McpProbe, TheSdksExampleServers)
{
    const std::string examples
        = std::string(ZV_TESTS_DIR) + "/node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/";
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::string> probe_args;
        const char* expected_text; // of the first content block, "" when no call is made
    };
    for (const Case& c : {
             Case { .name = "demo OAuth, signed in headlessly",
                    .server = { examples + "simpleStreamableHttp.js", "--oauth" },
                    .probe_args = { "--headless-authorize", "--call", "greet", R"({"name":"probe"})" },
                    .expected_text = "Hello, probe!" },
             Case { .name = "JSON answers",
                    .server = { examples + "jsonResponseStreamableHttp.js" },
                    .probe_args = { "--call", "greet", R"({"name":"json"})" },
                    .expected_text = "Hello, json!" },
             Case { .name = "stateless",
                    .server = { examples + "simpleStatelessStreamableHttp.js" },
                    .probe_args = {},
                    .expected_text = "" },
         }) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv { ZV_NODE_BIN };
        argv.insert(argv.end(), c.server.begin(), c.server.end());
        test::ChildProcess server(argv, {}, m_dir.path() / (std::string(c.name) + ".log"));
        // The example servers listen on a fixed port, so the probe starts only after "MCP "
        // appears in the server's output.
        ASSERT_TRUE(server.read_until("MCP ")) << server.stderr_text();
        auto args = c.probe_args;
        // Port 3000 is where the SDK's examples listen, so the URL is appended after the case's
        // own options.
        args.push_back("http://localhost:3000/mcp");
        auto run = probe(args, m_dir);
        EXPECT_EQ(run.exit_code, 0) << run.log;
        EXPECT_TRUE(run.line_with("tool")) << run.log;
        // An empty expected_text means the case only lists tools, as the stateless server does
        // here.
        if (*c.expected_text) {
            ASSERT_TRUE(run.line_with("result")) << run.log;
            EXPECT_EQ((*run.line_with("result"))["content"][0]["text"], c.expected_text);
        }
        ::kill(server.pid(), SIGKILL);
        // The server is killed and reaped before the next case, whose server needs the same port
        // 3000.
        server.wait();
    }
}

TEST_F(McpProbe, BadUsageAndTheDeadline)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    // Every malformed command line must exit with 2, which keeps usage errors apart from the exit
    // code 1 of a run that fails.
    for (const Case& c : {
             Case { .name = "nothing", .args = {} },
             Case { .name = "URL not last", .args = { "http://127.0.0.1:1/mcp", "--headless-authorize" } },
             Case { .name = "unknown option", .args = { "--verbose", "http://127.0.0.1:1/mcp" } },
             Case { .name = "stdio without --", .args = { "--stdio", "node" } },
             Case { .name = "URL and stdio", .args = { "http://127.0.0.1:1/mcp", "--stdio", "--", "node" } },
             Case { .name = "deadline zero", .args = { "--deadline", "0", "http://127.0.0.1:1/mcp" } },
             Case { .name = "call without JSON", .args = { "--call", "echo", "{", "http://127.0.0.1:1/mcp" } },
             Case { .name = "secret without id", .args = { "--client-secret", "s", "http://127.0.0.1:1/mcp" } },
         }) {
        EXPECT_EQ(probe(c.args, m_dir).exit_code, 2) << c.name;
    }
    // A server that never answers initialize: the probe gives up at its deadline.
    auto silent
        = probe({ "--deadline", "1", "--stdio", "--", ZV_NODE_BIN, kScriptedServer, "silent-initialize" }, m_dir);
    // With a one-second deadline and a server that never answers initialize, the probe exits 1 and
    // logs "timed out" rather than hanging.
    EXPECT_EQ(silent.exit_code, 1);
    EXPECT_NE(silent.log.find("timed out"), std::string::npos) << silent.log;
}

} // namespace
} // namespace zelvo
