// The mail connector through zelvo-headless's own start-up, in test mode (the test account), with the secret
// store for real (each case in a keyring of its own) and the test mail bridge of this program (Dovecot and the
// SMTP peer on loopback): the settings page's "connect_connector" and "disconnect_connector" set it up, re-check
// and forget it.

#include "account/account_id.h"
#include "core/json.h"
#include "support/free_port.h"
#include "support/mail_bridge.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"
#include "tools/auth/secret_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::Home;
using test::Program;
using test::ProgramEnv;

constexpr std::string_view kAccount = "e2e-test-account";
constexpr std::string_view kBusy = "A connection or configuration change is already in progress for this connector";
constexpr std::string_view kPassword = "  bridge pass  "; // kept as typed, spaces and all
constexpr std::string_view kDifferentKey
    = " connection failed: the mail bridge presented a different certificate; reconnect Korvan Mail in Settings";

const test::MailBridge& bridge()
{
    return test::MailBridge::fixture();
}

Json command(std::string name, Json args = Json::object())
{
    return Json { { "cmd", std::move(name) }, { "args", std::move(args) } };
}

// The settings form's credentials: TLS from the first byte on both ports unless `start_tls`.
Json credentials(const std::string& username, std::string_view password, bool start_tls = false)
{
    Json value = Json::object();
    value["imap_port"] = start_tls ? bridge().imap_starttls_port() : bridge().imap_tls_port();
    value["smtp_port"] = start_tls ? bridge().smtp_starttls_port() : bridge().smtp_tls_port();
    value["username"] = username;
    value["password"] = std::string(password);
    value["imap_security"] = start_tls ? "start_tls" : "tls";
    value["smtp_security"] = start_tls ? "start_tls" : "tls";
    return value;
}

// The program's home for this case's keyring session, and the account's mail files.
struct MailHome {
    Home home;
    // The secret store of this process looks where the program's writes.
    std::string data = (home.dir.path() / "data").string();
    test::ScopedEnv data_env { "XDG_DATA_HOME", data.c_str() };
    test::ScopedEnv local_env { "LOCALAPPDATA", nullptr };
    account::AccountId account = account::validate_account_id(kAccount).value();
    fs::path config_file = home.config() / "accounts" / std::string(kAccount) / "korvan_mail.json";
    std::optional<Program> program;

    Program& start()
    {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ProgramEnv bus { { "DBUS_SESSION_BUS_ADDRESS", address ? std::optional<std::string>(address) : std::nullopt } };
        program.emplace(home, /*test_mode=*/true, std::vector<std::string> {}, std::move(bus));
        program->start_up();
        return *program;
    }
    void stop()
    {
        program->child.close_input();
        EXPECT_EQ(program->child.wait(), 0);
        program.reset();
    }

    // A connect or disconnect, made again while the start-up's re-check of a configured connector still holds the
    // connector's one operation (the user meets the same refusal and tries again).
    Json change(const Json& message)
    {
        for (int attempt = 0;; ++attempt) {
            Json reply = program->call(message);
            if (attempt == 100 || reply.value("error", "") != kBusy)
                return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    Json connect(Json credentials)
    {
        return change(
            command("connect_connector", { { "connectorId", "korvan_mail" }, { "credentials", credentials } }));
    }

    Json manifest()
    {
        Json registry = program->call(command("get_tool_registry"));
        for (const auto& manifest : registry["ok"])
            if (manifest["id"] == "korvan_mail")
                return manifest;
        ADD_FAILURE() << "no korvan_mail manifest: " << registry.dump();
        return Json();
    }

    std::optional<Json> file() const
    {
        if (!fs::exists(config_file))
            return std::nullopt;
        return Json::parse(test::read_test_file(config_file));
    }
    bool has_password() const
    {
        auto path = tools::auth::secret_file_path(tools::auth::full_secret_key(account, "korvan_mail:password"));
        return path && fs::exists(*path);
    }
};

std::string error_of(const Json& reply)
{
    return reply.value("error", "(no error: " + reply.dump() + ")");
}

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
