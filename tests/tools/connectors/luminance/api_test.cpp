// The API client against the HTTPS stand-in of an instance (tests/peers/luminance_service.mjs), reached under
// the instance's own name "acme.app.luminance.com" through the client's test endpoint.
#include "tools/connectors/luminance/api.h"
#include "tools/connectors/luminance/request.h"

#include "core/clock.h"
#include "core/http.h"
#include "support/luminance_service.h"
#include "tools/connectors/mcp/scripted_store.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace zelvo::tools::connectors::luminance {
namespace {

using core::Json;
using namespace std::chrono_literals;

constexpr const char* kInstance = test::kLuminanceInstance;

// The stand-in, started once for the test program; each test resets it.
class Service : public test::LuminanceService {
public:
    LuminanceTestEndpoint endpoint() const { return { ca_file(), connect_to() }; }
};

class LuminanceClientTest : public testing::Test {
protected:
    static void SetUpTestSuite() { s_service = new Service(); }
    static void TearDownTestSuite()
    {
        delete s_service;
        s_service = nullptr;
    }

    void SetUp() override
    {
        service().reset();
        m_secrets->put(std::string(kClientIdSecret), "client-id");
        m_secrets->put(std::string(kClientSecretSecret), "client-secret");
        m_secrets->put(std::string(kAccessTokenSecret), "pasted-token");
        m_client = std::move(*LuminanceClient::create(m_secrets, m_clock, service().endpoint()));
    }

    static const Service& service() { return *s_service; }

    // The service forgets everything, and a new client has no token yet.
    void restart(const Json& settings = Json::object())
    {
        service().reset(settings);
        m_client = std::move(*LuminanceClient::create(m_secrets, m_clock, service().endpoint()));
    }

    // One call of the operation, waited for on this thread.
    ToolResult<Json> call(
        std::string_view operation, Json input = Json::object(), LuminanceAuth auth = LuminanceAuth::ClientCredentials)
    {
        const Operation* found = find_luminance_operation(operation);
        if (!found)
            return tl::unexpected(ToolError::unknown_tool(std::string(operation)));
        auto waited = core::block_on([&]() -> core::Task<Result<ToolResult<Json>>> {
            LuminanceConfig config { kInstance, auth };
            co_return co_await call_luminance_operation(*m_client, std::move(config), *found, std::move(input));
        }());
        return waited.value();
    }

    Json ok(
        std::string_view operation, Json input = Json::object(), LuminanceAuth auth = LuminanceAuth::ClientCredentials)
    {
        auto result = call(operation, std::move(input), auth);
        EXPECT_TRUE(result.has_value()) << result.error().message();
        return result ? *result : Json();
    }

    std::string failure(
        std::string_view operation, Json input = Json::object(), LuminanceAuth auth = LuminanceAuth::ClientCredentials)
    {
        auto result = call(operation, std::move(input), auth);
        EXPECT_FALSE(result.has_value()) << result->dump();
        return result ? "" : result.error().message();
    }

    static inline Service* s_service = nullptr;
    std::shared_ptr<mcp::ScriptedStore> m_secrets = std::make_shared<mcp::ScriptedStore>();
    core::FakeClock m_clock;
    std::unique_ptr<LuminanceClient> m_client;
};

TEST_F(LuminanceClientTest, ObtainsATokenAndKeepsItUntilShortlyBeforeItExpires)
{
    ok("get_current_user_user_associated_with_authentication_token");
    ok("get_system_data");
    auto tokens = service().records("token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]["authorization"], "Basic Y2xpZW50LWlkOmNsaWVudC1zZWNyZXQ=");
    auto calls = service().records("api");
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& record : calls) {
        EXPECT_EQ(record["authorization"], "Bearer token-1");
        EXPECT_TRUE(record["user_agent"].get<std::string>().starts_with("Zelvo-Desktop/"));
        EXPECT_EQ(record["accept"], "application/json, */*");
    }

    // Within a minute of its end the token is renewed.
    m_clock.advance(3540s);
    ok("get_system_data");
    EXPECT_EQ(service().records("token").size(), 2u);
    EXPECT_EQ(service().records("api").back()["authorization"], "Bearer token-2");

    // A token of 30 s is already too close to its end to keep.
    restart({ { "expires_in", 30 } });
    ok("get_system_data");
    ok("get_system_data");
    EXPECT_EQ(service().records("token").size(), 2u);
}

TEST_F(LuminanceClientTest, CallsAtTheSameTimeShareOneTokenRequest)
{
    // The token answer is held until both calls have started.
    restart({ { "access_token", "held-token" } });
    service().script("POST", "/auth/oauth2/token",
        Json::parse(R"([{"status": 200, "hold": true, "headers": {"Content-Type": "application/json"},
            "body": "{\"access_token\": \"held-token\", \"expires_in\": 3600}"}])"));
    std::vector<std::thread> callers;
    std::vector<ToolResult<Json>> results(2, tl::unexpected(ToolError::not_authenticated()));
    for (std::size_t i = 0; i < 2; ++i)
        callers.emplace_back([&, i] { results[i] = call("get_system_data"); });
    service().records("token", 1);
    service().control("POST", "release");
    for (auto& caller : callers)
        caller.join();
    for (const auto& result : results)
        EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(service().records("token").size(), 1u);
    for (const auto& record : service().records("api"))
        EXPECT_EQ(record["authorization"], "Bearer held-token");
}

