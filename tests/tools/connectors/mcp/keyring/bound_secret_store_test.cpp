// A tool server's secrets in the real secret store (encrypted files, a real GNOME keyring in a private D-Bus
// session: tests/support/with-keyring.sh): the binding, the wipe of secrets bound elsewhere, the credential
// state, the OAuth record's store and the clean-up.

#include "account/active_account.h"
#include "support/child_test.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/auth/pending_deletes.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/mcp/credentials.h"

#include "crash/crash.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools::connectors::mcp {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The exact warning logged under kCredentialsLogTarget when a read finds the secrets bound to
// another destination, or not bound at all.
const std::string kNotBound = "mcp-s: saved credentials aren't bound to this destination; reconnect to use it";

// The id is always "s", so every secret name in these tests starts with "mcp-s".
McpServerConfig http_server(std::string url, HttpAuth auth)
{
    McpHttpConfig http;
    http.url = std::move(url);
    http.auth = std::move(auth);
    McpServerConfig config;
    config.id = "s";
    config.display_name = "Server";
    config.transport = std::move(http);
    return config;
}

// A stdio server whose command is "srv" and whose secret variable names are the ones given; no
// arguments or plain variables are set.
McpServerConfig stdio_server(std::vector<std::string> secret_env)
{
    McpStdioConfig stdio;
    stdio.command = "srv";
    stdio.secret_env = std::move(secret_env);
    McpServerConfig config;
    config.id = "s";
    config.display_name = "Server";
    config.transport = std::move(stdio);
    return config;
}

// One account's real secret store below a secrets root of this test's own.
class Secrets {
public:
    // The static TempDir and the once flag make set_pending_deletes_dir run a single time per
    // process, while each new Secrets removes the pending deletes file from that directory so no
    // test starts with one left behind by an earlier one.
    Secrets()
    {
        static TempDir config;
        static const bool once = (auth::set_pending_deletes_dir(config.path()), true);
        (void)once;
        fs::remove(config / "pending_secret_deletes.json");
    }

    // The account's store itself, with no binding checks; tests build bound stores on top of it.
    std::shared_ptr<const auth::SecretStore> store() const { return m_store; }

    // What the account store itself holds under `name` (no binding involved).
    std::optional<std::string> raw(const std::string& name) const
    {
        // The read is expected to succeed; a value is copied out as a string and no value gives
        // std::nullopt.
        auto value = core::block_on(m_store->read_secret(name)).value();
        return value ? std::optional<std::string>(std::string(value->view())) : std::nullopt;
    }
    void put_raw(const std::string& name, std::string_view value) const
    {
        // ASSERT_TRUE inside a void helper returns from the helper only; the calling test
        // continues after the recorded failure.
        ASSERT_TRUE(core::block_on(m_store->write_secret(name, core::SecretBytes::copy_of(value))));
    }
    // Which of `names` hold a value.
    std::vector<std::string> present(const std::vector<std::string>& names) const
    {
        // The names with a value are kept in the order they were given.
        std::vector<std::string> out;
        for (const auto& name : names) {
            if (raw(name))
                out.push_back(name);
        }
        return out;
    }

private:
    // Members initialize in declaration order, so the private directory exists and LOCALAPPDATA
    // points at it before for_account builds the store, and the environment is restored when
    // Secrets is destroyed.
    TempDir m_local;
    ScopedEnv m_env { "LOCALAPPDATA", m_local.path().c_str() };
    std::shared_ptr<const auth::SecretStore> m_store
        = auth::AccountSecretStore::for_account(account::validate_account_id("acct").value());
};

// Credentials with access token "at" of type "bearer"; the other token fields, including
// received_at, keep their defaults.
oauth::Credentials credentials(std::string client_id, std::optional<std::string> client_secret)
{
    oauth::Credentials out;
    out.client.client_id = std::move(client_id);
    out.client.client_secret = std::move(client_secret);
    out.tokens.access_token = "at";
    out.tokens.token_type = "bearer";
    return out;
}

// A failed read fails the test and, like no value, gives std::nullopt to the caller.
std::optional<std::string> read(const BoundSecretStore& store, const std::string& name)
{
    auto value = core::block_on(store.read_secret(name));
    EXPECT_TRUE(value) << value.error().text();
    return value && *value ? std::optional<std::string>(std::string((*value)->view())) : std::nullopt;
}

