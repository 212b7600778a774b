// The mail connector through zelvo-headless's own start-up, in test mode (the test account), with the secret
// store for real and the test mail bridge of this program (Dovecot and the SMTP peer on loopback): the settings
// page's "connect_connector" and "disconnect_connector" set it up, re-check and forget it.

#include "korvan_mail_headless/mail_home.h"
#include "support/free_port.h"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

using namespace test::mail_headless;
using core::Json;

TEST(KorvanMailHeadless, IsSetUpChangedAndForgottenAgainstTheBridge)
{
    const std::string user = bridge().add_user("setup", kPassword);
    MailHome t;
    t.start();

    Json manifest = t.manifest();
    EXPECT_EQ(manifest["auth"].dump(), R"({"type":"korvan_bridge","config":null})");
    Json names = Json::array();
    for (const auto& tool : manifest["tools"])
        names.push_back(tool["name"]);
    EXPECT_EQ(names.dump(), R"(["list_mailboxes","list_messages","search_messages","read_message","send_email"])");

    // A wrong password fails at LOGIN, after TCP, TLS and the greeting; nothing is stored.
    auto wrong = t.connect(credentials(user, "not it"));
    EXPECT_EQ(error_of(wrong).rfind("authentication failed: IMAP login connection failed: ", 0), 0u) << wrong.dump();
    EXPECT_FALSE(t.file());
    EXPECT_FALSE(t.has_password());

    // The user name is trimmed, the password kept as typed.
    auto connected = t.connect(credentials("  " + user + "\t", kPassword));
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    auto file = t.file();
    ASSERT_TRUE(file);
    Json keys = Json::array();
    for (const auto& [key, value] : file->items())
        keys.push_back(key);
    EXPECT_EQ(keys.dump(),
        R"(["imap_port","smtp_port","username","imap_security","smtp_security",)"
        R"("imap_certificate_sha256","smtp_certificate_sha256"])");
    EXPECT_EQ((*file)["username"], user);
    EXPECT_EQ((*file)["imap_certificate_sha256"].get<std::string>().size(), 64u);
    EXPECT_TRUE(t.has_password());
    manifest = t.manifest();
    Json shown = credentials(user, "", false);
    shown.erase("password");
    EXPECT_EQ(manifest["auth"]["config"], shown) << manifest.dump();

    // A blank password keeps the stored one, tested with the new settings.
    auto changed = t.connect(credentials(user, "", true));
    ASSERT_TRUE(changed.contains("ok")) << changed.dump();
    EXPECT_EQ((*t.file())["imap_security"], "start_tls");

    // A test that fails changes nothing.
    const std::string before = test::read_test_file(t.config_file);
    Json closed = credentials(user, "");
    closed["imap_port"] = test::free_port();
    auto refused = t.connect(closed);
    EXPECT_EQ(error_of(refused),
        "authentication failed: IMAP connection was refused. Make sure Korvan Mail Bridge is running and the "
        "displayed port is correct.");
    EXPECT_EQ(test::read_test_file(t.config_file), before);
    EXPECT_EQ(t.manifest()["auth"]["config"]["imap_security"], "start_tls");

    auto forgotten = t.change(command("disconnect_connector", { { "connectorId", "korvan_mail" } }));
    ASSERT_TRUE(forgotten.contains("ok")) << forgotten.dump();
    EXPECT_FALSE(t.file());
    EXPECT_FALSE(t.has_password());
    EXPECT_EQ(t.manifest()["auth"]["config"], Json(nullptr));
    auto recheck
        = t.change(command("connect_connector", { { "connectorId", "korvan_mail" }, { "credentials", nullptr } }));
    EXPECT_EQ(error_of(recheck), "credentials not configured");
    t.stop();
}

// The keys recorded at set-up are required by every later connection: a restarted program re-checks with them,
// and only a new connect with credentials records others.
TEST(KorvanMailHeadless, ARecheckRequiresTheRecordedKeys)
{
    struct Case {
        const char* name;
        const char* key;
        std::optional<std::string> recorded; // none: the key is removed from the file
        const char* label;
    };
    const Case cases[] = {
        { "another IMAP key", "imap_certificate_sha256", std::string(64, '0'), "IMAP" },
        { "no SMTP key", "smtp_certificate_sha256", std::nullopt, "SMTP" },
    };
    for (const auto& c : cases) {
        const std::string user = bridge().add_user("pin", kPassword);
        MailHome t;
        t.start();
        ASSERT_TRUE(t.connect(credentials(user, kPassword)).contains("ok")) << c.name;
        const Json recorded = *t.file();
        t.stop();

        Json edited = recorded;
        if (c.recorded)
            edited[c.key] = *c.recorded;
        else
            edited.erase(c.key);
        test::write_test_file(t.config_file, edited.dump(2));
        t.start();
        auto recheck
            = t.change(command("connect_connector", { { "connectorId", "korvan_mail" }, { "credentials", nullptr } }));
        EXPECT_EQ(error_of(recheck), "authentication failed: " + std::string(c.label) + std::string(kDifferentKey))
            << c.name;

        auto reconnected = t.connect(credentials(user, ""));
        ASSERT_TRUE(reconnected.contains("ok")) << c.name << ": " << reconnected.dump();
        EXPECT_EQ(*t.file(), recorded) << c.name;
        t.stop();
    }
}

// Settings the form sent wrong are refused before any password question or connection, and nothing is stored.
TEST(KorvanMailHeadless, BadSettingsAreRefusedBeforeTheBridgeIsAsked)
{
    struct Case {
        const char* name;
        const char* member;
        Json value;
        std::string error; // after "authentication failed: "; a trailing space: a prefix
    };
    const Case cases[] = {
        { "a user name of spaces", "username", "   ", "Bridge username is required" },
        { "port 0", "smtp_port", 0, "IMAP and SMTP ports must be between 1 and 65535" },
        { "a port past 65535", "imap_port", 70000, "invalid Bridge settings: " },
        { "a negative port", "imap_port", -1, "invalid Bridge settings: " },
        { "a port as text", "smtp_port", "1025", "invalid Bridge settings: " },
        { "an unknown security", "imap_security", "none", "invalid Bridge settings: " },
        { "a line break in the user name", "username", "me\r\nA2 LOGOUT",
            "Bridge username and password cannot contain line breaks" },
        { "a line break in the password", "password", "pass\nword",
            "Bridge username and password cannot contain line breaks" },
        { "no password stored yet", "password", "", "Bridge password is required" },
    };
    MailHome t;
    t.start();
    for (const auto& c : cases) {
        Json sent = credentials("someone", "secret");
        sent[c.member] = c.value;
        const std::string error = error_of(t.connect(sent));
        const std::string expected = "authentication failed: " + c.error;
        if (c.error.ends_with(' '))
            EXPECT_TRUE(error.starts_with(expected) && error.size() > expected.size()) << c.name << ": " << error;
        else
            EXPECT_EQ(error, expected) << c.name;
    }
    EXPECT_FALSE(t.file());
    EXPECT_FALSE(t.has_password());
    t.stop();
}

} // namespace
} // namespace zelvo