TEST_F(LuminanceClientTest, ARejectedTokenIsRenewedOnceAndTheRequestRepeatedOnce)
{
    service().script("GET", "/api2/", Json::parse(R"([{"status": 401}])"));
    EXPECT_EQ(ok("get_system_data")["method"], "GET");
    EXPECT_EQ(service().records("token").size(), 2u);
    EXPECT_EQ(service().records("api").size(), 2u);

    restart();
    service().script("GET", "/api2/", Json::parse(R"([{"status": 401}, {"status": 401}, {"status": 401}])"));
    EXPECT_EQ(failure("get_system_data"),
        "execution failed: Luminance refused a freshly issued token. Check the service user's API access.");
    EXPECT_EQ(service().records("token").size(), 2u);
    EXPECT_EQ(service().records("api").size(), 2u);

    // A pasted token is not renewed: the call fails at once.
    restart();
    service().script("GET", "/api2/", Json::parse(R"([{"status": 401}])"));
    EXPECT_EQ(failure("get_system_data", Json::object(), LuminanceAuth::AccessToken),
        "execution failed: Luminance rejected the access token, which has probably expired. Reconnect Luminance in "
        "Settings with a new token, or with a Client ID and Secret.");
    EXPECT_EQ(service().records("token").size(), 0u);
    EXPECT_EQ(service().records("api").size(), 1u);
}

