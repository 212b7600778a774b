// The Luminance connector: its configuration file, status, exposure and log handling, its calls, and its set-up
// (connect with and without credentials, forget) against the HTTPS stand-in of an instance.

#include "tools/connectors/luminance/luminance_connector.h"

#include "core/files.h"
#include "support/luminance_service.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "tools/connectors/mcp/scripted_store.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zelvo::tools::connectors::luminance {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::ScopedEnv;

// The address the moniker "acme" normalizes to. It is used to check the descriptor and to build
// connectors that are already configured.
constexpr const char* kAcme = "https://acme.app.luminance.com";

// One test service serves the whole suite and is reset before each test. Each test gets a fresh
// connector whose config file lives under a temporary XDG_CONFIG_HOME and whose secrets go to a
// scripted store that records its calls.
class LuminanceConnectorTest : public testing::Test {
protected:
    // Created once per suite. The reset in SetUp keeps what one test recorded or scripted from
    // reaching the next.
    static void SetUpTestSuite() { s_service = new test::LuminanceService(); }
    static void TearDownTestSuite()
    {
        delete s_service;
        s_service = nullptr;
    }
    // The reset comes before the build, so each test starts with an unconfigured connector whose
    // credentials are Missing.
    void SetUp() override
    {
        service().reset();
        m_connector = make();
    }

    static const test::LuminanceService& service() { return *s_service; }

    // Builds over the account's config store and the current m_secrets. The endpoint hands over
    // the service's CA file and connect_to target, so requests for the instance URL reach the test
    // service.
    std::shared_ptr<LuminanceConnector> make(std::optional<LuminanceConfig> config = std::nullopt,
        auth::CredentialState state = auth::CredentialState::Missing)
    {
        return LuminanceConnector::build(luminance_config_store(m_live.app(), m_account), m_secrets, std::move(config),
            state, LuminanceTestEndpoint { service().ca_file(), service().connect_to() });
    }

    // The file the connector writes: the app's directory under XDG_CONFIG_HOME, then accounts, the
    // account id and luminance.json.
    fs::path file() const
    {
        return m_home.path() / "config" / "com.korvan.zelvo" / "accounts" / "acct-1" / "luminance.json";
    }

    // Runs connect to completion on this thread. The bool is true when something was written and
    // false when the stored settings were only checked again, as in the blank-secrets and recheck
    // tests. The second argument is false in every call here.
    tl::expected<bool, ConnectorAuthError> connect(std::optional<Json> credentials)
    {
        auto connector = m_connector;
        // The connector and credentials are captured by value, so the coroutine holds its own
        // copies for as long as it runs.
        auto waited
            = core::block_on([connector, credentials]() -> core::Task<Result<tl::expected<bool, ConnectorAuthError>>> {
                  auto answer = co_await connector->connect(credentials, false);
                  co_return answer;
              }());
        // Unwraps the outer Result and leaves the connector's own answer.
        return waited.value();
    }
    // Returns the refusal message, or records a failure and returns an empty string if connect
    // succeeded.
    std::string connect_failure(const Json& credentials)
    {
        auto answer = connect(credentials);
        EXPECT_FALSE(answer.has_value());
        return answer ? "" : answer.error().message();
    }
    // Runs forget to completion. Its Result carries any store or file error, such as the failed
    // deletion in the recheck test.
    Result<void> forget()
    {
        auto connector = m_connector;
        return core::block_on([connector]() -> core::Task<Result<void>> {
            auto forgotten = co_await connector->forget();
            co_return forgotten;
        }());
    }
    // Unwraps the outer Result. Tool-level errors stay inside the returned ToolResult.
    ToolResult<Json> call(std::string tool, Json input)
    {
        auto connector = m_connector;
        return core::block_on([connector, tool, input]() -> core::Task<Result<ToolResult<Json>>> {
            auto result = co_await connector->call_tool(tool, input);
            co_return result;
        }())
            .value();
    }

    // Inline static, so the suite hooks can own it without a separate definition.
    static inline test::LuminanceService* s_service = nullptr;
    test::TempDir m_home;
    // Members are initialized in declaration order. The temporary home therefore exists before the
    // variable points into it, and LiveApp is built after the change.
    ScopedEnv m_config { "XDG_CONFIG_HOME", (m_home.path() / "config").c_str() };
    test::LiveApp m_live;
    // value() unwraps the validated id. "acct-1" is the directory file() expects.
    account::AccountId m_account = account::validate_account_id("acct-1").value();
    // make() reads this member, so replacing it before rebuilding gives the next connector an
    // empty store.
    std::shared_ptr<mcp::ScriptedStore> m_secrets = std::make_shared<mcp::ScriptedStore>();
    std::shared_ptr<LuminanceConnector> m_connector;
};

