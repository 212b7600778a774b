// The mail connector's settings file and the state it answers from: what "korvan_mail.json" may hold, how it is
// written, and the status, descriptor and exposure the connector derives from its settings and password state.

#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "tools/connectors/korvan_mail/korvan_mail_config.h"
#include "tools/connectors/korvan_mail/korvan_mail_connector.h"
#include "tools/connectors/korvan_mail/mail_tool_definitions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zelvo::tools::connectors::korvan_mail {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Each fixture gets a fresh temporary home with XDG_CONFIG_HOME pointed inside it. Members are
// built in declaration order, so the override is already set when the app and the store for
// "acct-1" are created.
struct StoreFixture {
    test::TempDir home;
    test::ScopedEnv config { "XDG_CONFIG_HOME", (home.path() / "config").c_str() };
    test::LiveApp live;
    ConnectorConfigStore store = korvan_mail_config_store(live.app(), account::validate_account_id("acct-1").value());
    // The path where these tests expect the store to keep the file; tests read and write it
    // directly to bypass the store.
    fs::path file() const
    {
        return home.path() / "config" / "com.korvan.zelvo" / "accounts" / "acct-1" / "korvan_mail.json";
    }
};

// The baseline config, with no certificate fingerprints; a file holding only the five required
// keys must load equal to it.
KorvanMailConfig sample()
{
    return KorvanMailConfig { .username = "me@example.com",
        .imap_port = 1143,
        .smtp_port = 1025,
        .imap_security = BridgeSecurity::StartTls,
        .smtp_security = BridgeSecurity::Tls,
        .imap_certificate_sha256 = std::nullopt,
        .smtp_certificate_sha256 = std::nullopt };
}

// Covers the full lifecycle: save, then an exact-text check, a round-trip load, deletion, and
// loading after deletion.
TEST(KorvanMailConfigFile, IsWrittenPrettyWithTheRecordedKeysAfterTheFive)
{
    StoreFixture f;
    KorvanMailConfig config = sample();
    // Filling both optional fingerprints checks that they are written after the five required
    // keys.
    config.imap_certificate_sha256 = std::string(64, 'a');
    config.smtp_certificate_sha256 = std::string(64, 'b');
    ASSERT_TRUE(save_korvan_mail_config(f.store, config));
    EXPECT_EQ(test::read_test_file(f.file()),
        "{\n  \"imap_port\": 1143,\n  \"smtp_port\": 1025,\n  \"username\": \"me@example.com\",\n"
        "  \"imap_security\": \"start_tls\",\n  \"smtp_security\": \"tls\",\n"
        "  \"imap_certificate_sha256\": \""
            + std::string(64, 'a') + "\",\n  \"smtp_certificate_sha256\": \"" + std::string(64, 'b') + "\"\n}");
    auto loaded = load_korvan_mail_config(f.store);
    // The load result is an expected holding an optional, and both layers must hold; the message
    // shows "none" when nothing loaded, otherwise the error text.
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().text());
    EXPECT_EQ(**loaded, config);

    ASSERT_TRUE(delete_korvan_mail_config(f.store));
    EXPECT_FALSE(fs::exists(f.file()));
    // Deleting is idempotent, so a second call on a file that is already gone still succeeds.
    EXPECT_TRUE(delete_korvan_mail_config(f.store)) << "a missing file counts as deleted";
    // A missing file loads as success with an empty optional, not as an error.
    auto none = load_korvan_mail_config(f.store);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(KorvanMailConfigFile, WhatTheReaderAccepts)
{
    const std::string five = R"("imap_port": 1143, "smtp_port": 1025, "username": "me@example.com",)"
                             R"( "imap_security": "start_tls", "smtp_security": "tls")";
    struct Case {
        const char* name;
        std::string text;
        std::string error; // empty: loads as sample(); else a part of the error text
    };
    // Errors come from two stages. Parsing rejects duplicate keys, wrong types and out-of-range
    // ports, while validation runs on a parsed config. For example, imap_port 65536 fails parsing
    // with "expected a port from 0 to 65535", but 0 parses and is then refused by "must be between
    // 1 and 65535". An empty username likewise parses and is refused only by validation.
    const Case cases[] = {
        { "the five", "{" + five + "}", "" },
        { "other keys ignored", "{" + five + R"(, "theme": 3})", "" },
        { "a missing key",
            R"({"imap_port": 1143, "smtp_port": 1025, "username": "me@example.com",)"
            R"( "imap_security": "start_tls"})",
            "missing member `smtp_security`" },
        { "a key given twice", "{" + five + R"(, "username": "other"})", "Failed to parse Korvan Mail config: " },
        { "a port past 65535",
            R"({"imap_port": 65536, "smtp_port": 1025, "username": "me",)"
            R"( "imap_security": "tls", "smtp_security": "tls"})",
            "member `imap_port`: expected a port from 0 to 65535, got 65536" },
        { "an unknown security",
            R"({"imap_port": 1, "smtp_port": 1, "username": "me",)"
            R"( "imap_security": "plain", "smtp_security": "tls"})",
            "unknown variant `plain`, expected `start_tls` or `tls`" },
        { "port 0 fails validation",
            R"({"imap_port": 0, "smtp_port": 1, "username": "me",)"
            R"( "imap_security": "tls", "smtp_security": "tls"})",
            "IMAP and SMTP ports must be between 1 and 65535" },
        { "an empty user name fails validation",
            R"({"imap_port": 1, "smtp_port": 1, "username": "",)"
            R"( "imap_security": "tls", "smtp_security": "tls"})",
            "Bridge username is required" },
        { "a recorded key that is no text", "{" + five + R"(, "imap_certificate_sha256": 7})",
            "member `imap_certificate_sha256`: expected a string" },
    };
    for (const auto& c : cases) {
        // A new fixture for each case means no file from an earlier case is left behind.
        StoreFixture f;
        test::write_test_file(f.file(), c.text);
        auto loaded = load_korvan_mail_config(f.store);
        if (c.error.empty()) {
            ASSERT_TRUE(loaded && *loaded) << c.name << ": " << (loaded ? "none" : loaded.error().text());
            EXPECT_EQ(**loaded, sample()) << c.name;
            continue;
        }
        ASSERT_FALSE(loaded) << c.name;
        // Only a substring is required, so the wording around each message can vary.
        EXPECT_NE(loaded.error().text().find(c.error), std::string::npos) << c.name << ": " << loaded.error().text();
    }
}