void write(const BoundSecretStore& store, const std::string& name, std::string_view value)
{
    auto written = core::block_on(store.write_secret(name, core::SecretBytes::copy_of(value)));
    ASSERT_TRUE(written) << written.error().text();
}

// The same helper as in the scripted store's tests: the lambda is the coroutine that awaits the
// state, and the Result is expected to hold a value.
CredentialState state_of(const BoundSecretStore& store, const McpServerConfig& config)
{
    return core::block_on(
        [&]() -> core::Task<Result<CredentialState>> { co_return co_await mcp_credential_state(store, config); }())
        .value();
}

// Collects the messages logged under the credentials target and expects each of them to be a
// warning.
std::vector<std::string> warnings(const test::LogCapture& log)
{
    std::vector<std::string> out;
    for (const auto& record : log.records_of(kCredentialsLogTarget)) {
        EXPECT_EQ(record.level, log::Level::Warn);
        out.push_back(record.message);
    }
    return out;
}

TEST(BoundSecretStore, ReadsOnlyWhatWasWrittenUnderItsBinding)
{
    Secrets secrets;
    const auto config = http_server("https://a.test/mcp", TokenAuth { "Bearer" });
    BoundSecretStore bound(config, secrets.store());

    // Nothing ever written: no binding, so a read answers none with the warning and reads nothing else.
    secrets.put_raw("mcp-s:token", "unbound");
    test::LogCapture log;
    EXPECT_EQ(read(bound, "mcp-s:token"), std::nullopt);
    EXPECT_EQ(warnings(log), std::vector<std::string> { kNotBound });
    EXPECT_EQ(secrets.raw("mcp-s:token"), "unbound") << "a read deletes nothing";

    // The first write records the binding, then the value; reads then answer without a warning.
    log.clear();
    // The first write records the binding and then writes the value; the raw binding then equals
    // this configuration's digest.
    write(bound, "mcp-s:token", "t1");
    EXPECT_EQ(secrets.raw("mcp-s:binding"), bound.current_binding());
    EXPECT_EQ(read(bound, "mcp-s:token"), "t1");
    // A name that was never written reads none without a warning, since the binding matches.
    EXPECT_EQ(read(bound, "mcp-s:header:none"), std::nullopt);
    EXPECT_TRUE(warnings(log).empty());

    // An edit that keeps the destination keeps the secrets usable.
    auto renamed = config;
    // The display name and the token scheme both stay outside the binding, so the renamed
    // configuration has the same digest and reads the same token.
    renamed.display_name = "Renamed";
    std::get<TokenAuth>(std::get<McpHttpConfig>(renamed.transport).auth).scheme = "Token";
    BoundSecretStore same(renamed, secrets.store());
    EXPECT_EQ(read(same, "mcp-s:token"), "t1");

    // Delete touches the name alone.
    ASSERT_TRUE(core::block_on(bound.delete_secret("mcp-s:token")));
    EXPECT_EQ(read(bound, "mcp-s:token"), std::nullopt);
    EXPECT_EQ(secrets.raw("mcp-s:binding"), bound.current_binding());
}