// Client-credential settings as the settings page sends them, with access_token present but empty.
// The defaults connect moniker acme for the first time.
Json client_credentials(
    std::string instance = "acme", std::string id = "client-id", std::string secret = "client-secret")
{
    return { { "instance", instance }, { "auth", "client_credentials" }, { "client_id", id },
        { "client_secret", secret }, { "access_token", "" } };
}

// Access-token settings: client_id is null and no client_secret member is sent.
Json access_token(std::string instance = "acme", std::string token = "pasted-token")
{
    return { { "instance", instance }, { "auth", "access_token" }, { "client_id", nullptr },
        { "access_token", token } };
}

// A first connect normalizes the padded moniker, writes the canonical URL to the file, and stores
// both secrets under luminance: keys. Status then goes from "Not connected" to none. The check and
// a later call share the one token fetched.
TEST_F(LuminanceConnectorTest, ConnectsWithClientCredentialsAndTheChecksTokenServesTheNextCall)
{
    EXPECT_EQ(m_connector->status(), "Not connected");
    EXPECT_EQ(connector_auth_to_json(m_connector->descriptor().auth).dump(), R"({"type":"luminance"})");

    auto answer = connect(client_credentials(" acme "));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_TRUE(*answer);
    // The file is pretty-printed with two-space indents, instance_url first.
    EXPECT_EQ(test::read_test_file(file()),
        "{\n  \"instance_url\": \"https://acme.app.luminance.com\",\n  \"auth\": \"client_credentials\"\n}");
    EXPECT_EQ(m_secrets->values(),
        (std::map<std::string, std::string> {
            { "luminance:client_id", "client-id" }, { "luminance:client_secret", "client-secret" } }));
    EXPECT_EQ(m_connector->status(), std::nullopt);
    EXPECT_EQ(connector_auth_to_json(m_connector->descriptor().auth)["config"],
        Json({ { "instance_url", kAcme }, { "auth", "client_credentials" } }));

    // The check fetched the signed-in user with the one token obtained; the call reuses that token.
    auto me = service().records("api");
    // Exactly one API request so far: the check's GET of the signed-in user.
    ASSERT_EQ(me.size(), 1u);
    EXPECT_EQ(me[0]["path"], "/api2/users/me");
    // The id is encoded for its path segment: the space becomes + and the slash %2F, so it cannot
    // add a segment.
    auto echoed = call("get_user_by_id", { { "id", "a b/c" } });
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
    EXPECT_EQ((*echoed)["path"], "/api2/users/a+b%2Fc");
    // Still one token request: the call reused the token fetched during connect.
    EXPECT_EQ(service().records("token").size(), 1u);
    EXPECT_EQ(service().records("api").back()["authorization"], "Bearer token-1");
}

TEST_F(LuminanceConnectorTest, BlankSecretsKeepTheStoredOnesOnlyForTheSameInstanceAndMode)
{
    ASSERT_TRUE(connect(client_credentials()).has_value());
    // The store calls made so far, so the loop below looks only at those made by the second
    // connect.
    auto calls_before = m_secrets->calls().size();

    // The same instance and mode with blank fields: nothing written, the stored secrets checked again.
    auto answer = connect(client_credentials("https://ACME.app.luminance.com/", "", " "));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    // False because nothing was written. The URL in another spelling still counts as the same
    // instance, and blank or space-only fields keep the stored secrets.
    EXPECT_FALSE(*answer);
    for (auto i = calls_before; i < m_secrets->calls().size(); ++i)
        EXPECT_FALSE(m_secrets->calls()[i].starts_with("write")) << m_secrets->calls()[i];
    // The second API request shows that the stored secrets were checked against the service again.
    EXPECT_EQ(service().records("api").size(), 2u);

    // Only the Client ID typed: it alone is written.
    service().reset({ { "client_id", "new-id" } });
    answer = connect(client_credentials("acme", "new-id", ""));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_TRUE(*answer);
    EXPECT_EQ(m_secrets->values().at("luminance:client_id"), "new-id");
    EXPECT_EQ(m_secrets->values().at("luminance:client_secret"), "client-secret");

    // Another instance or mode with blank fields asks for the secrets.
    EXPECT_EQ(connect_failure(client_credentials("other", "", "")),
        "authentication failed: enter both the Client ID and the Client Secret");
    // A blank token is refused even for the same instance, because the mode changed from client
    // credentials.
    EXPECT_EQ(connect_failure(access_token("acme", "")), "authentication failed: enter an access token");
}

