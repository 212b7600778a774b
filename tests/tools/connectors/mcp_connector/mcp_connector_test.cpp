// The tool server connector against real servers on this machine: server-everything and the scripted server over
// stdio, the HTTP fixture with a bearer token and secret headers, and the OAuth fixture signed in through our own
// loopback listener and through the deep link. Secrets go to the real secret store (the keyring session the cases
// share: tests/support/with-keyring.sh).

#include "tools/connectors/mcp/mcp_connector.h"

#include "core/http_task.h"
#include "core/json.h"
#include "oauth/callback_channel.h"
#include "support/free_port.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"
#include "support/token_expiry.h"
#include "tools/auth/pending_deletes.h"
#include "tools/command_path/command_path.h"
#include "tools/connectors/mcp/connector_calls.h"
#include "tools/connectors/mcp/credentials.h"
#include "tools/connectors/mcp/scripted_store.h"
#include "tools/connectors/mcp/tool_cache.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::tools::connectors::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using test::ScopedEnv;
using test::TempDir;

// The everything server from the tests' node modules and three test peers: the scripted stdio
// server, the HTTP fixture and the OAuth fixture. Each test starts the one it needs.
const std::string kEverything
    = std::string(ZV_TESTS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kScripted = std::string(ZV_TESTS_DIR) + "/peers/mcp_scripted_server.js";
const std::string kHttpFixture = std::string(ZV_TESTS_DIR) + "/peers/mcp_http_server.mjs";
const std::string kOAuthFixture = std::string(ZV_TESTS_DIR) + "/peers/oauth_mcp_server.mjs";

using test::free_port;
using test::NodePeer;

// Creates a new HTTP client on every call; contexts and each browser visit get their own.
core::HttpClient http_client()
{
    return core::HttpClient::create().value();
}

// Plays the user's browser: fetches the authorization page and follows its redirect, into our loopback listener,
// or onto the process's deep-link channel for a "korvan-zelvo:" redirect. Counts the pages it was given.
class ScriptedBrowser final : public oauth::BrowserOpener {
public:
    // Counts the page, then spawns the visit without waiting for it, so open returns at once the
    // way a browser launch would, and the sign-in goes on while the connector waits for its
    // callback.
    Result<void> open(const std::string& url) override
    {
        ++opened;
        core::spawn(visit(url));
        return {};
    }
    // Tests read it after connect returns to check whether, and how often, a sign-in opened the
    // browser.
    std::atomic<int> opened { 0 };

private:
    // The url is taken by value, so the coroutine frame owns its own copy for as long as the visit
    // runs.
    static core::Task<void> visit(std::string url)
    {
        core::HttpRequest page;
        page.url = std::move(url);
        page.timeout = 30s;
        // A failed request or a page without a Location header ends the visit quietly; the
        // connector then gets no callback and its callback wait runs out.
        auto answered = co_await core::send_cancellable(http_client(), std::move(page));
        if (!answered)
            co_return;
        auto location = answered->header("Location");
        if (!location)
            co_return;
        // A redirect to the application's own scheme cannot be fetched over HTTP. It is parsed and
        // published on the process-wide callback channel, where a deep-link sign-in listens. A URI
        // that does not parse is dropped.
        if (location->starts_with("korvan-zelvo:")) {
            auto parsed = boost::urls::parse_uri(*location);
            if (parsed)
                oauth::oauth_callback_channel().publish(boost::urls::url(*parsed));
            co_return;
        }
        // Any other Location is taken as the loopback listener's callback URL; fetching it hands
        // over the redirect, and the response is ignored.
        core::HttpRequest callback;
        callback.url = std::string(*location);
        callback.timeout = 30s;
        (void)co_await core::send_cancellable(http_client(), std::move(callback));
    }
};

// The pending-deletes queue lives in one folder for the whole process (set once).
void use_pending_deletes_folder()
{
    // Function-local statics are initialised once per process, so the first fixture creates and
    // registers the folder and every later test reuses it. The comma expression lets a void call
    // initialise the bool.
    static TempDir folder;
    static const bool set = (auth::set_pending_deletes_dir(folder.path()), true);
    (void)set;
}

// Each test gets its own temporary directory, with XDG_CONFIG_HOME and LOCALAPPDATA pointed inside
// it, so the tool caches of account "user-1" start empty. Members are initialised before the
// constructor body runs, so m_account is set when the store is made from it.
class McpConnectorTest : public ::testing::Test {
protected:
    McpConnectorTest()
    {
        use_pending_deletes_folder();
        m_account_store = auth::AccountSecretStore::for_account(m_account);
        m_browser = std::make_shared<ScriptedBrowser>();
    }

    // Each context gets a newly found free port for the loopback callback and gives the browser
    // side 60s to deliver the redirect.
    McpConnectorContext context()
    {
        McpConnectorContext context { .http = http_client(), .browser = m_browser };
        context.callback_ports = { free_port() };
        context.callback_wait = 60s;
        return context;
    }

    // Over the account's secret store, or over `store` when one is given.
    std::shared_ptr<McpConnector> build(McpServerConfig config, std::optional<McpConnectorContext> given = {},
        std::shared_ptr<const auth::SecretStore> store = nullptr)
    {
        // A given context replaces the default entirely, so a test that changes one deadline
        // starts from context() and then edits it.
        auto made = given ? std::move(*given) : context();
        return blocking::build(std::move(made), m_account, std::move(config), store ? store : m_account_store);
    }

    // Every stdio server runs the node binary with the script as its first argument. secret_env
    // names variables whose values come from what connect stored, not from env.
    static McpServerConfig stdio(std::string id, std::vector<std::string> args,
        std::map<std::string, std::string> env = {}, std::vector<std::string> secret_env = {})
    {
        return McpServerConfig { .id = std::move(id),
            .display_name = "Local",
            .description = std::nullopt,
            .transport = McpStdioConfig { .command = ZV_NODE_BIN,
                .args = std::move(args),
                .env = std::move(env),
                .secret_env = std::move(secret_env) } };
    }

    static McpServerConfig http(
        std::string id, std::string url, HttpAuth auth, std::map<std::string, std::string> request_headers = {})
    {
        return McpServerConfig { .id = std::move(id),
            .display_name = "Remote",
            .description = "over HTTP",
            .transport = McpHttpConfig {
                .url = std::move(url), .auth = std::move(auth), .request_headers = std::move(request_headers) } };
    }

    // Blocking wrappers around the connector's tasks, so each test reads as a straight sequence of
    // steps.
    static ToolResult<void> open(McpConnector& connector) { return blocking::open(connector); }
    static void close(McpConnector& connector) { blocking::close(connector); }
    static ToolResult<Json> call(McpConnector& connector, std::string name, Json input)
    {
        return blocking::call(connector, std::move(name), std::move(input));
    }
    static ToolResult<Json> call_read_only(McpConnector& connector, std::string name, Json input)
    {
        return blocking::call_read_only(connector, std::move(name), std::move(input));
    }
    static tl::expected<bool, ConnectorAuthError> connect(
        McpConnector& connector, std::optional<Json> credentials, bool background = false)
    {
        return blocking::connect(connector, std::move(credentials), background);
    }
    // Reads straight from the account's store, not through the connector, so tests can check what
    // the connector wrote or deleted; an absent secret gives nullopt.
    std::optional<std::string> secret(std::string name) const
    {
        auto read = core::block_on(m_account_store->read_secret(std::move(name))).value();
        if (!read)
            return std::nullopt;
        return std::string(read->view());
    }

    // A set, so the checks ignore both the listing order and the number of tools.
    static std::set<std::string> tool_names(const McpConnector& connector)
    {
        std::set<std::string> names;
        for (const auto& tool : connector.tools())
            names.insert(tool.name);
        return names;
    }

    TempDir m_dir;
    ScopedEnv m_config_home { "XDG_CONFIG_HOME", (m_dir / "config").c_str() };
    ScopedEnv m_secrets_home { "LOCALAPPDATA", (m_dir / "local").c_str() };
    account::AccountId m_account = account::validate_account_id("user-1").value();
    std::shared_ptr<const auth::SecretStore> m_account_store;
    std::shared_ptr<ScriptedBrowser> m_browser;
};

// Returns the text of the first content block whose type is "text", or "" when there is none.
// echo_params of the scripted server puts the params it received there as JSON text.
std::string first_text(const Json& result)
{
    for (const auto& block : result.at("content")) {
        if (block.value("type", "") == "text")
            return block.value("text", "");
    }
    return "";
}

// Gives the error message of a failed open for assertion output, or "" on success.
std::string why(const ToolResult<void>& result)
{
    return result ? "" : result.error().message();
}

// A failed call marks the test failed but does not stop it. It returns "", so the caller's
// emptiness or parse check fails as well.
std::string scripted_params(const ToolResult<Json>& result)
{
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? first_text(*result) : "";
}

TEST_F(McpConnectorTest, ServerEverythingOverStdioListsCachesCallsAndFallsBackToTheCache)
{
    auto connector = build(stdio("everything", { kEverything, "stdio" }));
    // No cache exists for this id yet. A server that needs no secrets has no status to show and no
    // setup to ask for.
    EXPECT_TRUE(connector->tools().empty()) << "never listed: nothing cached yet";
    EXPECT_EQ(connector->status(), std::nullopt);
    EXPECT_EQ(connector->setup(), nullptr) << "a stdio server without secret variables asks for nothing";
    auto descriptor = connector->descriptor();
    // The descriptor id is the server id with "mcp-" in front; the same prefix appears in error
    // texts and secret keys below.
    EXPECT_EQ(descriptor.id, "mcp-everything");
    EXPECT_EQ(descriptor.version, "1.0.0");
    EXPECT_EQ(std::get<McpStdioTransport>(std::get<AuthMcpServer>(descriptor.auth).transport).args,
        (std::vector<std::string> { kEverything, "stdio" }));

    // The first open starts the process, lists the tools and writes the list to this account's
    // cache file for the id.
    auto opened_first = open(*connector);
    ASSERT_TRUE(opened_first) << opened_first.error().message();
    auto listed = connector->tools();
    auto names = tool_names(*connector);
    EXPECT_TRUE(names.contains("echo") && names.contains("get-tiny-image") && names.contains("get-env"));
    ASSERT_TRUE(fs::exists(tool_cache_path(m_account, "everything").value()));
    // Opening again while the session is live succeeds without a new handshake being needed.
    EXPECT_TRUE(open(*connector)) << "an open session opens at once";

    auto echoed = call(*connector, "echo", Json { { "message", "hi" } });
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(first_text(*echoed), "Echo: hi");

    auto image = call(*connector, "get-tiny-image", Json::object());
    ASSERT_TRUE(image) << image.error().message();
    bool has_image = false;
    for (const auto& block : image->at("content")) {
        if (block.value("type", "") == "image") {
            has_image = true;
            EXPECT_EQ(block.value("mimeType", ""), "image/png");
            // The image arrives as a PNG block whose data is longer than 100 characters, so real
            // image content came through the call.
            EXPECT_GT(block.value("data", "").size(), 100u);
        }
    }
    EXPECT_TRUE(has_image) << image->dump();

    close(*connector);
    EXPECT_FALSE(connector->has_session());
    // Once closed, the connector keeps offering the list its last open cached.
    EXPECT_EQ(connector->tools(), listed) << "closed: the list the last open cached";

    // A new connector of the same server starts from that cache.
    auto rebuilt = build(stdio("everything", { kEverything, "stdio" }));
    // A newly built connector for the same id reads that cache before any open.
    EXPECT_EQ(rebuilt->tools(), listed);
}

TEST_F(McpConnectorTest, TheEnvironmentToolSeesOnlyAllowListedConfiguredAndSecretVariables)
{
    // Set only in the test process, so the check below shows the child does not inherit arbitrary
    // variables.
    ScopedEnv hidden { "ZELVO_TEST_HIDDEN_VARIABLE", "not for servers" };
    ScopedEnv lang { "LANG", "C.UTF-8" };
    const std::string configured_path = "/zelvo-test/bin:/usr/bin";
    auto config = stdio("env", { kEverything, "stdio" }, { { "PLAIN_SETTING", "plain" }, { "PATH", configured_path } },
        { "SECRET_SETTING" });
    auto connector = build(config);
    // A secret variable that is not stored yet leaves the connector "Not connected" with a setup
    // to show, and open fails as NotAuthenticated.
    EXPECT_EQ(connector->status(), "Not connected");
    ASSERT_NE(connector->setup(), nullptr);
    auto refused = open(*connector);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ToolErrorKind::NotAuthenticated);

    // connect stores the secret variable, the connector reports itself connected, and the status
    // clears.
    auto connected = connect(*connector, Json { { "env", { { "SECRET_SETTING", "from the store" } } } });
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_TRUE(*connected);
    EXPECT_EQ(connector->status(), std::nullopt);

    auto result = call(*connector, "get-env", Json::object());
    ASSERT_TRUE(result) << result.error().message();
    // What the tool returns is the child's environment: compared here, never printed.
    const Json env = Json::parse(first_text(*result));
    EXPECT_TRUE(env.value("PLAIN_SETTING", "") == "plain") << "PLAIN_SETTING";
    EXPECT_TRUE(env.value("SECRET_SETTING", "") == "from the store") << "SECRET_SETTING";
    EXPECT_TRUE(env.value("PATH", "") == configured_path) << "a configured PATH wins over the search path";
    EXPECT_TRUE(env.contains("LANG")) << "LANG is allow-listed";
    EXPECT_FALSE(env.contains("ZELVO_TEST_HIDDEN_VARIABLE"));
    // Every variable the child sees must be one of the three configured names or pass
    // is_allowed_env_var; anything else from the test's environment would fail here.
    for (const auto& [name, value] : env.items()) {
        (void)value;
        const bool configured = name == "PLAIN_SETTING" || name == "SECRET_SETTING" || name == "PATH";
        EXPECT_TRUE(configured || is_allowed_env_var(name)) << name << " reached the server";
    }
}

