// A tool server's secret names, its binding, the OAuth record's text, and the error paths of the bound store
// against a scripted store. The bound store against the real secret store is in keyring/.

#include "tools/connectors/mcp/credentials.h"

#include "core/build_info.h"
#include "core/crypto.h"
#include "support/http_server.h"
#include "tools/connectors/mcp/scripted_store.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools::connectors::mcp {
namespace {

using core::Json;

McpServerConfig stdio_server(std::string id, McpStdioConfig stdio)
{
    McpServerConfig config;
    config.id = std::move(id);
    config.display_name = "Server";
    config.transport = std::move(stdio);
    return config;
}

McpServerConfig http_server(std::string id, std::string url, HttpAuth auth)
{
    McpHttpConfig http;
    http.url = std::move(url);
    http.auth = std::move(auth);
    McpServerConfig config;
    config.id = std::move(id);
    config.display_name = "Server";
    config.transport = std::move(http);
    return config;
}

// Collapses a void Result to text, the empty string on success and the error's text on failure, so
// a single EXPECT_EQ checks both the outcome and the message.
std::string text_of(const Result<void>& result)
{
    return result ? "" : result.error().text();
}

// mcp_credential_state waited for on this thread (block_on runs tasks that return a Result).
CredentialState state_of(const BoundSecretStore& store, const McpServerConfig& config)
{
    // The immediately invoked lambda is a coroutine, so mcp_credential_state can be awaited inside
    // it; the test then takes the state out of the Result and expects no error.
    return core::block_on(
        [&]() -> core::Task<Result<CredentialState>> { co_return co_await mcp_credential_state(store, config); }())
        .value();
}

// Each case gives a server id and every configuration whose names are merged. Whatever the
// configurations hold, the id's own name and its binding, client_secret and token names are always
// present, and each name appears once.
TEST(McpSecretKeys, ListsEveryNameSortedByBytesWithoutDuplicates)
{
    // The case name goes into the trace; server_id picks the base names, configs adds the names
    // each configuration knows, and expect is the full list in byte order.
    struct Case {
        const char* name;
        std::string server_id;
        std::vector<McpServerConfig> configs;
        std::vector<std::string> expect;
    };
    // The order is by raw bytes: "mcp-s" comes before "mcp-s:binding" because it is a prefix of
    // it, 'Z' (0x5A) before 'z' (0x7A), and bytes at or above 0x80 after both. A configuration
    // under id "t" adds "mcp-t:token" next to the base names of "s", so its own id names its
    // secrets. Header values and prefixes never affect the names.
    const Case cases[] = {
        { .name = "headers: the one header after the names every server has",
            .server_id = "s",
            .configs = { http_server("s", "https://a.test/mcp", HeadersAuth { { { "X-Key", "" } } }) },
            .expect = { "mcp-s", "mcp-s:binding", "mcp-s:client_secret", "mcp-s:header:X-Key", "mcp-s:token" } },
        { .name = "oauth",
            .server_id = "s",
            .configs = { http_server("s", "https://a.test/mcp", OAuthAuth {}) },
            .expect = { "mcp-s", "mcp-s:binding", "mcp-s:client_secret", "mcp-s:token" } },
        { .name = "none and token add nothing new",
            .server_id = "s",
            .configs = { http_server("s", "https://a.test/mcp", NoAuth {}),
                http_server("s", "https://a.test/mcp", TokenAuth { "Bearer" }) },
            .expect = { "mcp-s", "mcp-s:binding", "mcp-s:client_secret", "mcp-s:token" } },
        { .name = "stdio: secret variables sorted, the spelling kept",
            .server_id = "s",
            .configs = { stdio_server(
                "s", McpStdioConfig { .command = "srv", .args = {}, .env = {}, .secret_env = { "Z_KEY", "a_key" } }) },
            .expect = { "mcp-s", "mcp-s:binding", "mcp-s:client_secret", "mcp-s:env:Z_KEY", "mcp-s:env:a_key",
                "mcp-s:token" } },
        { .name = "old and new configuration: the header names of both, once each",
            .server_id = "s",
            .configs = { http_server("s", "https://old.test/mcp", HeadersAuth { { { "A", "" }, { "Both", "" } } }),
                http_server("s", "https://new.test/mcp", HeadersAuth { { { "Both", "x " }, { "B", "" } } }) },
            .expect = { "mcp-s", "mcp-s:binding", "mcp-s:client_secret", "mcp-s:header:A", "mcp-s:header:B",
                "mcp-s:header:Both", "mcp-s:token" } },
        { .name = "a configuration's own id names its secrets",
            .server_id = "s",
            .configs = { http_server("t", "https://a.test/mcp", TokenAuth { "Bearer" }) },
            .expect = { "mcp-s", "mcp-s:binding", "mcp-s:client_secret", "mcp-s:token", "mcp-t:token" } },
        { .name = "bytes, not letters: upper case first, then lower case, then non-ASCII",
            .server_id = "s",
            .configs = { http_server(
                "s", "https://a.test/mcp", HeadersAuth { { { "\xc3\xa9t\xc3\xa9", "" }, { "z", "" }, { "Z", "" } } }) },
            .expect = { "mcp-s", "mcp-s:binding", "mcp-s:client_secret", "mcp-s:header:Z", "mcp-s:header:z",
                "mcp-s:header:\xc3\xa9t\xc3\xa9", "mcp-s:token" } },
        { .name = "no configuration",
            .server_id = "gone",
            .configs = {},
            .expect = { "mcp-gone", "mcp-gone:binding", "mcp-gone:client_secret", "mcp-gone:token" } },
    };
    // SCOPED_TRACE adds the case name to any failure, so a failing row of the table can be told
    // apart from the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mcp_secret_keys(c.server_id, c.configs), c.expect);
    }
}

