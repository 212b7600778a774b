// The secure-storage check of zelvo-headless's own start-up against a real GNOME keyring on a bus of the test's own:
// start asks the keyring whether the key can be had without reading or making it, the first secret a page stores
// makes it, and a keyring locked at start is reported as it was before.

#include "core/json.h"
#include "support/bus/private_bus.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace zelvo {
namespace {

using core::Json;
using test::command;
using test::Home;
using test::Program;

// A GNOME keyring on its own bus, made and unlocked as tests/support/with-keyring.sh makes one; it ends with the bus.
class Keyring {
public:
    Keyring()
    {
        std::filesystem::create_directories(m_dir.path() / "data");
        std::filesystem::create_directories(m_dir.path() / "runtime");
        ::chmod((m_dir.path() / "runtime").c_str(), 0700);
        m_started = !m_bus.address().empty()
            && run("printf %s zelvo-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                   " && gdbus wait --session --timeout 30 org.freedesktop.secrets")
                    .second
                == 0;
    }

    bool started() const { return m_started; }
    const std::string& address() const { return m_bus.address(); }

    // Runs a shell command of fixed text on this keyring's bus: its standard output and exit status.
    std::pair<std::string, int> run(const std::string& shell) const
    {
        const std::string line = "env DBUS_SESSION_BUS_ADDRESS='" + m_bus.address() + "' XDG_DATA_HOME='"
            + (m_dir.path() / "data").string() + "' XDG_RUNTIME_DIR='" + (m_dir.path() / "runtime").string()
            + "' sh -c '" + shell + "'";
        std::string output;
        FILE* pipe = ::popen(line.c_str(), "r");
        if (!pipe)
            return { output, -1 };
        char buffer[512];
        while (auto got = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, got);
        return { output, ::pclose(pipe) };
    }

    // The number of the program's master keys in the keyring, of every purpose.
    int master_keys() const
    {
        auto [listed, status] = run("secret-tool search --all xdg:schema com.korvan.zelvo.MasterKey 2>&1");
        int count = 0;
        for (std::size_t at = 0; (at = listed.find("\n[/", at)) != std::string::npos; ++at)
            ++count;
        return count + (listed.starts_with("[/") ? 1 : 0);
    }

private:
    test::PrivateBus m_bus;
    test::TempDir m_dir;
    bool m_started { false };
};

TEST(SecureStorageStart, StartAsksTheKeyringWithoutMakingTheKeyAndTheFirstSecretMakesIt)
{
    Keyring keyring;
    ASSERT_TRUE(keyring.started()) << "no keyring";
    Home home;
    // A tool server of the test account whose connect stores the token the page types (then fails to start "srv").
    test::write_test_file(home.config() / "accounts" / "e2e-test-account" / "mcp_servers.json",
        R"({"servers": [{"id": "local", "display_name": "Local", "transport": "stdio", "command": "srv",
            "args": [], "secret_env": ["TOKEN"]}]})");
    const test::ProgramEnv bus { { "DBUS_SESSION_BUS_ADDRESS", keyring.address() } };
    {
        Program program(home, /*test_mode=*/true, {}, bus);
        program.start_up();
        program.next_event("connectors:changed");
        EXPECT_EQ(program.call(command("is_secure_storage_available"))["ok"], true);
        EXPECT_EQ(keyring.master_keys(), 0) << "start-up made or read a key";

        auto connect = program.call(command("connect_connector",
            { { "connectorId", "mcp-local" }, { "credentials", { { "env", { { "TOKEN", "typed" } } } } } }));
        EXPECT_FALSE(connect.contains("ok")) << "srv does not exist: " << connect.dump();
        EXPECT_EQ(keyring.master_keys(), 1) << connect.dump();
        program.child.close_input();
        EXPECT_EQ(program.child.wait(), 0);
    }

    // Locked before the next start: the answer is no, with the reason in the log.
    ASSERT_EQ(keyring
                  .run("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                       "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                       ">/dev/null")
                  .second,
        0);
    Program program(home, /*test_mode=*/true, {}, bus);
    program.start_up();
    EXPECT_EQ(program.call(command("is_secure_storage_available"))["ok"], false);
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    const std::string logged
        = "[zelvo_lib::tools::auth][WARN] secure storage is unavailable: the keyring holding the key is locked";
    EXPECT_NE(program.child.stderr_text().find(logged), std::string::npos) << program.child.stderr_text();
}

} // namespace
} // namespace zelvo
