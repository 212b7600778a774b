#pragma once
// The mail connector's tests through zelvo-headless: the program in test mode (the test account) with the secret
// store for real and the test mail bridge of this program, and the settings form's messages.

#include "account/account_id.h"
#include "core/json.h"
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

namespace zelvo::test::mail_headless {

namespace fs = std::filesystem;
using core::Json;
using test::Home;
using test::Program;
using test::ProgramEnv;

inline constexpr std::string_view kAccount = "e2e-test-account";
inline constexpr std::string_view kBusy
    = "A connection or configuration change is already in progress for this connector";
inline constexpr std::string_view kPassword = "  bridge pass  "; // kept as typed, spaces and all
inline constexpr std::string_view kDifferentKey
    = " connection failed: the mail bridge presented a different certificate; reconnect Korvan Mail in Settings";

inline const test::MailBridge& bridge()
{
    return test::MailBridge::fixture();
}

inline Json command(std::string name, Json args = Json::object())
{
    return Json { { "cmd", std::move(name) }, { "args", std::move(args) } };
}

// The settings form's credentials: TLS from the first byte on both ports unless `start_tls`.
inline Json credentials(const std::string& username, std::string_view password, bool start_tls = false)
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

inline std::string error_of(const Json& reply)
{
    return reply.value("error", "(no error: " + reply.dump() + ")");
}

} // namespace zelvo::test::mail_headless