TEST_F(McpConnectorTest, AnEmptyStoredSecretVariableStartsNothing)
{
    auto connector = build(stdio("empty", { kScripted }, {}, { "API_KEY" }));
    // Typed with another name's case: nothing is written, so the setup is still missing.
    auto connected = connect(*connector, Json { { "env", { { "api_key", "x" } } } });
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind(), ConnectorAuthErrorKind::RequiresSetup);
    // Writes an empty value straight under the key the connector uses ("mcp-", id, ":env:", name).
    // The open treats it as not set: NotAuthenticated, and no session is left.
    ASSERT_TRUE(core::block_on(m_account_store->write_secret("mcp-empty:env:API_KEY", core::SecretBytes::copy_of(""))));
    auto opened = open(*connector);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ToolErrorKind::NotAuthenticated);
    EXPECT_FALSE(connector->has_session());
}

TEST_F(McpConnectorTest, ArgumentsGoOnlyWithAnObjectInputAndAnErrorResultIsAResult)
{
    auto connector = build(stdio("scripted", { kScripted }));
    // A call opens the session itself when there is none. A null input sends no arguments member
    // at all, while an empty object sends an empty arguments object.
    auto without = Json::parse(scripted_params(call(*connector, "echo_params", nullptr)));
    EXPECT_FALSE(without.contains("arguments")) << without.dump();
    auto with = Json::parse(scripted_params(call(*connector, "echo_params", Json::object())));
    EXPECT_EQ(with.at("arguments"), Json::object()) << with.dump();

    // A tool result flagged isError comes back as a successful ToolResult carrying the flag, not
    // as a ToolError.
    auto failed = call(*connector, "fails", Json::object());
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ(failed->value("isError", false), true) << failed->dump();
}