// The binding is the SHA-256 hex digest of a compact JSON array that describes only the
// destination: for stdio the kind, the command, the argument list and the plain variables; for
// HTTP the kind, the URL and the auth kind.
TEST(McpCredentialBinding, IsTheDigestOfTheDestinationOnly)
{
    // The plain variables are given as B then A, yet the digested JSON holds {"A":"1","B":"2"}, so
    // the key order in the configuration does not change the binding.
    const McpStdioConfig stdio {
        .command = "npx", .args = { "-y", "@scope/srv" }, .env = { { "B", "2" }, { "A", "1" } }, .secret_env = {}
    };
    const auto base_stdio = stdio_server("s", stdio);
    EXPECT_EQ(mcp_credential_binding(base_stdio),
        core::sha256_hex(R"(["stdio","npx",["-y","@scope/srv"],{"A":"1","B":"2"}])"));
    const auto base_http = http_server("s", "https://a.test/mcp", TokenAuth { "Bearer" });
    // For HTTP only the auth kind ("token") enters the digest, not its scheme, so a changed scheme
    // keeps the binding.
    EXPECT_EQ(mcp_credential_binding(base_http), core::sha256_hex(R"(["http","https://a.test/mcp","token"])"));
    // The non-ASCII command bytes enter the digested text as they are, while the quote inside the
    // argument is escaped as \" by the JSON writer.
    const auto non_ascii = stdio_server(
        "s", McpStdioConfig { .command = "caf\xc3\xa9", .args = { "a\"b" }, .env = {}, .secret_env = {} });
    EXPECT_EQ(mcp_credential_binding(non_ascii), core::sha256_hex("[\"stdio\",\"caf\xc3\xa9\",[\"a\\\"b\"],{}]"));

    // changes_binding says whether applying change to a copy of base must give a different digest.
    struct Case {
        const char* name;
        McpServerConfig base;
        std::function<void(McpServerConfig&)> change;
        bool changes_binding;
    };
    // These accessors use std::get, which throws std::bad_variant_access if the transport is the
    // other kind, so each case pairs its change with a base of the matching transport.
    auto stdio_of = [](McpServerConfig& c) -> McpStdioConfig& { return std::get<McpStdioConfig>(c.transport); };
    auto http_of = [](McpServerConfig& c) -> McpHttpConfig& { return std::get<McpHttpConfig>(c.transport); };
    const auto headers_server = http_server("s", "https://a.test/mcp", HeadersAuth { { { "X-Key", "" } } });
    const auto oauth_server = http_server("s", "https://a.test/mcp", OAuthAuth {});
    // The false rows are edits that keep the destination: secret variable names, naming, the token
    // scheme, plain request headers, header names and prefixes, OAuth scopes and client id. The
    // true rows change the command, arguments, plain variables, the auth kind, or the URL, which
    // is compared as exact text, so a change of letter case counts.
    const Case cases[] = {
        { "a secret variable added", base_stdio, [&](McpServerConfig& c) { stdio_of(c).secret_env.push_back("TOKEN"); },
            false },
        { "the display name, description and id", base_stdio,
            [](McpServerConfig& c) {
                c.display_name = "Other";
                c.description = "text";
                c.id = "t";
            },
            false },
        { "an argument", base_stdio, [&](McpServerConfig& c) { stdio_of(c).args[1] = "@scope/other"; }, true },
        { "the command", base_stdio, [&](McpServerConfig& c) { stdio_of(c).command = "node"; }, true },
        { "a plain variable's value", base_stdio, [&](McpServerConfig& c) { stdio_of(c).env["A"] = "3"; }, true },
        { "a plain variable added", base_stdio, [&](McpServerConfig& c) { stdio_of(c).env["C"] = ""; }, true },
        { "the token scheme", base_http,
            [&](McpServerConfig& c) { std::get<TokenAuth>(http_of(c).auth).scheme = "Token"; }, false },
        { "a plain request header", base_http, [&](McpServerConfig& c) { http_of(c).request_headers["X-Trace"] = "1"; },
            false },
        { "a header prefix", headers_server,
            [&](McpServerConfig& c) { std::get<HeadersAuth>(http_of(c).auth).headers[0].prefix = "Key "; }, false },
        { "a header added", headers_server,
            [&](McpServerConfig& c) {
                std::get<HeadersAuth>(http_of(c).auth).headers.push_back({ "Y", "" });
            },
            false },
        { "OAuth scopes and client id", oauth_server,
            [&](McpServerConfig& c) {
                auto& oauth = std::get<OAuthAuth>(http_of(c).auth);
                oauth.scopes = { "read" };
                oauth.client_id = "fixed";
            },
            false },
        { "token to headers", base_http,
            [&](McpServerConfig& c) {
                http_of(c).auth = HeadersAuth { { { "X-Key", "" } } };
            },
            true },
        { "the URL's letter case", base_http, [&](McpServerConfig& c) { http_of(c).url = "https://A.test/mcp"; },
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy keeps c.base unchanged for the "before" digest; change receives only the copy.
        auto changed = c.base;
        c.change(changed);
        const auto before = mcp_credential_binding(c.base);
        const auto after = mcp_credential_binding(changed);
        // Every binding must be 64 lowercase hex characters, the length of a SHA-256 digest in
        // hex.
        EXPECT_EQ(after.size(), 64u);
        EXPECT_EQ(after.find_first_not_of("0123456789abcdef"), std::string::npos) << after;
        EXPECT_EQ(before != after, c.changes_binding);
    }
}

// classify_secret_read turns a read result into a state and drops the value: an error becomes
// StoreFailed, no value and an empty value both become Missing, and any non-empty value becomes
// Present.
TEST(ClassifySecretRead, DropsTheValueAndKeepsTheState)
{
    EXPECT_EQ(classify_secret_read(fail("could not decrypt secret: locked")), CredentialState::StoreFailed);
    EXPECT_EQ(classify_secret_read(std::optional<core::SecretBytes> {}), CredentialState::Missing);
    // A stored empty value counts as Missing, the same as no value at all.
    EXPECT_EQ(classify_secret_read(std::optional<core::SecretBytes>(core::SecretBytes::copy_of(""))),
        CredentialState::Missing);
    EXPECT_EQ(classify_secret_read(std::optional<core::SecretBytes>(core::SecretBytes::copy_of("t"))),
        CredentialState::Present);
}

// The bound store reads the binding name before any other step, on both read and write, and passes
// a failure of that read on with the store's own text.
TEST(BoundSecretStore, PassesStoreFailuresThroughUnchanged)
{
    const auto config = http_server("s", "https://a.test/mcp", TokenAuth { "Bearer" });
    auto failing_binding = std::make_shared<ScriptedStore>();
    // The scripted store answers this call with an error; each call it receives is logged as
    // "<operation> <name>".
    failing_binding->fail_on("read mcp-s:binding");
    BoundSecretStore bound(config, failing_binding);
    auto read = core::block_on(bound.read_secret("mcp-s:token"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "could not decrypt secret: the keyring is locked");
    EXPECT_EQ(text_of(core::block_on(bound.write_secret("mcp-s:token", core::SecretBytes::copy_of("t")))),
        "could not decrypt secret: the keyring is locked");
    // Only two calls were made, one binding read per operation: a failed binding read ends the
    // operation before the value is read, the stale names are wiped or anything is written.
    EXPECT_EQ(failing_binding->calls(), (std::vector<std::string> { "read mcp-s:binding", "read mcp-s:binding" }))
        << "nothing is read or written past a failed binding read";

    // A stale binding whose wipe fails on its second name: the write ends there, the binding is not replaced.
    auto stale = std::make_shared<ScriptedStore>();
    // A binding of 64 zeros differs from this configuration's digest, so the next write treats the
    // stored secrets as bound elsewhere and wipes them first.
    stale->put("mcp-s:binding", std::string(64, '0'));
    stale->put("mcp-s", "{}");
    stale->put("mcp-s:token", "old");
    // The wipe deletes "mcp-s" first and "mcp-s:client_secret" next; failing the second stops the
    // write there.
    stale->fail_on("delete mcp-s:client_secret");
    BoundSecretStore wiping(config, stale);
    EXPECT_EQ(text_of(core::block_on(wiping.write_secret("mcp-s:token", core::SecretBytes::copy_of("new")))),
        "could not delete secret: Permission denied");
    // The call log ends at the failed delete: the token is not deleted, the binding is not
    // rewritten and the new value is not written.
    EXPECT_EQ(stale->calls(),
        (std::vector<std::string> { "read mcp-s:binding", "delete mcp-s", "delete mcp-s:client_secret" }));
    // "mcp-s" is gone because its delete succeeded before the failure; the stale binding and the
    // old token stay as they were.
    EXPECT_EQ(stale->values(),
        (std::map<std::string, std::string> { { "mcp-s:binding", std::string(64, '0') }, { "mcp-s:token", "old" } }));

    // The binding's own write failing ends the write before the value.
    auto unwritable = std::make_shared<ScriptedStore>();
    // An empty store has no binding, so the first write must record one before the value; this
    // makes that binding write fail.
    unwritable->fail_on("write mcp-s:binding");
    BoundSecretStore first(config, unwritable);
    EXPECT_EQ(text_of(core::block_on(first.write_secret("mcp-s:token", core::SecretBytes::copy_of("t")))),
        "could not store secret: disk full");
    // The failed binding write leaves the store empty: the value is never written without its
    // binding.
    EXPECT_TRUE(unwritable->values().empty());
}

TEST(McpCredentialState, OneFailedReadMakesTheStateFailedAndEveryReadIsMade)
{
    const auto config
        = http_server("s", "https://a.test/mcp", HeadersAuth { { { "A", "" }, { "B", "" }, { "C", "" } } });
    auto store = std::make_shared<ScriptedStore>();
    BoundSecretStore bound(config, store);
    // The stored binding equals this configuration's digest, so the state's reads pass the binding
    // check and reach the header names.
    store->put("mcp-s:binding", bound.current_binding());
    store->put("mcp-s:header:C", "value");
    // Header A's read fails, B was never written and C holds a value.
    store->fail_on("read mcp-s:header:A");
    // StoreFailed takes precedence over Missing when both occur among the reads.
    EXPECT_EQ(state_of(bound, config), CredentialState::StoreFailed) << "B is missing, A failed";
    std::vector<std::string> headers_read;
    // The filter keeps only the header reads, leaving out the binding reads that come before them.
    for (const auto& call : store->calls()) {
        if (call.starts_with("read mcp-s:header:"))
            headers_read.push_back(call);
    }
    // All three headers are read, in order, even though the first read already failed: the state
    // does not stop at the first failure.
    EXPECT_EQ(headers_read,
        (std::vector<std::string> { "read mcp-s:header:A", "read mcp-s:header:B", "read mcp-s:header:C" }));

    auto working = std::make_shared<ScriptedStore>();
    working->put("mcp-s:binding", bound.current_binding());
    working->put("mcp-s:header:A", "a");
    working->put("mcp-s:header:C", "c");
    BoundSecretStore partial(config, working);
    // A and C are present but B is absent, so the state is Missing.
    EXPECT_EQ(state_of(partial, config), CredentialState::Missing);
    // The same bound store sees B once it is stored, and with every header present the state
    // becomes Present.
    working->put("mcp-s:header:B", "b");
    EXPECT_EQ(state_of(partial, config), CredentialState::Present);
}

// clear_stored_credentials deletes the names in the given order, stops at the first failed
// deletion and prefixes the store's error text with "could not clear stored credentials: ".
TEST(ClearStoredCredentials, StopsAtTheFirstFailedDeletion)
{
    ScriptedStore store;
    for (const char* name : { "n1", "n2", "n3" })
        store.put(name, "v");
    store.fail_on("delete n2");
    EXPECT_EQ(text_of(core::block_on(clear_stored_credentials(store, { "n1", "n2", "n3" }))),
        "could not clear stored credentials: could not delete secret: Permission denied");
    // n1 was deleted, n2's deletion failed and n3 was never tried, so both of those keep their
    // values.
    EXPECT_EQ(store.values(), (std::map<std::string, std::string> { { "n2", "v" }, { "n3", "v" } }));
    // An empty list of names succeeds and deletes nothing.
    EXPECT_EQ(text_of(core::block_on(clear_stored_credentials(store, {}))), "");
}

// The record is written as compact JSON with a fixed top-level order: client_id, token_response,
// granted_scopes, token_received_at, issuer, and client_secret last, only when set.
TEST(OAuthCredentialRecord, IsWrittenCompactInItsKeyOrder)
{
    OAuthCredentialRecord full {
        .client_id = "c1",
        .token_response = Json::parse(
            R"({"scope":"a b","id_token":"x","refresh_token":"rt","token_type":"Bearer","ext":{"k":[1,2]},"expires_in":3600,"access_token":"at"})"),
        .granted_scopes = { "a", "b" },
        .token_received_at = 1700000000,
        .issuer = "https://auth.test",
        .client_secret = {},
    };
    // Inside token_response the known members come first, in the order access_token, token_type,
    // expires_in, refresh_token, scope, followed by the other members (id_token, ext) in the order
    // they were received; "Bearer" is written as "bearer".
    EXPECT_EQ(oauth_credential_record_to_text(full).value(),
        R"({"client_id":"c1","token_response":{"access_token":"at","token_type":"bearer","expires_in":3600,)"
        R"("refresh_token":"rt","scope":"a b","id_token":"x","ext":{"k":[1,2]}},"granted_scopes":["a","b"],)"
        R"("token_received_at":1700000000,"issuer":"https://auth.test"})");

    // Unset fields are written as null, except granted_scopes, which becomes an empty list;
    // client_secret is left out entirely.
    const OAuthCredentialRecord minimal { .client_id = "c" };
    EXPECT_EQ(oauth_credential_record_to_text(minimal).value(),
        R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null})");

    struct TypeCase {
        const char* received;
        const char* written;
    };
    // The three cases show that "BEARER" and "MAC" are lowercased while "DPoP" keeps its spelling.
    for (const auto& c : { TypeCase { "BEARER", "bearer" }, TypeCase { "MAC", "mac" }, TypeCase { "DPoP", "DPoP" } }) {
        OAuthCredentialRecord typed { .client_id = "c",
            .token_response = Json { { "access_token", "a" }, { "token_type", c.received } } };
        EXPECT_EQ(oauth_credential_record_to_text(typed).value(),
            std::string(R"({"client_id":"c","token_response":{"access_token":"a","token_type":")") + c.written
                + R"("},"granted_scopes":[],"token_received_at":null,"issuer":null})");
    }

    // A registered client's secret goes last; text that is not UTF-8 is a writing failure.
    OAuthCredentialRecord registered { .client_id = "dyn", .client_secret = "cs" };
    // The client's secret follows issuer as the last key.
    EXPECT_EQ(oauth_credential_record_to_text(registered).value(),
        R"({"client_id":"dyn","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null,)"
        R"("client_secret":"cs"})");
    // An issuer holding the single byte 0xFF is not valid UTF-8, so writing the record fails.
    OAuthCredentialRecord broken { .client_id = "c", .issuer = std::string("\xff") };
    EXPECT_FALSE(oauth_credential_record_to_text(broken));
    // Writing also checks the token response: one without access_token is refused with the same
    // message the reader gives.
    OAuthCredentialRecord no_token { .client_id = "c", .token_response = Json { { "token_type", "bearer" } } };
    auto refused = oauth_credential_record_to_text(no_token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid OAuth credentials: \"access_token\" of \"token_response\" is missing");
}

TEST(OAuthCredentialRecord, ReadsWhatItWroteAndRequiresOnlyTheClientId)
{
    // The top-level key "later" is unknown; reading accepts it and ignores it.
    const std::string text = R"({"client_id":"c1","token_response":{"access_token":"at","token_type":"bearer",)"
                             R"("expires_in":60,"id_token":"x"},"granted_scopes":["a"],"token_received_at":5,)"
                             R"("issuer":"https://auth.test","client_secret":"cs","later":{"x":1}})";
    auto record = oauth_credential_record_from_text(text);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->client_id, "c1");
    ASSERT_TRUE(record->token_response);
    // The token response keeps the member order it had in the text.
    EXPECT_EQ(record->token_response->dump(),
        R"({"access_token":"at","token_type":"bearer","expires_in":60,"id_token":"x"})");
    EXPECT_EQ(record->granted_scopes, std::vector<std::string> { "a" });
    EXPECT_EQ(record->token_received_at, 5);
    EXPECT_EQ(record->issuer, "https://auth.test");
    EXPECT_EQ(record->client_secret, "cs");
    // Writing the record read above gives back the same text minus "later", which was not kept.
    EXPECT_EQ(oauth_credential_record_to_text(*record).value(),
        R"({"client_id":"c1","token_response":{"access_token":"at","token_type":"bearer","expires_in":60,)"
        R"("id_token":"x"},"granted_scopes":["a"],"token_received_at":5,"issuer":"https://auth.test",)"
        R"("client_secret":"cs"})")
        << "unknown keys are gone after a write";

    // Keys that are absent and keys set to null read the same way: no value, and for
    // granted_scopes an empty list.
    for (const char* only_client :
        { R"({"client_id":"c"})",
            R"({"client_id":"c","token_response":null,"granted_scopes":null,"token_received_at":null,"issuer":null})" }) {
        SCOPED_TRACE(only_client);
        auto bare = oauth_credential_record_from_text(only_client);
        ASSERT_TRUE(bare) << bare.error().text();
        EXPECT_EQ(bare->client_id, "c");
        EXPECT_FALSE(bare->token_response);
        EXPECT_TRUE(bare->granted_scopes.empty());
        EXPECT_FALSE(bare->token_received_at);
        EXPECT_FALSE(bare->issuer);
        EXPECT_FALSE(bare->client_secret);
    }
}