// After a switch of mode only the access token remains. The token is written before either client
// secret is deleted, so a failure between steps does not leave the connector without stored
// credentials.
TEST_F(LuminanceConnectorTest, SwitchingToAnAccessTokenDeletesTheClientCredentialsAfterWritingIt)
{
    ASSERT_TRUE(connect(client_credentials()).has_value());
    // The space and the newline around the token are trimmed before it is stored.
    auto answer = connect(access_token("acme", " pasted-token\n"));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(
        m_secrets->values(), (std::map<std::string, std::string> { { "luminance:access_token", "pasted-token" } }));
    const auto& calls = m_secrets->calls();
    // Position of a call in the recorded order. A call never made yields calls.size().
    auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
    EXPECT_LT(at("write luminance:access_token"), at("delete luminance:client_id"));
    EXPECT_LT(at("delete luminance:client_id"), at("delete luminance:client_secret"));
    // The pasted token goes straight into API calls.
    EXPECT_EQ(service().records("api").back()["authorization"], "Bearer pasted-token");
}

TEST_F(LuminanceConnectorTest, AFailedCheckOrBadSettingsChangeNothing)
{
    ASSERT_TRUE(connect(client_credentials()).has_value());
    const auto stored = test::read_test_file(file());
    const auto secrets = m_secrets->values();
    // The scripted answers go in turn to the checks that reach this path: first a 403, then a 500
    // whose padded body appears trimmed in the message.
    service().script("GET", "/api2/users/me", Json::parse(R"([{"status": 403}, {"status": 500, "body": " down "}])"));
    struct Case {
        Json credentials;
        const char* message;
    };
    // The two identical access-token rows get different messages because each meets the next
    // scripted answer. The later rows are refused before any request, on the settings or the
    // instance.
    const Case cases[] = {
        { client_credentials("acme", "client-id", "wrong"),
            "authentication failed: execution failed: Luminance rejected the Client ID or Client Secret." },
        { access_token("acme", "pasted-token"),
            "authentication failed: Luminance rejected the access token. Access tokens expire; generate a new one, "
            "or connect with a Client ID and Secret so Zelvo can renew it." },
        { access_token("acme", "pasted-token"),
            "authentication failed: Luminance answered 500 Internal Server Error: down" },
        { Json { { "instance", "acme" } }, "authentication failed: invalid Luminance settings: missing member `auth`" },
        { Json { { "instance", "acme" }, { "auth", "password" } },
            "authentication failed: invalid Luminance settings: member `auth`: unknown variant `password`, expected "
            "`client_credentials` or `access_token`" },
        { client_credentials("http://acme.app.luminance.com"),
            "authentication failed: the Luminance instance must use https" },
        { client_credentials("acme.example.com"),
            "authentication failed: 'acme.example.com' is not a Luminance host; use your instance moniker or its "
            "https://<moniker>.app.luminance.com address" },
    };
    // After every refusal the file, the secrets, the status and the stored mode are exactly as the
    // first connect left them.
    for (const auto& c : cases) {
        EXPECT_EQ(connect_failure(c.credentials), c.message) << c.credentials.dump();
        EXPECT_EQ(test::read_test_file(file()), stored);
        EXPECT_EQ(m_secrets->values(), secrets);
        EXPECT_EQ(m_connector->status(), std::nullopt);
        EXPECT_EQ(m_connector->current_config()->auth, LuminanceAuth::ClientCredentials);
    }

    // The settings may also come as an array, the auth as {"variant": null}.
    auto answer = connect(Json::parse(R"(["acme", {"access_token": null}, null, null, "pasted-token"])"));
    // The five-element array is accepted with the token last, and it switches the stored mode to
    // access token.
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(m_connector->current_config()->auth, LuminanceAuth::AccessToken);
}