TEST_F(McpConnectorTest, AServerThatDiesMidCallIsUnreachableAndAFreshProcessServesTheNextCall)
{
    auto connector = build(stdio("dies", { kScripted }));
    // "die" ends the server process during the call. The call fails as Unreachable, with the
    // connector id as the prefix of the text.
    auto died = call(*connector, "die", Json::object());
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error().kind(), ToolErrorKind::Unreachable);
    EXPECT_TRUE(died.error().text().starts_with("mcp-dies: ")) << died.error().text();

    // After close, the next call starts a new process and is answered.
    close(*connector);
    EXPECT_FALSE(scripted_params(call(*connector, "echo_params", Json::object())).empty());
}

TEST_F(McpConnectorTest, DeadlinesOfTheHandshakeAndOfACall)
{
    auto quick = context();
    // Both deadlines are short, and the script never answers initialize. The open fails with the
    // handshake deadline in its text, and no session is kept.
    quick.handshake_deadline = 300ms;
    quick.call_timeout = 300ms;
    auto silent = build(stdio("silent", { kScripted, "silent-initialize" }), std::move(quick));
    auto opened = open(*silent);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ToolErrorKind::Unreachable);
    EXPECT_EQ(opened.error().text(), "mcp-silent: no response within 300ms");
    EXPECT_FALSE(silent->has_session());

    // Only the call deadline is short here, so the handshake keeps its default.
    auto short_calls = context();
    short_calls.call_timeout = 300ms;
    auto slow = build(stdio("slow", { kScripted }), std::move(short_calls));
    auto timed_out = call(*slow, "slow", Json::object());
    ASSERT_FALSE(timed_out);
    // A call that runs past its limit fails as ExecutionFailed, not Unreachable, and the session
    // stays usable for the next call.
    EXPECT_EQ(timed_out.error().kind(), ToolErrorKind::ExecutionFailed);
    EXPECT_EQ(timed_out.error().text(), "MCP tool 'slow' timed out after 300ms");
    EXPECT_FALSE(scripted_params(call(*slow, "echo_params", Json::object())).empty()) << "the session stays";
}