TEST(OAuthCredentialRecord, RefusesBadTextWithoutQuotingAValue)
{
    // Every value that could be a secret is "s3cr3t": no error text may show it.
    struct Case {
        const char* text;
        const char* error;
    };
    // Each error names the key and what is wrong with it, never the value. In the duplicate case,
    // column 18 is the opening quote of the second "client_id" (the brace is column 1, and the
    // comma before it column 17). In the trailing case, the closing brace is column 22 and column
    // 24 is the first character after the space.
    const Case cases[] = {
        { R"({"token_response":{"access_token":"s3cr3t","token_type":"bearer"}})",
            "invalid OAuth credentials: \"client_id\" is missing" },
        { R"({"client_id":7})", "invalid OAuth credentials: \"client_id\" must be a string" },
        { R"(["s3cr3t"])", "invalid OAuth credentials: the record must be an object" },
        { R"({"client_id":"c","token_response":"s3cr3t"})",
            "invalid OAuth credentials: \"token_response\" must be an object" },
        { R"({"client_id":"c","token_response":{"token_type":"bearer","refresh_token":"s3cr3t"}})",
            "invalid OAuth credentials: \"access_token\" of \"token_response\" is missing" },
        { R"({"client_id":"c","token_response":{"access_token":"s3cr3t"}})",
            "invalid OAuth credentials: \"token_type\" of \"token_response\" is missing" },
        { R"({"client_id":"c","token_response":{"access_token":["s3cr3t"],"token_type":"bearer"}})",
            "invalid OAuth credentials: \"access_token\" of \"token_response\" must be a string" },
        { R"({"client_id":"c","token_response":{"access_token":"s3cr3t","token_type":"bearer","expires_in":-1}})",
            "invalid OAuth credentials: \"expires_in\" of \"token_response\" must be a whole number of seconds, not "
            "negative" },
        { R"({"client_id":"c","token_response":{"access_token":"a","token_type":"bearer","refresh_token":{"s3cr3t":1}}})",
            "invalid OAuth credentials: \"refresh_token\" of \"token_response\" must be a string" },
        { R"({"client_id":"c","granted_scopes":"s3cr3t"})",
            "invalid OAuth credentials: \"granted_scopes\" must be a list of strings" },
        { R"({"client_id":"c","token_received_at":"s3cr3t"})",
            "invalid OAuth credentials: \"token_received_at\" must be a whole number of seconds" },
        { R"({"client_id":"c","token_received_at":1.5})",
            "invalid OAuth credentials: \"token_received_at\" must be a whole number of seconds" },
        { R"({"client_id":"c","issuer":["s3cr3t"]})", "invalid OAuth credentials: \"issuer\" must be a string" },
        { R"({"client_id":"c","client_secret":{"s3cr3t":true}})",
            "invalid OAuth credentials: \"client_secret\" must be a string" },
        { R"({"client_id":"c","client_id":"s3cr3t"})", "duplicate key \"client_id\" at line 1, column 18" },
        { R"({"client_id":"s3cr3t"} s3cr3t)", "trailing characters at line 1, column 24" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = oauth_credential_record_from_text(c.text);
        ASSERT_FALSE(read);
        // An empty expected message skips the exact comparison and leaves only the check for the
        // secret.
        if (*c.error) {
            EXPECT_EQ(read.error().text(), c.error);
        }
        // No error text may contain "s3cr3t", whichever case produced it.
        EXPECT_EQ(read.error().text().find("s3cr3t"), std::string::npos) << read.error().text();
    }
}

TEST(OAuthCredentialRecord, CarriesTheOAuthClientsCredentialsBothWays)
{
    // A token response as the token endpoint sends it, members the client does not know included.
    auto tokens = oauth::read_token_response(
        R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"refresh_token":"rt","scope":"read write",)"
        R"("id_token":"idt","authorization_details":[{"type":"x"}]})");
    ASSERT_TRUE(tokens) << tokens.error().text();
    // received_at is not part of the endpoint's text, so it is set after reading, as the client
    // would set it on receipt.
    tokens->received_at = 1700000000;
    oauth::Credentials credentials;
    credentials.client = { .client_id = "dyn", .client_secret = "dyn-secret" };
    credentials.tokens = *tokens;
    credentials.granted_scopes = { "read", "write" };
    credentials.issuer = "https://auth.test";

    // With false the client's secret is written into the record; with true, as below for the
    // configured client, it is left out.
    auto text = oauth_credential_record_to_text(oauth_credential_record_of(credentials, false)).value();
    EXPECT_EQ(text,
        R"({"client_id":"dyn","token_response":{"access_token":"at","token_type":"bearer","expires_in":3600,)"
        R"("refresh_token":"rt","scope":"read write","id_token":"idt","authorization_details":[{"type":"x"}]},)"
        R"("granted_scopes":["read","write"],"token_received_at":1700000000,"issuer":"https://auth.test",)"
        R"("client_secret":"dyn-secret"})");
    // oauth_credentials_of returns a Result holding an optional: back must hold no error and *back
    // must hold credentials.
    auto back = oauth_credentials_of(oauth_credential_record_from_text(text).value());
    ASSERT_TRUE(back && *back);
    const auto& loaded = **back;
    EXPECT_EQ(loaded.client.client_id, "dyn");
    EXPECT_EQ(loaded.client.client_secret, "dyn-secret");
    EXPECT_EQ(loaded.tokens.access_token, "at");
    EXPECT_EQ(loaded.tokens.token_type, "bearer");
    EXPECT_EQ(loaded.tokens.expires_in, 3600);
    EXPECT_EQ(loaded.tokens.refresh_token, "rt");
    EXPECT_EQ(loaded.tokens.scope, "read write");
    EXPECT_EQ(loaded.tokens.received_at, 1700000000);
    // The members the client does not know come back in extra, in their received order and without
    // the known members.
    EXPECT_EQ(loaded.tokens.extra.dump(), R"({"id_token":"idt","authorization_details":[{"type":"x"}]})");
    EXPECT_EQ(loaded.granted_scopes, (std::vector<std::string> { "read", "write" }));
    EXPECT_EQ(loaded.issuer, "https://auth.test");

    // The configured client's secret is not copied into the record; a time of 0 is no time.
    auto fixed = credentials;
    // A received time of 0 is written as no time, so token_received_at stays unset.
    fixed.tokens.received_at = 0;
    auto fixed_record = oauth_credential_record_of(fixed, true);
    EXPECT_FALSE(fixed_record.client_secret);
    EXPECT_FALSE(fixed_record.token_received_at);

    // A record without tokens is nothing the client can use.
    auto bare = oauth_credentials_of(OAuthCredentialRecord { .client_id = "c" });
    ASSERT_TRUE(bare);
    EXPECT_FALSE(*bare);
}