TEST_F(LuminanceConnectorTest, TheRecheckAndForget)
{
    // With no credentials and nothing configured, connect asks for set-up.
    EXPECT_EQ(connect(std::nullopt).error(), ConnectorAuthError::requires_setup());
    ASSERT_TRUE(connect(client_credentials()).has_value());
    // Null credentials with a stored config only check it again, so the answer is false.
    EXPECT_EQ(connect(std::nullopt), (tl::expected<bool, ConnectorAuthError>(false)));

    // Secrets that cannot be read, then secrets removed outside the program.
    m_secrets->fail_on("read luminance:client_secret");
    EXPECT_EQ(connect(std::nullopt).error().message(),
        "authentication failed: secure storage is unavailable, so the stored Luminance credentials could not be read");
    EXPECT_EQ(m_connector->status(), "Secure storage is unavailable");
    // A new empty store and a connector told its credentials are Present: the config names client
    // credentials, but nothing is stored, so the recheck asks for set-up and the status goes back
    // to "Not connected".
    m_secrets = std::make_shared<mcp::ScriptedStore>();
    m_connector = make(LuminanceConfig { kAcme, LuminanceAuth::ClientCredentials }, auth::CredentialState::Present);
    EXPECT_EQ(connect(std::nullopt).error(), ConnectorAuthError::requires_setup());
    EXPECT_EQ(m_connector->status(), "Not connected");

    // Forget removes the secrets and the file; on nothing stored it succeeds too.
    ASSERT_TRUE(connect(access_token()).has_value());
    ASSERT_TRUE(forget().has_value());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(m_secrets->values().empty());
    EXPECT_EQ(m_connector->status(), "Not connected");
    // After forget, calls are refused as unauthenticated.
    EXPECT_EQ(call("get_system_data", nullptr).error(), ToolError::not_authenticated());
    // Forgetting again, with nothing stored, still succeeds.
    EXPECT_TRUE(forget().has_value());

    // A deletion that fails stops there: the connector stays configured.
    ASSERT_TRUE(connect(access_token()).has_value());
    // Even when connected with an access token, forget deletes the client secret key. Making that
    // deletion fail stops forget before the file is removed.
    m_secrets->fail_on("delete luminance:client_secret");
    EXPECT_EQ(forget().error().text(), "could not delete secret: Permission denied");
    // The file is kept and the status stays clear, so the connector is still configured.
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(m_connector->status(), std::nullopt);
}

TEST_F(LuminanceConnectorTest, TheFileLoadsAsStoredOrNotAtAll)
{
    auto store = luminance_config_store(m_live.app(), m_account);
    // With no file yet, loading succeeds and yields nothing.
    EXPECT_EQ(load_luminance_config_file(store).value(), std::nullopt);
    struct Case {
        const char* text;
        std::optional<LuminanceConfig> config;
        const char* error;
    };
    // Loading keeps the URL as stored, trailing slash included, and ignores extra members. Unlike
    // read_luminance_config alone, it refuses an http URL, and every error gets the "Failed to
    // parse Luminance config" prefix.
    const Case cases[] = {
        { R"({"instance_url": "https://acme.app.luminance.com/", "auth": "access_token", "extra": true})",
            LuminanceConfig { "https://acme.app.luminance.com/", LuminanceAuth::AccessToken }, "" },
        { R"({"instance_url": "http://acme.app.luminance.com", "auth": "access_token"})", std::nullopt,
            "Failed to parse Luminance config: the Luminance instance must use https" },
        { R"({"instance_url": "https://acme.app.luminance.com"})", std::nullopt,
            "Failed to parse Luminance config: missing member `auth`" },
    };
    for (const auto& c : cases) {
        // Each row overwrites the same file before loading it.
        test::write_test_file(file(), c.text);
        auto loaded = load_luminance_config_file(store);
        if (c.config) {
            ASSERT_TRUE(loaded) << c.text << ": " << loaded.error().text();
            EXPECT_EQ(*loaded, c.config) << c.text;
        } else {
            ASSERT_FALSE(loaded) << c.text;
            EXPECT_EQ(loaded.error().text(), c.error);
        }
    }
}

TEST_F(LuminanceConnectorTest, ExposureHandlingAndCallsBeforeSetUp)
{
    // The read-only get_system_data sends nothing out but returns private data. A deleting tool
    // and an unknown name both count as sending out.
    EXPECT_FALSE(m_connector->tool_exposure("get_system_data").sends_out);
    EXPECT_TRUE(m_connector->tool_exposure("get_system_data").private_data);
    EXPECT_TRUE(m_connector->tool_exposure("delete_folder").sends_out);
    EXPECT_TRUE(m_connector->tool_exposure("no_such_tool").sends_out);
    // Logging for get_system_data with empty input: the input is omitted and the result withheld,
    // with a fixed text in its place.
    const auto handling = m_connector->tool_handling("get_system_data", Json::object());
    EXPECT_EQ(handling.input, InputLogging::Omitted);
    EXPECT_EQ(handling.result, ResultLogging::Withheld);
    EXPECT_EQ(handling.result_text, "Luminance result omitted from logs");
    // One shared tool per operation in the table.
    EXPECT_EQ(m_connector->shared_tools()->size(), 112u);

    // An unknown tool is named before the configuration is looked at, and no configuration before the input.
    EXPECT_EQ(call("no_such_tool", 7).error(), ToolError::unknown_tool("no_such_tool"));
    // Input 7 is not an object, yet the missing configuration is reported first.
    EXPECT_EQ(call("get_system_data", 7).error(), ToolError::not_authenticated());
    // Neither refused call reached the service.
    EXPECT_TRUE(service().records("api").empty());
}

} // namespace
} // namespace zelvo::tools::connectors::luminance
