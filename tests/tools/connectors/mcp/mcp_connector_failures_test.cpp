// The tool server connector over a secret store that fails: connect stopping at a failed write, forget stopping
// at a failed deletion, and the status of a connector whose secrets cannot be read. Nothing here reaches a server:
// connect and forget only touch secrets, and a failed read ends an open before anything starts.

#include "tools/connectors/mcp/mcp_connector.h"

#include "support/temp_dir.h"
#include "tools/connectors/mcp/connector_calls.h"
#include "tools/connectors/mcp/scripted_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::tools::connectors::mcp {
namespace {

using core::Json;

constexpr std::string_view kWriteFailed = "could not store secret: disk full";
constexpr std::string_view kReadFailed = "could not decrypt secret: the keyring is locked";
constexpr std::string_view kDeleteFailed = "could not delete secret: Permission denied";

// A browser that must never be asked for: a failing store never gets as far as a sign-in.
class CountingBrowser final : public oauth::BrowserOpener {
public:
    Result<void> open(const std::string&) override
    {
        ++opened;
        return fail("no browser in this test");
    }
    std::atomic<int> opened { 0 };
};

McpServerConfig stdio_server_running(std::string id, std::vector<std::string> secret_env)
{
    return McpServerConfig { .id = std::move(id),
        .display_name = "Local",
        .description = std::nullopt,
        .transport
        = McpStdioConfig { .command = "/bin/true", .args = {}, .env = {}, .secret_env = std::move(secret_env) } };
}

McpServerConfig unreachable_http_server(std::string id, HttpAuth auth)
{
    return McpServerConfig { .id = std::move(id),
        .display_name = "Remote",
        .description = std::nullopt,
        .transport
        = McpHttpConfig { .url = "http://127.0.0.1:9/mcp", .auth = std::move(auth), .request_headers = {} } };
}

// Names the store holds, without their values.
std::vector<std::string> names_of(const ScriptedStore& store)
{
    std::vector<std::string> names;
    for (const auto& [name, value] : store.values())
        names.push_back(name);
    return names;
}

// The calls of one kind ("write ", "delete ") the store saw, in order.
std::vector<std::string> calls_of(const ScriptedStore& store, std::string_view kind)
{
    std::vector<std::string> picked;
    for (const auto& call : store.calls())
        if (call.starts_with(kind))
            picked.push_back(call);
    return picked;
}

class McpConnectorFailures : public ::testing::Test {
protected:
    std::shared_ptr<McpConnector> build(McpServerConfig config, std::shared_ptr<ScriptedStore> store)
    {
        McpConnectorContext context { .http = core::HttpClient::create().value(), .browser = m_browser };
        return blocking::build(std::move(context), m_account, std::move(config), std::move(store));
    }