TEST_F(LuminanceClientTest, TokenRequestFailures)
{
    struct Case {
        const char* name;
        Json answer;
        const char* error;
    };
    const Case cases[] = {
        { "refused", Json::parse(R"({"status": 401})"),
            "execution failed: Luminance rejected the Client ID or Client Secret." },
        { "no token", Json::parse(R"({"status": 200, "body": "{\"token\": \"x\"}"})"),
            "execution failed: Luminance's token response had no access_token" },
        { "unavailable", Json::parse(R"({"status": 503, "body": "down"})"),
            "execution failed: token request failed: Luminance answered 503 Service Unavailable: down" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        service().script("POST", "/auth/oauth2/token", Json::array({ c.answer }));
        EXPECT_EQ(failure("get_system_data"), c.error);
        EXPECT_EQ(service().records("api").size(), 0u);
    }
    restart();
    m_secrets->put(std::string(kClientSecretSecret), "");
    EXPECT_EQ(failure("get_system_data"), "connector not authenticated");
    m_secrets->fail_on("read " + std::string(kClientIdSecret));
    EXPECT_EQ(failure("get_system_data"), "execution failed: could not decrypt secret: the keyring is locked");
    EXPECT_EQ(service().records("token").size(), 0u);
}

TEST_F(LuminanceClientTest, AnswersBecomeResultsOrTheUsersErrorTexts)
{
    struct Case {
        const char* name;
        Json answer;
        std::optional<Json> result;
        const char* error;
    };
    const Case cases[] = {
        { "rate limit", Json::parse(R"({"status": 429, "body": "slow down"})"), std::nullopt,
            "execution failed: Luminance's rate limit was reached (100 requests every 10 minutes). Try again in a few "
            "minutes." },
        { "not found", Json::parse(R"({"status": 404, "body": " not here "})"), std::nullopt,
            "execution failed: Luminance answered 404 Not Found: not here" },
        { "empty server error", Json::parse(R"({"status": 500})"), std::nullopt,
            "execution failed: Luminance answered 500 Internal Server Error" },
        { "no content", Json::parse(R"({"status": 204})"), Json::parse(R"({"status": 204})"), "" },
        { "plain text", Json::parse(R"({"status": 200, "headers": {"Content-Type": "text/plain"}, "body": "hello"})"),
            Json::parse(R"({"text": "hello"})"), "" },
        { "json", Json::parse(R"({"status": 200, "body": "{\"b\": 1, \"a\": [2]}"})"),
            Json::parse(R"({"a": [2], "b": 1})"), "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().script("GET", "/api2/users/me", Json::array({ c.answer }));
        auto result = call("get_current_user_user_associated_with_authentication_token");
        if (c.result) {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(*result, *c.result);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

TEST_F(LuminanceClientTest, FilesComeBackAsTextOrBase64WithTheirNames)
{
    const Json input = { { "project_id", 1 }, { "document_id", 2 } };
    const std::string path = "/api2/projects/1/documents/2/download";
    service().script("GET", path, Json::parse(R"([
        {"status": 200, "headers": {"Content-Type": "application/pdf", "Content-Disposition": "attachment; filename=\"Lease 2.pdf\""},
         "body_base64": "JVBERi0xLjQK/w=="},
        {"status": 200, "headers": {"Content-Type": "text/plain; charset=utf-8", "Content-Disposition": "attachment; filename*=UTF-8''notes.txt"},
         "body": "notes"}])"));
    EXPECT_EQ(ok("download_document_data_file", input), Json::parse(R"({"content": "JVBERi0xLjQK/w==",
        "content_type": "application/pdf", "encoding": "base64", "filename": "Lease 2.pdf", "size_bytes": 10})"));
    EXPECT_EQ(ok("download_document_data_file", input), Json::parse(R"({"content": "notes",
        "content_type": "text/plain; charset=utf-8", "encoding": "utf8", "filename": null, "size_bytes": 5})"));
}

TEST_F(LuminanceClientTest, AnswersAreReadUpToTwentyMebibytes)
{
    service().script("GET", "/api2/users/me",
        Json::array({ { { "status", 200 }, { "fill_bytes", kMaxResponseBytes } },
            { { "status", 200 }, { "fill_bytes", kMaxResponseBytes + 1 } } }));
    auto whole = ok("get_current_user_user_associated_with_authentication_token");
    EXPECT_EQ(whole["text"].get_ref<const std::string&>().size(), kMaxResponseBytes);
    EXPECT_EQ(failure("get_current_user_user_associated_with_authentication_token"),
        "execution failed: Luminance's response is larger than 20 MB");
}

TEST_F(LuminanceClientTest, RequestsReachTheServiceAsBuilt)
{
    auto echo = ok("get_user_by_id", { { "id", "a+b%2Fc" } });
    EXPECT_EQ(echo["path"], "/api2/users/a%2Bb%252Fc");

    echo = ok("list_users", Json::parse(R"({"limit": 5, "id": [1, 2], "username": "a b&c"})"));
    EXPECT_EQ(echo["query"], "id=1&id=2&username=a+b%26c&limit=5");

    echo = ok("delete_document_annotations_by_filter",
        Json::parse(R"({"project_id": 1, "document_id": 9, "filter": {"state": "deleted"}})"));
    EXPECT_EQ(echo["method"], "DELETE");
    EXPECT_EQ(echo["path"], "/api2/projects/1/documents/9/annotations");
    EXPECT_EQ(echo["query"], "document_id=9&state=deleted");

    echo = ok("assign_version_to_user",
        Json::parse(R"({"project_id": 1, "matter_id": 2, "version_id": 3, "body": {"user_id": 4, "a": null}})"));
    EXPECT_EQ(echo["content_type"], "application/json");
    EXPECT_EQ(echo["body"], R"({"a":null,"user_id":4})");

    echo = ok("upload_document_into_folder",
        Json::parse(R"({"project_id": 1, "folder_id": 2, "name": "x.pdf", "content_base64": "JVBERi0xLjQK/w=="})"));
    EXPECT_EQ(echo["content_type"], "application/octet-stream");
    EXPECT_EQ(echo["body_base64"], "JVBERi0xLjQK/w==");

    // Refused arguments never reach the service.
    const auto before = service().records("api").size();
    EXPECT_EQ(failure("delete_folder", { { "project_id", 1 }, { "folder_id", ".." } }),
        R"(invalid input: folder_id cannot be "." or "..")");
    EXPECT_EQ(failure("delete_matters_by_filter", { { "project_id", 1 } }),
        "invalid input: delete_matters_by_filter changes every record its filters match, so at least one filter is "
        "required");
    EXPECT_EQ(service().records("api").size(), before);
}

TEST_F(LuminanceClientTest, ADroppedCallStopsItsTransfer)
{
    using namespace boost::asio::experimental::awaitable_operators;
    service().script("GET", "/api2/", Json::parse(R"([{"status": 200, "hold": true, "body": "{}"}])"));
    const Operation& operation = *find_luminance_operation("get_system_data");
    auto race = [&]() -> core::Task<Result<std::size_t>> {
        auto reached = []() -> core::Task<Result<void>> {
            co_return co_await core::spawn_blocking([] { service().records("api", 1); });
        };
        LuminanceConfig config { kInstance, LuminanceAuth::ClientCredentials };
        auto started = call_luminance_operation(*m_client, std::move(config), operation, Json::object());
        auto first = co_await (std::move(started) || reached());
        co_return first.index();
    };
    auto winner = core::block_on(race());
    ASSERT_TRUE(winner.has_value()) << winner.error().text();
    EXPECT_EQ(*winner, 1u) << "the call ended before it reached the service";
    EXPECT_EQ(service().records("aborted", 1).size(), 1u);
}

} // namespace
} // namespace zelvo::tools::connectors::luminance