// A second call issued while the first holds the session. Each call alone fits the limit with room to spare (or, a
// call that never answers, ends by it), the two together do not: counted from the moment each call holds the
// session, the second answers in time; counted from its start, it would time out. The second call is issued a
// little after the first, so that the first normally takes the session first (were it the other way round, the
// outcomes would be the same).
TEST_F(McpConnectorTest, ASecondCallsLimitStartsOnlyOnceTheFirstHasReleasedTheSession)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        std::string first_tool;
        Json first_input;
        std::string first_error; // empty: answers "waited"
        int second_ms;
    };
    // First case: the second call starts at 0.5s, takes the session at about 4s and answers at
    // about 8s, which is 7.5s after its start against a 6s limit, but 4s after it took the
    // session. Second case: the first ends by the 4s limit, and the second answers 2.5s later, 6s
    // after its start against a 4s limit.
    const Case cases[] = {
        { .name = "both answer in time",
            .limit = 6s,
            .first_tool = "wait",
            .first_input = { { "ms", 4000 } },
            .first_error = "",
            .second_ms = 4000 },
        { .name = "the first never answers",
            .limit = 4s,
            .first_tool = "slow",
            .first_input = Json::object(),
            .first_error = "MCP tool 'slow' timed out after 4s",
            .second_ms = 2500 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto limited = context();
        limited.call_timeout = c.limit;
        auto connector = build(stdio("queue", { kScripted }), std::move(limited));
        // Opened before the threads start, so the timed spans include only the tool runs and not
        // the handshake.
        auto opened = open(*connector);
        ASSERT_TRUE(opened) << why(opened);

        std::optional<ToolResult<Json>> first;
        std::optional<ToolResult<Json>> second;
        // Each thread writes only its own optional, and both are joined before either optional is
        // read.
        std::thread one([&] { first = call(*connector, c.first_tool, c.first_input); });
        std::this_thread::sleep_for(500ms);
        std::thread two([&] { second = call(*connector, "wait", Json { { "ms", c.second_ms } }); });
        one.join();
        two.join();
        ASSERT_TRUE(first.has_value() && second.has_value());
        if (c.first_error.empty()) {
            ASSERT_TRUE(*first) << first->error().message();
            EXPECT_EQ(first_text(**first), "waited");
        } else {
            ASSERT_FALSE(*first);
            EXPECT_EQ(first->error().kind(), ToolErrorKind::ExecutionFailed);
            EXPECT_EQ(first->error().text(), c.first_error);
        }
        ASSERT_TRUE(*second) << second->error().message();
        EXPECT_EQ(first_text(**second), "waited");
    }
}