    test::TempDir m_dir;
    test::ScopedEnv m_config_home { "XDG_CONFIG_HOME", m_dir.path().c_str() };
    account::AccountId m_account = account::validate_account_id("user-1").value();
    std::shared_ptr<CountingBrowser> m_browser = std::make_shared<CountingBrowser>();
};

// The writes run in order and the first failure ends connect with the store's text: what was written before it
// stays, nothing after it is tried, and the credential state is not read again.
TEST_F(McpConnectorFailures, AFailedWriteEndsConnectAndKeepsTheEarlierWrites)
{
    struct Case {
        const char* name;
        McpServerConfig config;
        std::map<std::string, std::string> stored_before {};
        Json credentials;
        std::string failing;
        std::string error;
        std::map<std::string, std::string> stored_after;
        std::vector<std::string> writes; // every write tried, in order
    };
    const std::string binding_abc = mcp_credential_binding(stdio_server_running("s", { "A", "B", "C" }));
    const std::string binding_headers = mcp_credential_binding(unreachable_http_server("s", HeadersAuth {}));
    const Case cases[] = {
        { .name = "a secret variable in the middle",
            .config = stdio_server_running("s", { "A", "B", "C" }),
            .credentials = { { "client_secret", "cs" }, { "env", { { "A", "a" }, { "B", "b" }, { "C", "c" } } } },
            .failing = "write mcp-s:env:B",
            .error = std::string(kWriteFailed),
            .stored_after
            = { { "mcp-s:binding", binding_abc }, { "mcp-s:client_secret", "cs" }, { "mcp-s:env:A", "a" } },
            .writes
            = { "write mcp-s:binding", "write mcp-s:client_secret", "write mcp-s:env:A", "write mcp-s:env:B" } },
        { .name = "the binding of the first write",
            .config = stdio_server_running("s", { "A", "B", "C" }),
            .credentials = { { "env", { { "A", "a" }, { "B", "b" } } } },
            .failing = "write mcp-s:binding",
            .error = std::string(kWriteFailed),
            .stored_after = {},
            .writes = { "write mcp-s:binding" } },
        { .name = "the second of two secret headers",
            .config = unreachable_http_server("s",
                HeadersAuth { .headers = { { .name = "X-One", .prefix = "" }, { .name = "X-Two", .prefix = "" } } }),
            .credentials = { { "headers", { { "X-One", "1" }, { "X-Two", "2" } } } },
            .failing = "write mcp-s:header:X-Two",
            .error = std::string(kWriteFailed),
            .stored_after = { { "mcp-s:binding", binding_headers }, { "mcp-s:header:X-One", "1" } },
            .writes = { "write mcp-s:binding", "write mcp-s:header:X-One", "write mcp-s:header:X-Two" } },
        { .name = "a deletion while the secrets of another destination are wiped",
            .config = unreachable_http_server("s", TokenAuth { .scheme = "Bearer" }),
            .stored_before = { { "mcp-s", "record" }, { "mcp-s:binding", std::string(64, '0') },
                { "mcp-s:client_secret", "typed" }, { "mcp-s:token", "old" } },
            .credentials = { { "token", "new" } },
            .failing = "delete mcp-s:token",
            .error = std::string(kDeleteFailed),
            // The wipe deleted what came before the failure, in byte order, and wrote nothing.
            .stored_after = { { "mcp-s:binding", std::string(64, '0') }, { "mcp-s:token", "old" } },
            .writes = {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<ScriptedStore>();
        for (const auto& [name, value] : c.stored_before)
            store->put(name, value);
        auto connector = build(c.config, store);
        ASSERT_EQ(connector->status(), "Not connected");
        store->fail_on(c.failing);
        store->forget_calls();

        auto connected = blocking::connect(*connector, c.credentials);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().kind(), ConnectorAuthErrorKind::AuthenticationFailed);
        EXPECT_EQ(connected.error().text(), c.error);
        EXPECT_EQ(store->values(), c.stored_after);
        EXPECT_EQ(calls_of(*store, "write "), c.writes);
        ASSERT_FALSE(store->calls().empty());
        EXPECT_EQ(store->calls().back(), c.failing) << "nothing runs after the failure, not even the state check";
        EXPECT_EQ(connector->status(), "Not connected");
    }
    EXPECT_EQ(m_browser->opened.load(), 0);
}

// Forget deletes in its order and stops at the first failure with the store's text: nothing after it is deleted,
// and the credential state stays as it was.
TEST_F(McpConnectorFailures, AFailedDeletionEndsForgetAndLeavesTheStateAlone)
{
    struct Case {
        const char* name;
        McpServerConfig config;
        std::map<std::string, std::string> stored;
        std::string failing;
        std::vector<std::string> deletes; // every deletion tried, in order
        std::vector<std::string> left;
    };
    const Case cases[] = {
        { .name = "OAuth: the record first",
            .config = unreachable_http_server("s", OAuthAuth {}),
            .stored = { { "mcp-s", "record" }, { "mcp-s:token", "t" }, { "mcp-s:client_secret", "cs" } },
            .failing = "delete mcp-s",
            .deletes = { "delete mcp-s" },
            .left = { "mcp-s", "mcp-s:binding", "mcp-s:client_secret", "mcp-s:token" } },
        { .name = "secret variables: the first name",
            .config = stdio_server_running("s", { "A", "B" }),
            .stored = { { "mcp-s:env:A", "a" }, { "mcp-s:env:B", "b" } },
            .failing = "delete mcp-s:env:A",
            .deletes = { "delete mcp-s:env:A" },
            .left = { "mcp-s:binding", "mcp-s:env:A", "mcp-s:env:B" } },
        { .name = "secret headers: after the record and the token",
            .config = unreachable_http_server("s", HeadersAuth { .headers = { { .name = "X-One", .prefix = "" } } }),
            .stored = { { "mcp-s:header:X-One", "1" }, { "mcp-s:token", "t" } },
            .failing = "delete mcp-s:header:X-One",
            .deletes = { "delete mcp-s", "delete mcp-s:token", "delete mcp-s:header:X-One" },
            .left = { "mcp-s:binding", "mcp-s:header:X-One" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<ScriptedStore>();
        store->put("mcp-s:binding", mcp_credential_binding(c.config));
        for (const auto& [name, value] : c.stored)
            store->put(name, value);
        auto connector = build(c.config, store);
        ASSERT_EQ(connector->status(), std::nullopt) << "the secrets are present";
        store->fail_on(c.failing);
        store->forget_calls();

        auto forgotten = blocking::forget(*connector);
        ASSERT_FALSE(forgotten);
        EXPECT_EQ(forgotten.error().text(), kDeleteFailed);
        EXPECT_EQ(calls_of(*store, "delete "), c.deletes);
        EXPECT_EQ(names_of(*store), c.left);
        EXPECT_EQ(connector->status(), std::nullopt) << "the state is unchanged";
    }
}

// A secret read that fails: the connector shows "Secure storage is unavailable" from its build on, a connect says
// so (and never opens the browser of an OAuth server), and an open fails with the store's text without starting
// anything.
TEST_F(McpConnectorFailures, AnUnreadableStoreShowsSecureStorageUnavailable)
{
    struct Case {
        const char* name;
        McpServerConfig config;
        bool bound; // the current binding is stored, so reads go as far as the secret itself
        std::string failing;
        Json credentials;
        bool open_reads_first; // the open's first step is the failing read (OAuth discovers the server first)
    };
    const Case cases[] = {
        { .name = "the binding of a secret variable",
            .config = stdio_server_running("s", { "A" }),
            .bound = false,
            .failing = "read mcp-s:binding",
            .credentials = nullptr,
            .open_reads_first = true },
        { .name = "a token, after a write that worked",
            .config = unreachable_http_server("s", TokenAuth { .scheme = "Bearer" }),
            .bound = true,
            .failing = "read mcp-s:token",
            .credentials = { { "token", "typed" } },
            .open_reads_first = true },
        { .name = "the OAuth record",
            .config = unreachable_http_server("s", OAuthAuth {}),
            .bound = true,
            .failing = "read mcp-s",
            .credentials = nullptr,
            .open_reads_first = false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<ScriptedStore>();
        if (c.bound)
            store->put("mcp-s:binding", mcp_credential_binding(c.config));
        store->fail_on(c.failing);
        auto connector = build(c.config, store);
        EXPECT_EQ(connector->credential_state(), CredentialState::StoreFailed);
        EXPECT_EQ(connector->status(), "Secure storage is unavailable");

        auto connected = blocking::connect(*connector, c.credentials);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().kind(), ConnectorAuthErrorKind::AuthenticationFailed);
        EXPECT_EQ(connected.error().text(), "secure storage is unavailable, so stored credentials could not be read");
        EXPECT_EQ(connector->status(), "Secure storage is unavailable");

        if (c.open_reads_first) {
            auto opened = blocking::open(*connector);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().kind(), ToolErrorKind::ExecutionFailed);
            EXPECT_EQ(opened.error().text(), kReadFailed);
            EXPECT_FALSE(connector->has_session());
        }
    }
    EXPECT_EQ(m_browser->opened.load(), 0);

    // A server with nothing to ask for shows no status, however the store fares.
    auto store = std::make_shared<ScriptedStore>();
    store->fail_on("read mcp-n:binding");
    EXPECT_EQ(build(unreachable_http_server("n", NoAuth {}), store)->status(), std::nullopt);
}

} // namespace
} // namespace zelvo::tools::connectors::mcp