// Status depends on both the settings and the password state. "Secure storage is unavailable"
// appears only when settings exist, and a present password gives no status at all.
TEST(KorvanMailConnector, StatusDescriptorAndExposureFollowItsState)
{
    struct Case {
        const char* name;
        bool configured;
        auth::CredentialState state;
        std::optional<std::string> status;
    };
    const Case cases[] = {
        { "never set up", false, auth::CredentialState::Missing, "Not connected" },
        { "settings without a password", true, auth::CredentialState::Missing, "Not connected" },
        { "secure storage failed", true, auth::CredentialState::StoreFailed, "Secure storage is unavailable" },
        { "secure storage failed, no settings", false, auth::CredentialState::StoreFailed, "Not connected" },
        { "connected", true, auth::CredentialState::Present, std::nullopt },
    };
    StoreFixture f;
    for (const auto& c : cases) {
        auto connector = std::make_shared<KorvanMailConnector>(
            nullptr, f.store, c.configured ? std::optional<KorvanMailConfig>(sample()) : std::nullopt, c.state);
        EXPECT_EQ(connector->status(), c.status) << c.name;
        const Json auth = connector_auth_to_json(connector->descriptor().auth);
        EXPECT_EQ(auth["type"], "korvan_bridge") << c.name;
        // The descriptor's form carries a config exactly when settings were given.
        EXPECT_EQ(auth["config"].is_null(), !c.configured) << c.name;
        // The shared tool list is the same in every state, whether or not the connector is
        // connected.
        EXPECT_EQ(*connector->shared_tools(), korvan_mail_tool_definitions()) << c.name;
    }

    KorvanMailConnector connector(nullptr, f.store, sample(), auth::CredentialState::Present);
    // Reading tools are marked as mail with private data, and sending tools as private data that
    // leaves the app.
    const ToolExposure reads { .private_data = true, .mail = true };
    const ToolExposure sends { .private_data = true, .sends_out = true };
    EXPECT_EQ(connector.tool_exposure("read_message"), reads);
    EXPECT_EQ(connector.tool_exposure("send_email"), sends);
    // A tool name the connector does not know falls back to the sending exposure.
    EXPECT_EQ(connector.tool_exposure("no_such_tool"), sends);
    // Reads and sends are handled the same way: their input is left out of logs and their results
    // are logged as private.
    const ToolHandling kept_private { .input = InputLogging::Omitted, .result = ResultLogging::Private };
    EXPECT_EQ(connector.tool_handling("list_messages", Json::object()), kept_private);
    EXPECT_EQ(connector.tool_handling("send_email", Json::object()), kept_private);
}

} // namespace
} // namespace zelvo::tools::connectors::korvan_mail