TEST_F(McpConnectorTest, PagesAreJoinedRepeatedNamesDroppedAndAFailedListingKeepsTheFormerTools)
{
    // The script serves three pages: "a,b", then "b,c", then "d". Joined, the repeated "b" leaves
    // none of the three names, so the list is a, c and d.
    auto paged = build(stdio("paged", { kScripted, "pages=a,b;b,c;d" }));
    auto listed = open(*paged);
    ASSERT_TRUE(listed) << why(listed);
    EXPECT_EQ(tool_names(*paged), (std::set<std::string> { "a", "c", "d" }));
    // The cache holds exactly the joined list.
    McpToolCache cache(m_account, "paged");
    EXPECT_EQ(cache.load(), paged->tools());

    // The same server id, listed once before: its cache is the former list.
    auto failing = build(stdio("paged", { kScripted, "pages=x;y", "fail-page=2" }));
    auto before = failing->tools();
    auto opened = open(*failing);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ToolErrorKind::Unreachable);
    EXPECT_TRUE(opened.error().text().starts_with("mcp-paged: listing tools failed: ")) << opened.error().text();
    EXPECT_EQ(failing->tools(), before);
    EXPECT_FALSE(failing->has_session());
}

TEST_F(McpConnectorTest, ARelativeCommandIsRefusedBeforeAnythingStarts)
{
    auto config = stdio("relative", {});
    // "./server" is refused before any process starts; the text is the shared resolution
    // formatter's text with the connector id in front.
    std::get<McpStdioConfig>(config.transport).command = "./server";
    auto opened = open(*build(config));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ToolErrorKind::Unreachable);
    EXPECT_EQ(opened.error().text(),
        "mcp-relative: "
            + format_command_resolution_error(
                { .kind = CommandResolutionError::Kind::RelativePath, .subject = "./server" }));
}

TEST_F(McpConnectorTest, AReadOnlyCallIsCheckedAgainstTheFreshlyListedTools)
{
    // The cache claims the tool only reads; the server does not say so.
    McpToolCache(m_account, "ro")
        .save({ ToolDefinition { .name = "echo_params",
            .title = std::nullopt,
            .description = "",
            .input_schema = Json::object(),
            .read_only = true,
            .open_world = false,
            .policy = ToolPolicy::Ask } });
    auto connector = build(stdio("ro", { kScripted }));
    // check_read_only answers from the cached list without opening.
    EXPECT_TRUE(connector->check_read_only("echo_params")) << "the cached list marks it";
    // call_read_only opens first and checks against the fresh listing, which lacks the mark, so
    // the call is refused as AccessDenied. has_session shows the open did run.
    auto refused = call_read_only(*connector, "echo_params", Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ToolErrorKind::AccessDenied);
    EXPECT_EQ(refused.error().text(), kReadOnlyRefusal);
    EXPECT_TRUE(connector->has_session()) << "the open ran first";
}

TEST_F(McpConnectorTest, TokenAuthenticationSendsTheStoredTokenAndTheRequestHeadersWithoutAUserAgent)
{
    NodePeer peer(kHttpFixture, { "--require-token", "s3cret-token" }, m_dir);
    // The configured request headers include an Authorization the stored token must override, a
    // plain custom header, and one with an empty value.
    auto connector = build(http("tok", peer.url(), TokenAuth { .scheme = "Bearer" },
        { { "Authorization", "Bearer overridden" }, { "X-Zelvo-Test", "one" }, { "X-Zelvo-Extra", "" } }));
    EXPECT_EQ(connector->status(), "Not connected");
    auto refused = open(*connector);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ToolErrorKind::NotAuthenticated);

    auto connected = connect(*connector, Json { { "token", "s3cret-token" } });
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_TRUE(*connected);
    auto echoed = call(*connector, "echo", Json { { "message", "hi" } });
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(first_text(*echoed), "Echo: hi");

    auto seen = peer.log();
    ASSERT_FALSE(seen.empty());
    // Only POST entries are checked. On each one the stored token wins over the configured
    // Authorization, the custom header arrives, the empty-valued header is absent, and no
    // User-Agent is sent.
    for (const auto& entry : seen) {
        if (!entry.contains("method") || entry["method"] != "POST")
            continue;
        EXPECT_EQ(entry["authorization"], "Bearer s3cret-token");
        EXPECT_EQ(entry["custom"], "one");
        EXPECT_TRUE(entry["extra"].is_null()) << "a request header with an empty value is not sent";
        EXPECT_TRUE(entry["agent"].is_null()) << "no application User-Agent: " << entry["agent"];
    }

    // A token that cannot be a header value fails before any request header is looked at.
    auto broken = build(http("broken", peer.url(), TokenAuth { .scheme = "Bearer" }, { { "Bad Name", "x" } }));
    ASSERT_TRUE(connect(*broken, Json { { "token", "line\nbreak" } }));
    auto opened = open(*broken);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ToolErrorKind::ExecutionFailed);
    EXPECT_TRUE(opened.error().text().starts_with("invalid Authorization header: ")) << opened.error().text();
    EXPECT_EQ(opened.error().text().find("line"), std::string::npos);
}