TEST(BoundSecretStore, TheFirstWriteForANewDestinationWipesTheOldSecrets)
{
    Secrets secrets;
    // Secrets typed for the old destination, with headers A and Shared.
    const auto old_config = http_server("https://old.test/mcp", HeadersAuth { { { "A", "" }, { "Shared", "" } } });
    BoundSecretStore old_store(old_config, secrets.store());
    // Every secret the old configuration uses is written under its binding.
    for (const char* name : { "mcp-s", "mcp-s:token", "mcp-s:client_secret", "mcp-s:header:A", "mcp-s:header:Shared" })
        write(old_store, name, std::string("old ") + name);

    // "mcp_servers.json" edited by hand to another URL: the secrets stay, but are never read for it.
    const auto new_config = http_server("https://new.test/mcp", HeadersAuth { { { "Shared", "" }, { "B", "" } } });
    BoundSecretStore new_store(new_config, secrets.store());
    // A different URL gives a different digest, so the new store treats the stored secrets as
    // bound elsewhere.
    ASSERT_NE(new_store.current_binding(), old_store.current_binding());
    test::LogCapture log;
    EXPECT_EQ(read(new_store, "mcp-s:header:Shared"), std::nullopt);
    EXPECT_EQ(state_of(new_store, new_config), CredentialState::Missing);
    // Three warnings: one for the direct read, and two from the state, which reads both of the new
    // headers, Shared and B, each failing the binding check.
    EXPECT_EQ(warnings(log), std::vector<std::string>(3, kNotBound)) << "one for the read, one per header";
    EXPECT_EQ(secrets.raw("mcp-s:header:Shared"), "old mcp-s:header:Shared");

    // The first write deletes P, the token, the client secret and the names the new configuration knows, records
    // the new binding, then writes. A name only the old configuration had is not the new store's to know.
    write(new_store, "mcp-s:header:B", "new B");
    const std::vector<std::string> all { "mcp-s", "mcp-s:binding", "mcp-s:client_secret", "mcp-s:header:A",
        "mcp-s:header:B", "mcp-s:header:Shared", "mcp-s:token" };
    // The wipe removed "mcp-s", the token, the client secret and Shared; A, known only to the old
    // configuration, stays; B was written and the binding now belongs to the new store.
    EXPECT_EQ(secrets.present(all), (std::vector<std::string> { "mcp-s:binding", "mcp-s:header:A", "mcp-s:header:B" }));
    EXPECT_EQ(secrets.raw("mcp-s:binding"), new_store.current_binding());
    EXPECT_EQ(read(new_store, "mcp-s:header:B"), "new B");
    // The stored binding is now the new configuration's digest, so the old store's reads miss.
    EXPECT_EQ(read(old_store, "mcp-s:header:A"), std::nullopt) << "now the old destination's reads miss";

    // Clearing over both configurations leaves nothing.
    ASSERT_TRUE(core::block_on(clear_mcp_credentials(*secrets.store(), "s", { old_config, new_config })));
    EXPECT_TRUE(secrets.present(all).empty());
}

TEST(McpCredentialState, FollowsTheSecretsTheConfigurationNeeds)
{
    struct Case {
        const char* name;
        McpServerConfig config;
        std::map<std::string, std::string> written; // through the bound store
        CredentialState expect;
    };
    // NoAuth and stdio without secret variables need no secret; an empty header list counts as
    // Missing; a header stored as the empty string counts as missing; an OAuth record holding only
    // a client_id is enough for Present.
    const Case cases[] = {
        { .name = "none: present without a read",
            .config = http_server("https://a.test/mcp", NoAuth {}),
            .written = {},
            .expect = CredentialState::Present },
        { .name = "stdio without secret variables",
            .config = stdio_server({}),
            .written = {},
            .expect = CredentialState::Present },
        { .name = "stdio with its variables",
            .config = stdio_server({ "K1", "K2" }),
            .written = { { "mcp-s:env:K1", "1" }, { "mcp-s:env:K2", "2" } },
            .expect = CredentialState::Present },
        { .name = "stdio with one variable missing",
            .config = stdio_server({ "K1", "K2" }),
            .written = { { "mcp-s:env:K2", "2" } },
            .expect = CredentialState::Missing },
        { .name = "token",
            .config = http_server("https://a.test/mcp", TokenAuth { "Bearer" }),
            .written = { { "mcp-s:token", "t" } },
            .expect = CredentialState::Present },
        { .name = "token never written: no binding either",
            .config = http_server("https://a.test/mcp", TokenAuth { "Bearer" }),
            .written = {},
            .expect = CredentialState::Missing },
        { .name = "headers with an empty list",
            .config = http_server("https://a.test/mcp", HeadersAuth {}),
            .written = { { "mcp-s:token", "unrelated" } },
            .expect = CredentialState::Missing },
        { .name = "a header stored as the empty string",
            .config = http_server("https://a.test/mcp", HeadersAuth { { { "A", "" }, { "B", "" } } }),
            .written = { { "mcp-s:header:A", "a" }, { "mcp-s:header:B", "" } },
            .expect = CredentialState::Missing },
        { .name = "oauth: the record under P",
            .config = http_server("https://a.test/mcp", OAuthAuth {}),
            .written = { { "mcp-s", R"({"client_id":"c"})" } },
            .expect = CredentialState::Present },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh Secrets, so no secret or binding carries over from an earlier
        // case.
        Secrets secrets;
        BoundSecretStore bound(c.config, secrets.store());
        for (const auto& [name, value] : c.written)
            write(bound, name, value);
        test::LogCapture log;
        EXPECT_EQ(state_of(bound, c.config), c.expect);
        // For stdio with nothing written there is no binding, so any read would log a warning; no
        // warning means the state read nothing.
        if (std::holds_alternative<McpStdioConfig>(c.config.transport) && c.written.empty()) {
            EXPECT_TRUE(warnings(log).empty()) << "nothing is read";
        }
    }
}