// McpCredentialStore reports a failure of the bound store as ErrorKind::Internal and keeps the
// store's text as it is.
TEST(McpCredentialStore, StoreFailuresAreInternalErrorsWithTheStoresText)
{
    const auto config = http_server("s", "https://a.test/mcp", OAuthAuth {});
    auto store = std::make_shared<ScriptedStore>();
    store->fail_on("read mcp-s:binding");
    // The store name passed here is the record's name, the same name the bound store's wipe
    // deletes first.
    McpCredentialStore credentials("mcp-s", std::make_shared<BoundSecretStore>(config, store));
    auto loaded = core::block_on(credentials.load());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), Error(ErrorKind::Internal, "could not decrypt secret: the keyring is locked"));
    oauth::Credentials some;
    some.client.client_id = "c";
    // Saving also reads the binding first, so it fails with the same text before anything is
    // written.
    auto saved = core::block_on(credentials.save(some));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), Error(ErrorKind::Internal, "could not decrypt secret: the keyring is locked"));

    auto undeletable = std::make_shared<ScriptedStore>();
    // remove deletes the record's name, "mcp-s"; failing that deletion is reported as Internal
    // with the store's text.
    undeletable->fail_on("delete mcp-s");
    McpCredentialStore removing("mcp-s", std::make_shared<BoundSecretStore>(config, undeletable));
    auto removed = core::block_on(removing.remove());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), Error(ErrorKind::Internal, "could not delete secret: Permission denied"));
}