TEST_F(McpConnectorTest, SecretHeadersAreStoredOneByOneAndSentWithTheirPrefix)
{
    NodePeer peer(kHttpFixture, { "--require-token", "header-secret" }, m_dir);
    // Two secret headers: Authorization with a "Bearer " prefix and X-Zelvo-Test with none; a
    // plain X-Zelvo-Test is also configured.
    auto connector = build(http("hdr", peer.url(),
        HeadersAuth {
            .headers = { { .name = "Authorization", .prefix = "Bearer " }, { .name = "X-Zelvo-Test", .prefix = "" } } },
        { { "X-Zelvo-Test", "plain" } }));
    // Each connect stores only the headers it is given. With one of the two stored the answer is
    // RequiresSetup; the second connect supplies the other and completes the setup.
    auto partial = connect(*connector, Json { { "headers", { { "Authorization", "header-secret" } } } });
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().kind(), ConnectorAuthErrorKind::RequiresSetup);
    EXPECT_EQ(connector->status(), "Not connected");
    auto rest = connect(*connector, Json { { "headers", { { "X-Zelvo-Test", "from secret" } } } });
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_TRUE(*rest);

    auto opened_first = open(*connector);
    ASSERT_TRUE(opened_first) << opened_first.error().message();
    auto seen = peer.log();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front()["authorization"], "Bearer header-secret");
    EXPECT_EQ(seen.front()["custom"], "from secret") << "the secret header replaces the plain one";

    // forget deletes the header secrets (key "mcp-", id, ":header:", name) and sends the status
    // back to "Not connected", but the binding record stays.
    ASSERT_TRUE(blocking::forget(*connector));
    EXPECT_EQ(secret("mcp-hdr:header:Authorization"), std::nullopt);
    EXPECT_EQ(connector->status(), "Not connected");
    EXPECT_TRUE(secret("mcp-hdr:binding").has_value()) << "forget keeps the binding";
}

TEST_F(McpConnectorTest, OAuthSignsInThroughTheLoopbackListenerAndARefusedTokenWithoutRefreshIsForgotten)
{
    NodePeer peer(kOAuthFixture, {}, m_dir);
    auto connector = build(http("oauth", peer.url(), OAuthAuth {}));
    EXPECT_EQ(connector->status(), "Not connected");

    // A background connect never opens the browser, so with no stored sign-in it can only answer
    // RequiresSetup.
    auto background = connect(*connector, std::nullopt, true);
    ASSERT_FALSE(background);
    EXPECT_EQ(background.error().kind(), ConnectorAuthErrorKind::RequiresSetup);
    EXPECT_EQ(m_browser->opened.load(), 0) << "a background connect never opens the browser";

    // A foreground connect opens the browser once; the scripted browser follows the redirect to
    // the loopback listener on the context's free port.
    auto connected = connect(*connector, std::nullopt);
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_TRUE(*connected);
    EXPECT_EQ(m_browser->opened.load(), 1);
    EXPECT_EQ(connector->status(), std::nullopt);
    // The sign-in is stored under "mcp-" plus the id, in the credential record format.
    auto record = secret("mcp-oauth");
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(oauth_credential_record_from_text(*record)) << "stored as the credential record";

    auto echoed = call(*connector, "echo", Json { { "message", "signed in" } });
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(first_text(*echoed), "Echo: signed in");
    bool saw_mcp = false;
    // The fixture logs MCP requests under "mcp" and token-endpoint requests under "token". Unlike
    // the token-authenticated server above, both must carry the application's User-Agent prefix.
    for (const auto& entry : peer.log()) {
        if (entry.contains("mcp")) {
            saw_mcp = true;
            EXPECT_TRUE(entry["agent"].is_string() && entry["agent"].get<std::string>().starts_with("Zelvo-Desktop/"))
                << entry.dump();
        }
        if (entry.contains("token")) {
            EXPECT_TRUE(entry["token"]["agent"].get<std::string>().starts_with("Zelvo-Desktop/")) << entry.dump();
        }
    }
    EXPECT_TRUE(saw_mcp);

    // The server forgets every token: the handshake is refused and the refresh token is no good either.
    close(*connector);
    // /forget makes the fixture drop every token. The open is refused, the refresh fails too, the
    // record is deleted, and the status goes back to "Not connected".
    peer.post("/forget");
    auto opened = open(*connector);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ToolErrorKind::NotAuthenticated);
    EXPECT_EQ(secret("mcp-oauth"), std::nullopt);
    EXPECT_EQ(connector->status(), "Not connected");
}