TEST(McpCredentialStore, SavesLoadsAndRemovesTheRecordThroughTheBinding)
{
    Secrets secrets;
    const auto config = http_server("https://a.test/mcp", OAuthAuth {});
    auto bound = std::make_shared<BoundSecretStore>(config, secrets.store());
    McpCredentialStore store("mcp-s", bound);
    // With no record stored, load succeeds with no credentials rather than failing.
    EXPECT_EQ(core::block_on(store.load()).value(), std::nullopt);

    auto saved = credentials("registered", "registered-secret");
    // The token type is given as "Bearer" and stored as "bearer".
    saved.tokens.token_type = "Bearer";
    saved.tokens.expires_in = 3600;
    saved.tokens.refresh_token = "rt";
    saved.tokens.scope = "read";
    saved.tokens.received_at = 1700000000;
    saved.tokens.extra = core::Json { { "id_token", "idt" } };
    saved.granted_scopes = { "read" };
    saved.issuer = "https://auth.test";
    ASSERT_TRUE(core::block_on(store.save(saved)));
    // The registered client's secret is stored inside the record, last, and not under a name of
    // its own.
    EXPECT_EQ(secrets.raw("mcp-s"),
        R"({"client_id":"registered","token_response":{"access_token":"at","token_type":"bearer","expires_in":3600,)"
        R"("refresh_token":"rt","scope":"read","id_token":"idt"},"granted_scopes":["read"],)"
        R"("token_received_at":1700000000,"issuer":"https://auth.test","client_secret":"registered-secret"})");
    EXPECT_EQ(secrets.raw("mcp-s:binding"), bound->current_binding());
    EXPECT_EQ(secrets.raw("mcp-s:client_secret"), std::nullopt) << "a registered client's secret stays in the record";

    auto loaded = core::block_on(store.load());
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->client.client_id, "registered");
    EXPECT_EQ((*loaded)->client.client_secret, "registered-secret");
    EXPECT_EQ((*loaded)->tokens.access_token, "at");
    EXPECT_EQ((*loaded)->tokens.refresh_token, "rt");
    EXPECT_EQ((*loaded)->tokens.received_at, 1700000000);
    EXPECT_EQ((*loaded)->tokens.extra, (core::Json { { "id_token", "idt" } }));
    EXPECT_EQ((*loaded)->issuer, "https://auth.test");

    ASSERT_TRUE(core::block_on(store.remove()));
    EXPECT_EQ(secrets.raw("mcp-s"), std::nullopt);
    EXPECT_EQ(core::block_on(store.load()).value(), std::nullopt);
    // remove deletes only the record's name; the binding stays, so a later save does not wipe
    // first.
    EXPECT_EQ(secrets.raw("mcp-s:binding"), bound->current_binding()) << "removing the record keeps the binding";
}

TEST(McpCredentialStore, AConfiguredClientUsesTheSecretTheUserTyped)
{
    Secrets secrets;
    const auto config = http_server(
        "https://a.test/mcp", OAuthAuth { .scopes = {}, .client_id = "fixed", .resource = {}, .authorize_params = {} });
    auto bound = std::make_shared<BoundSecretStore>(config, secrets.store());
    McpCredentialStore store("mcp-s", bound);
    write(*bound, "mcp-s:client_secret", "typed");
    // The record leaves the secret out, and since received_at was never set (0), token_received_at
    // is written as null.
    ASSERT_TRUE(core::block_on(store.save(credentials("fixed", "typed"))));
    EXPECT_EQ(secrets.raw("mcp-s"),
        R"({"client_id":"fixed","token_response":{"access_token":"at","token_type":"bearer"},"granted_scopes":[],)"
        R"("token_received_at":null,"issuer":null})")
        << "the typed secret is not copied into the record";

    // A new secret typed later is the one a refresh uses.
    write(*bound, "mcp-s:client_secret", "retyped");
    auto loaded = core::block_on(store.load());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->client.client_secret, "retyped");
    EXPECT_EQ((*loaded)->tokens.received_at, 0) << "no time stored: the token counts as expired";

    // An empty typed secret loads as no client secret.
    write(*bound, "mcp-s:client_secret", "");
    loaded = core::block_on(store.load());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->client.client_secret, std::nullopt) << "an empty secret is no secret";
}