// A record that fails to read makes the load fail as Internal with the reader's message, and the
// stored text is not deleted.
TEST(McpCredentialStore, AnUnreadableRecordFailsTheLoadAndStays)
{
    const auto config = http_server("s", "https://a.test/mcp", OAuthAuth {});
    auto store = std::make_shared<ScriptedStore>();
    auto bound = std::make_shared<BoundSecretStore>(config, store);
    // The binding is set to this configuration's digest, so the load gets past the binding check
    // and reaches the record.
    store->put("mcp-s:binding", bound.get()->current_binding());
    // The record lacks client_id; the error must name that key without quoting the access token.
    store->put("mcp-s", R"({"token_response":{"access_token":"s3cr3t","token_type":"bearer"}})");
    McpCredentialStore credentials("mcp-s", bound);
    auto loaded = core::block_on(credentials.load());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), Error(ErrorKind::Internal, "invalid OAuth credentials: \"client_id\" is missing"));
    EXPECT_TRUE(store->values().contains("mcp-s")) << "the secret stays until it is overwritten or cleared";
}

// oauth_http_client wraps the shared HTTP client so that each request it sends carries
// "Zelvo-Desktop/" followed by build::kVersion as its User-Agent.
TEST(OAuthHttpClient, EveryRequestCarriesTheProgramsUserAgent)
{
    // Discovery against a server without any metadata: every lookup is answered 404 and each request is seen.
    test::HttpServer server;
    auto shared = core::HttpClient::create().value();
    // The result of discovery is not checked; only the requests the test server received matter
    // here.
    auto discovered = core::block_on(oauth::discover(oauth_http_client(shared), server.url("/mcp"), std::nullopt));
    (void)discovered;
    auto requests = server.requests();
    // Discovery must have made at least two lookups, so the check covers more than a single
    // request.
    ASSERT_GE(requests.size(), 2u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.header("User-Agent"), "Zelvo-Desktop/" + std::string(build::kVersion));
    }
    // The wrapper keeps the shared client's default timeout.
    EXPECT_EQ(oauth_http_client(shared).options().default_timeout, shared.options().default_timeout);
}

} // namespace
} // namespace zelvo::tools::connectors::mcp