TEST_F(McpConnectorTest, AnAccessTokenAboutToExpireIsRefreshedAndTheNewOneSaved)
{
    // Tokens that last 30s count as about to expire, so the first open must refresh them.
    NodePeer peer(kOAuthFixture, { "--token-seconds", "30" }, m_dir);
    auto connector = build(http("refresh", peer.url(), OAuthAuth {}));
    ASSERT_TRUE(connect(*connector, std::nullopt));
    // The record as signed in, compared after the open to show the rotated tokens replaced it.
    const auto signed_in = secret("mcp-refresh");
    auto opened_first = open(*connector);
    ASSERT_TRUE(opened_first) << opened_first.error().message();
    bool refreshed = false;
    for (const auto& entry : peer.log()) {
        if (entry.contains("token") && entry["token"]["grant_type"] == "refresh_token")
            refreshed = true;
    }
    EXPECT_TRUE(refreshed);
    EXPECT_NE(secret("mcp-refresh"), signed_in) << "the rotated tokens were saved";
}

// The refused sign-in is to be deleted, and the store cannot: the open fails with the store's text, and the record
// and the credential state stay as they were (a scripted store, since the real one cannot be made to fail).
TEST_F(McpConnectorTest, ARefusedSignInThatCannotBeDeletedFailsWithTheStoresText)
{
    NodePeer peer(kOAuthFixture, {}, m_dir);
    // A scripted store, so that deleting the record can be made to fail.
    auto store = std::make_shared<ScriptedStore>();
    auto connector = build(http("kept", peer.url(), OAuthAuth {}), std::nullopt, store);
    auto connected = connect(*connector, std::nullopt);
    ASSERT_TRUE(connected) << connected.error().message();
    ASSERT_TRUE(store->values().contains("mcp-kept"));

    peer.post("/forget");
    // Only deleting this record fails; reads and writes still go through.
    store->fail_on("delete mcp-kept");
    auto opened = open(*connector);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ToolErrorKind::ExecutionFailed);
    // The store's own text surfaces as ExecutionFailed, the record stays, the status is unchanged,
    // and no session is left.
    EXPECT_EQ(opened.error().text(), "could not delete secret: Permission denied");
    EXPECT_TRUE(store->values().contains("mcp-kept"));
    EXPECT_EQ(connector->status(), std::nullopt) << "the credential state is unchanged";
    EXPECT_FALSE(connector->has_session());
}

// The stored record's token response.
Json stored_tokens(const std::optional<std::string>& record)
{
    // A missing record or token response marks the test failed and gives an empty object, so the
    // later value() lookups return "".
    EXPECT_TRUE(record.has_value());
    if (!record)
        return Json::object();
    auto parsed = oauth_credential_record_from_text(*record);
    EXPECT_TRUE(parsed && parsed->token_response) << (parsed ? "no token response" : parsed.error().text());
    return parsed && parsed->token_response ? *parsed->token_response : Json::object();
}

TEST_F(McpConnectorTest, ACallAfterTheAccessTokenHasReallyExpiredRefreshesItAndStoresTheNewTokens)
{
    // 3-second tokens, so a real expiry can be reached within the test.
    NodePeer peer(kOAuthFixture, { "--token-seconds", "3" }, m_dir);
    auto connector = build(http("expiry", peer.url(), OAuthAuth {}));
    auto connected = connect(*connector, std::nullopt);
    ASSERT_TRUE(connected) << connected.error().message();
    auto before = call(*connector, "echo", Json { { "message", "before" } });
    ASSERT_TRUE(before) << before.error().message();
    // The access token the first call used, read from the stored record.
    const Json old_tokens = stored_tokens(secret("mcp-expiry"));
    const std::string old_access = old_tokens.value("access_token", "");
    ASSERT_FALSE(old_access.empty());

    // Until the server itself refuses the stored access token.
    ASSERT_TRUE(test::wait_until_token_refused(peer.url(), old_access));
    // Log entries from this index on belong to the call made after expiry.
    const std::size_t seen_before = peer.log().size();

    auto after = call(*connector, "echo", Json { { "message", "after" } });
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(first_text(*after), "Echo: after");

    const Json new_tokens = stored_tokens(secret("mcp-expiry"));
    const std::string new_access = new_tokens.value("access_token", "");
    EXPECT_NE(new_access, old_access);
    EXPECT_NE(new_tokens.value("refresh_token", ""), old_tokens.value("refresh_token", ""))
        << "the rotated refresh token was stored";
    const Json seen = peer.log();
    bool refreshed = false;
    std::string last_authorization;
    // Among the new entries, a refresh grant must appear, no MCP request may carry the old token,
    // and the last MCP request must carry the newly stored one.
    for (std::size_t i = seen_before; i < seen.size(); ++i) {
        const Json& entry = seen[i];
        if (entry.contains("token") && entry["token"]["grant_type"] == "refresh_token")
            refreshed = true;
        if (entry.contains("mcp")) {
            EXPECT_NE(entry["mcp"], "Bearer " + old_access) << "the expired token was sent";
            last_authorization = entry["mcp"].is_string() ? entry["mcp"].get<std::string>() : "";
        }
    }
    EXPECT_TRUE(refreshed) << seen.dump();
    EXPECT_EQ(last_authorization, "Bearer " + new_access) << "the stored token is the one the call used";
}