TEST(McpCredentialStore, ARecordForAnotherDestinationIsNotLoaded)
{
    Secrets secrets;
    const auto old_config = http_server("https://old.test/mcp", OAuthAuth {});
    McpCredentialStore old_store("mcp-s", std::make_shared<BoundSecretStore>(old_config, secrets.store()));
    ASSERT_TRUE(core::block_on(old_store.save(credentials("c", std::nullopt))));

    // The record was saved under the old URL's binding; loading for the new URL answers none with
    // one warning instead of an error.
    McpCredentialStore moved("mcp-s",
        std::make_shared<BoundSecretStore>(http_server("https://new.test/mcp", OAuthAuth {}), secrets.store()));
    test::LogCapture log;
    EXPECT_EQ(core::block_on(moved.load()).value(), std::nullopt);
    EXPECT_EQ(warnings(log), std::vector<std::string> { kNotBound });
}

// A child process with crash reporting pointed at this local server must send exactly two reports,
// one for each record failure, and neither may contain the secret.
TEST(McpCredentialStore, ARecordThatCannotBeReadOrWrittenSendsItsCrashReportMessage)
{
    test::HttpServer server;
    auto dsn = "http://3f9c2a71d84e4b6fa05c7e12b9d86a40@127.0.0.1:" + std::to_string(server.port())
        + "/api/core/v4/reports/sentry/101";
    auto child
        = test::run_in_child("RecordFailures", { { "ZELVO_TEST_DSN", dsn }, { "ZELVO_E2E_TESTING", std::nullopt } });
    ASSERT_EQ(child.exit_code, 0) << child.output;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> messages;
    for (const auto& request : requests) {
        for (const char* message : { "Credential decoding failed", "Credential serialization failed" }) {
            if (request.body.find(message) != std::string::npos)
                messages.push_back(message);
        }
        EXPECT_EQ(request.body.find("s3cr3t"), std::string::npos);
    }
    // The two reports may arrive in either order, so the messages are sorted before the
    // comparison.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string> { "Credential decoding failed", "Credential serialization failed" }));
}

TEST(InChild, RecordFailures)
{
    ZELVO_CHILD_ONLY();
    crash::CrashOptions options;
    options.dsn = std::getenv("ZELVO_TEST_DSN");
    // Crash reporting sends to the DSN the parent passed in through the environment.
    ASSERT_TRUE(crash::install(options));
    Secrets secrets;
    auto bound = std::make_shared<BoundSecretStore>(http_server("https://a.test/mcp", OAuthAuth {}), secrets.store());
    McpCredentialStore store("mcp-s", bound);

    // Unreadable: the load fails with the reader's text and the secret stays.
    write(*bound, "mcp-s", R"({"token_response":{"access_token":"s3cr3t","token_type":"bearer"}})");
    auto loaded = core::block_on(store.load());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "invalid OAuth credentials: \"client_id\" is missing");
    EXPECT_TRUE(secrets.raw("mcp-s"));

    // Unwritable (text that is not UTF-8): nothing is stored.
    ASSERT_TRUE(core::block_on(store.remove()));
    auto broken = credentials("c", std::nullopt);
    // The access token ends in the byte 0xFF, so the record text is not valid UTF-8 and the save
    // fails before writing.
    broken.tokens.access_token = "s3cr3t\xff";
    auto saved = core::block_on(store.save(broken));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ErrorKind::Internal);
    // The error text must not quote the token that could not be written.
    EXPECT_EQ(saved.error().text().find("s3cr3t"), std::string::npos) << saved.error().text();
    EXPECT_EQ(secrets.raw("mcp-s"), std::nullopt);
    // Flushing waits up to 60 seconds so both reports reach the server before the child exits.
    EXPECT_TRUE(crash::flush_crash_reports(std::chrono::seconds(60)));
}

// account_secret_store fails while no account is signed in; once "acct" is active, it gives a
// store that shares its secrets with the store Secrets built for that account.
TEST(AccountSecretStore, IsTheSignedInAccountsStore)
{
    Secrets secrets;
    account::ActiveAccount active;
    auto none = account_secret_store(active);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no account is signed in");

    account::switch_active_account(active, account::validate_account_id("acct").value());
    auto store = account_secret_store(active);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(core::block_on((*store)->write_secret("mcp-s:token", core::SecretBytes::copy_of("t"))));
    EXPECT_EQ(secrets.raw("mcp-s:token"), "t") << "the same account's secrets";
}

} // namespace
} // namespace zelvo::tools::connectors::mcp