TEST_F(McpConnectorTest, APreRegisteredClientSendsItsTypedSecretByPostOrBasic)
{
    struct Case {
        std::vector<std::string> flags;
        bool basic;
    };
    // Same client id and secret in both cases; the second fixture accepts the secret only by Basic
    // authentication.
    const Case cases[] = {
        { .flags = { "--client", "pre-client:typed-secret" }, .basic = false },
        { .flags = { "--client", "pre-client:typed-secret", "--basic-only" }, .basic = true },
    };
    for (const auto& c : cases) {
        NodePeer peer(kOAuthFixture, c.flags, m_dir);
        // A different server id per case, so secrets and caches of the two iterations do not
        // collide.
        const std::string id = c.basic ? "basic" : "post";
        // A configured client id makes the typed client_secret a connect input; it is stored under
        // the id's ":client_secret" key.
        auto connector = build(http(id, peer.url(), OAuthAuth { .scopes = {}, .client_id = "pre-client" }));
        auto connected = connect(*connector, Json { { "client_secret", "typed-secret" } });
        ASSERT_TRUE(connected) << id << ": " << connected.error().message();
        EXPECT_EQ(secret("mcp-" + id + ":client_secret"), "typed-secret");
        int exchanges = 0;
        // No dynamic registration is made, and exactly one token exchange carries the secret, in
        // the body or by Basic as the case requires.
        for (const auto& entry : peer.log()) {
            EXPECT_FALSE(entry.contains("register")) << id << ": a configured client registers nothing";
            if (entry.contains("token")) {
                ++exchanges;
                EXPECT_TRUE(entry["token"]["has_secret"].get<bool>()) << id;
                EXPECT_EQ(entry["token"]["basic"].get<bool>(), c.basic) << id;
            }
        }
        EXPECT_EQ(exchanges, 1) << id;
        auto opened = open(*connector);
        EXPECT_TRUE(opened) << id << ": " << why(opened);
    }
}

TEST_F(McpConnectorTest, AServerWithoutAnyMetadataIsSignedInAtItsOriginsDefaultEndpoints)
{
    // The fixture offers no metadata and has its issuer flags set. The sign-in and the later call
    // must still succeed, per the test name at the origin's default endpoints.
    NodePeer peer(kOAuthFixture, { "--no-metadata", "--iss", "missing", "--iss-unannounced" }, m_dir);
    auto connector = build(http("bare", peer.url(), OAuthAuth {}));
    auto connected = connect(*connector, std::nullopt);
    ASSERT_TRUE(connected) << connected.error().message();
    auto echoed = call(*connector, "echo", Json { { "message", "bare" } });
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(first_text(*echoed), "Echo: bare");
}

TEST_F(McpConnectorTest, TheDeepLinkRedirectSignsInThroughTheCallbackChannel)
{
    NodePeer peer(kOAuthFixture, {}, m_dir);
    auto deep = context();
    // A deep_link predicate that answers true for every config picks the custom-scheme redirect
    // over the loopback listener.
    deep.deep_link = [](const McpServerConfig&) { return true; };
    auto connector = build(http("deep", peer.url(), OAuthAuth {}), std::move(deep));
    auto connected = connect(*connector, std::nullopt);
    ASSERT_TRUE(connected) << connected.error().message();
    bool registered_deep_link = false;
    // The last registration logged must list the application's scheme callback as its only
    // redirect URI. The scripted browser then publishes that redirect on the callback channel.
    for (const auto& entry : peer.log()) {
        if (entry.contains("register"))
            registered_deep_link
                = entry["register"]["redirect_uris"] == Json::array({ "korvan-zelvo://oauth/callback" });
    }
    EXPECT_TRUE(registered_deep_link) << peer.log().dump();
    // The sign-in received through the channel must be enough for an open to succeed.
    auto opened = open(*connector);
    EXPECT_TRUE(opened) << why(opened);
}

} // namespace
} // namespace zelvo::tools::connectors::mcp
