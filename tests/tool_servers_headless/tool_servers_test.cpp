// The tool servers of an account through zelvo-headless's own start-up, in test mode (the test account), with the
// secret store for real: the cases share one keyring session (support/with-keyring.sh --shared), each with a home
// of its own, and the program gets that session bus. Secrets the pages would have stored are planted through the
// same store, in the program's data folder; what a command deletes is checked on disk.

#include "account/account_id.h"
#include "core/json.h"
#include "core/secret_bytes.h"
#include "support/process_watch.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/mcp/tool_server_endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::Home;
using test::Program;
using test::ProgramEnv;

// The refusal of a change while another connection or configuration change of the connector runs.
constexpr std::string_view kBusy = "A connection or configuration change is already in progress for this connector";

constexpr std::string_view kAccount = "e2e-test-account";
const std::string kEverythingServer
    = std::string(ZV_TESTS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kScriptedServer = std::string(ZV_TESTS_DIR) + "/peers/mcp_scripted_server.js";

using zelvo::test::command;

Json stdio_everything(std::string id, std::string display_name = "Everything")
{
    return Json { { "id", std::move(id) }, { "display_name", std::move(display_name) }, { "transport", "stdio" },
        { "command", ZV_NODE_BIN }, { "args", Json::array({ kEverythingServer, "stdio" }) }, { "env", Json::object() },
        { "secret_env", Json::array() } };
}

// The scripted server of tests/peers with its behaviour words.
Json scripted_server(std::string id, const std::vector<std::string>& behaviour)
{
    Json args = Json::array({ kScriptedServer });
    for (const auto& word : behaviour)
        args.push_back(word);
    return Json { { "id", std::move(id) }, { "display_name", "Scripted" }, { "transport", "stdio" },
        { "command", ZV_NODE_BIN }, { "args", std::move(args) }, { "env", Json::object() },
        { "secret_env", Json::array() } };
}

// An HTTP server on a port where nothing listens, so a background connect fails and never counts as a success.
Json http_server(std::string id, std::string url, Json auth)
{
    return Json { { "id", std::move(id) }, { "display_name", "Remote" }, { "transport", "http" },
        { "url", std::move(url) }, { "auth", std::move(auth) }, { "request_headers", Json::object() } };
}

bool ok(const Json& reply)
{
    return reply.contains("ok") && reply["ok"].is_null();
}

// The program's home, its environment for the cases' keyring session, and the account's files.
struct ToolServers {
    Home home;
    // The secret store of this process writes where the program's does, in the same keyring.
    std::string data = (home.dir.path() / "data").string();
    test::ScopedEnv data_env { "XDG_DATA_HOME", data.c_str() };
    test::ScopedEnv local_env { "LOCALAPPDATA", nullptr };
    account::AccountId account = account::validate_account_id(kAccount).value();
    fs::path account_dir = home.config() / "accounts" / std::string(kAccount);
    std::optional<Program> program;

    ProgramEnv bus() const
    {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return { { "DBUS_SESSION_BUS_ADDRESS", address ? std::optional<std::string>(address) : std::nullopt } };
    }

    // `args` and `launcher` as Program takes them (e.g. prlimit before the program's path). Without `keyring` the
    // program gets no session bus: its secret store can then neither encrypt nor decrypt.
    Program& start(
        std::vector<std::string> args = {}, std::string launcher = Program::program_path(), bool keyring = true)
    {
        program.emplace(
            home, /*test_mode=*/true, std::move(args), keyring ? bus() : ProgramEnv {}, std::move(launcher));
        program->start_up();
        return *program;
    }

    Json call(Json message) { return program->call(std::move(message)); }

    // A change of a server's configuration, made again while the connector's background warm-up (started by the
    // program's connector set build) still holds the connector's one operation: the user meets the same refusal
    // and tries again. Any other answer is returned as it is.
    Json change(const Json& message)
    {
        for (int attempt = 0;; ++attempt) {
            Json reply = call(message);
            if (attempt == 100 || reply.value("error", "") != kBusy)
                return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void write_servers(const Json& servers) const
    {
        test::write_test_file(account_dir / "mcp_servers.json", Json { { "servers", servers } }.dump(2));
    }
    Json servers() const { return Json::parse(test::read_test_file(account_dir / "mcp_servers.json"))["servers"]; }

    void plant_secret(const std::string& name) const
    {
        auto written
            = tools::auth::write_secret_blocking(tools::auth::full_secret_key(account, name), "value of " + name);
        ASSERT_TRUE(written) << written.error().text();
    }
    bool has_secret(const std::string& name) const
    {
        auto file = tools::auth::secret_file_path(tools::auth::full_secret_key(account, name));
        EXPECT_TRUE(file) << file.error().text();
        return file && fs::exists(*file);
    }

    Json stored_state() const
    {
        const auto file = account_dir / "connector_state.json";
        return fs::exists(file) ? Json::parse(test::read_test_file(file)) : Json::object();
    }

    // The registry's manifest of connector `id`; null when it is not registered.
    Json manifest(std::string_view id)
    {
        const Json registry = call(command("get_tool_registry"));
        for (const auto& manifest : registry["ok"])
            if (manifest["id"] == id)
                return manifest;
        return nullptr;
    }

    std::vector<std::string> registered()
    {
        auto reply = program->call(command("get_tool_registry"));
        std::vector<std::string> ids;
        for (const auto& manifest : reply["ok"])
            ids.push_back(manifest["id"].get<std::string>());
        return ids;
    }

    ~ToolServers()
    {
        if (program) {
            program->child.close_input();
            program->child.wait();
        }
    }
};

// A FIFO that a peer writes a line into when something happens, so that the test waits for the event instead of
// polling a file. Held open here for reading and writing: it always has a writer, so the peer's open never waits
// and a peer that closes it ends nothing.
class Signal {
public:
    explicit Signal(fs::path path)
        : m_path(std::move(path))
    {
        EXPECT_EQ(::mkfifo(m_path.c_str(), 0600), 0) << std::strerror(errno);
        m_fd = ::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(m_fd, 0) << std::strerror(errno);
    }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    ~Signal()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    std::string path() const { return m_path.string(); }

    // The next line written, or none when nothing came within 30 s.
    std::optional<std::string> next()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (const auto newline = m_buffer.find('\n'); newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd ready { .fd = m_fd, .events = POLLIN, .revents = 0 };
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[256];
            if (const auto got = ::read(m_fd, chunk, sizeof chunk); got > 0)
                m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    fs::path m_path;
    int m_fd { -1 };
    std::string m_buffer;
};

// Every file and folder below `folder`, by its relative path.
std::vector<std::string> tree_of(const fs::path& folder)
{
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        paths.push_back(fs::relative(entry.path(), folder).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool contains(const std::vector<std::string>& ids, std::string_view id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool listed(const Json& state, std::string_view key, std::string_view id)
{
    if (!state.contains(key))
        return false;
    const Json& value = state[std::string(key)];
    if (value.is_array())
        return std::find(value.begin(), value.end(), Json(id)) != value.end();
    return value.contains(std::string(id));
}

TEST(ToolServersHeadless, ALocalServerIsSavedListedAndRemoved)
{
    ToolServers t;
    auto& program = t.start();

    auto saved = t.call(command("save_mcp_server", { { "server", stdio_everything("everything") } }));
    ASSERT_TRUE(ok(saved)) << saved.dump();
    auto added = program.next_event("telemetry:connector");
    EXPECT_EQ(added["payload"], Json::parse(R"({"action":"added","kind":"mcp"})"));
    EXPECT_TRUE(contains(t.registered(), "mcp-everything"));

    auto list = t.call(command("list_mcp_servers"));
    ASSERT_TRUE(list.contains("ok")) << list.dump();
    ASSERT_EQ(list["ok"].size(), 1u) << list.dump();
    EXPECT_EQ(list["ok"][0]["id"], "everything");
    EXPECT_EQ(t.servers().size(), 1u);

    auto removed = t.call(command("remove_mcp_server", { { "serverId", "everything" }, { "featured", true } }));
    ASSERT_TRUE(ok(removed)) << removed.dump();
    EXPECT_EQ(
        program.next_event("telemetry:connector")["payload"], Json::parse(R"({"action":"removed","kind":"catalog"})"));
    EXPECT_FALSE(contains(t.registered(), "mcp-everything"));
    EXPECT_TRUE(t.servers().empty());
    EXPECT_EQ(t.call(command("list_mcp_servers"))["ok"], Json::array());
}

TEST(ToolServersHeadless, EditsKeepOrDropSecretsAndRemovalLeavesNothing)
{
    ToolServers t;
    const Json token = { { "type", "token" }, { "scheme", "Bearer" } };
    const Json headers
        = { { "type", "headers" }, { "headers", Json::array({ { { "name", "X-Key" }, { "prefix", "" } } }) } };
    const Json first = http_server("remote", "http://127.0.0.1:9/mcp", token);
    t.write_servers(Json::array({ first }));
    test::write_test_file(t.account_dir / "connector_state.json",
        R"({"disabled_connectors":[],"tool_policies":{},"approved_tools":{},"always_allowed":{},)"
        R"("succeeded_once":["mcp-remote"],"exposed_conversations":{}})");
    for (const char* name : { "mcp-remote:token", "mcp-remote:binding", "mcp-remote:header:X-Key" })
        t.plant_secret(name);
    t.start();

    // A new name keeps the secrets and the first success.
    Json renamed = first;
    renamed["display_name"] = "Renamed";
    auto saved = t.change(command("save_mcp_server", { { "server", renamed } }));
    ASSERT_TRUE(ok(saved)) << saved.dump();
    EXPECT_TRUE(t.has_secret("mcp-remote:token"));
    EXPECT_TRUE(t.has_secret("mcp-remote:binding"));
    EXPECT_TRUE(listed(t.stored_state(), "succeeded_once", "mcp-remote"));
    EXPECT_EQ(t.servers()[0]["display_name"], "Renamed");

    // A new URL and authentication: the secrets of both versions go, and so does the first success.
    const Json moved = http_server("remote", "http://127.0.0.1:9/other", headers);
    saved = t.change(command("save_mcp_server", { { "server", moved } }));
    ASSERT_TRUE(ok(saved)) << saved.dump();
    for (const char* name : { "mcp-remote:token", "mcp-remote:binding", "mcp-remote:header:X-Key" })
        EXPECT_FALSE(t.has_secret(name)) << name;
    EXPECT_FALSE(listed(t.stored_state(), "succeeded_once", "mcp-remote"));

    // Removal: list, secrets, tool cache file and state.
    t.plant_secret("mcp-remote:header:X-Key");
    test::write_test_file(t.account_dir / "mcp_tools" / "remote.json", "[]");
    ASSERT_TRUE(
        ok(t.call(command("set_connector_enabled", { { "connectorId", "mcp-remote" }, { "enabled", false } }))));
    ASSERT_TRUE(ok(t.call(command(
        "set_tool_policy", { { "connectorId", "mcp-remote" }, { "toolName", "search" }, { "policy", "ask" } }))));
    ASSERT_TRUE(ok(t.change(command("remove_mcp_server", { { "serverId", "remote" } }))));
    EXPECT_TRUE(t.servers().empty());
    EXPECT_FALSE(t.has_secret("mcp-remote:header:X-Key"));
    EXPECT_FALSE(fs::exists(t.account_dir / "mcp_tools" / "remote.json"));
    const Json state = t.stored_state();
    EXPECT_FALSE(listed(state, "disabled_connectors", "mcp-remote")) << state.dump();
    EXPECT_FALSE(listed(state, "tool_policies", "mcp-remote")) << state.dump();
    EXPECT_FALSE(contains(t.registered(), "mcp-remote"));
}

// The removal does not check the id: the secret store names its files by digests, and the tool cache refuses such
// an id, so nothing outside the account's own folders can be reached through it.
TEST(ToolServersHeadless, RemovingAnIdWithSlashesAndDotsReachesOnlyItsSecrets)
{
    ToolServers t;
    const std::string odd = "../../outside/..";
    t.plant_secret("mcp-" + odd + ":token");
    test::write_test_file(t.home.dir.path() / "outside" / "keep.json", "kept");
    t.start();
    auto reply = t.call(command("remove_mcp_server", { { "serverId", odd } }));
    ASSERT_TRUE(ok(reply)) << reply.dump();
    EXPECT_FALSE(t.has_secret("mcp-" + odd + ":token"));
    EXPECT_EQ(test::read_test_file(t.home.dir.path() / "outside" / "keep.json"), "kept");
    EXPECT_EQ(t.servers(), Json::array());
}

TEST(ToolServersHeadless, TwoSavesAtOnceLoseNothing)
{
    ToolServers t;
    auto& program = t.start();
    const int first = program.send(command("save_mcp_server", { { "server", stdio_everything("one") } }));
    const int second = program.send(command("save_mcp_server", { { "server", stdio_everything("two") } }));
    EXPECT_TRUE(ok(program.reply_to(first)));
    EXPECT_TRUE(ok(program.reply_to(second)));
    std::vector<std::string> ids;
    for (const auto& server : t.servers())
        ids.push_back(server["id"].get<std::string>());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string> { "one", "two" }));
    auto registered = t.registered();
    EXPECT_TRUE(contains(registered, "mcp-one"));
    EXPECT_TRUE(contains(registered, "mcp-two"));
}

TEST(ToolServersHeadless, AnExperimentalPresetFollowsTheFlag)
{
    ToolServers t;
    t.write_servers(Json::array({ stdio_everything("slack", "Slack"), stdio_everything("mine") }));
    t.start();
    auto registered = t.registered();
    EXPECT_FALSE(contains(registered, "mcp-slack"));
    EXPECT_TRUE(contains(registered, "mcp-mine"));

    auto on = t.call(command("set_desktop_feature_flags", { { "flags", { { "experimentalConnectors", true } } } }));
    ASSERT_TRUE(ok(on)) << on.dump();
    EXPECT_TRUE(contains(t.registered(), "mcp-slack"));

    auto off = t.call(command("set_desktop_feature_flags", { { "flags", { { "experimentalConnectors", false } } } }));
    ASSERT_TRUE(ok(off)) << off.dump();
    registered = t.registered();
    EXPECT_FALSE(contains(registered, "mcp-slack"));
    EXPECT_TRUE(contains(registered, "mcp-mine"));
    EXPECT_EQ(t.servers().size(), 2u) << "a left-out server stays in the file";
}

TEST(ToolServersHeadless, ASavedServerOnTheRetiredEndpointMovesAtStartUp)
{
    ToolServers t;
    const std::string host(tools::connectors::mcp::kMigrationHost);
    const Json oauth = { { "type", "oauth" }, { "scopes", Json::array({ "read:me" }) }, { "client_id", nullptr },
        { "resource", nullptr }, { "authorize_params", Json::object() } };
    const Json token = { { "type", "token" }, { "scheme", "Bearer" } };
    t.write_servers(Json::array({ http_server("atlassian", "https://" + host + "/v1/sse/", oauth),
        http_server("atlassian-token", "https://" + host + "/v1/sse/", token) }));
    t.plant_secret("mcp-atlassian");
    t.plant_secret("mcp-atlassian:binding");
    t.plant_secret("mcp-atlassian-token:token");
    t.start();

    const Json servers = t.servers();
    ASSERT_EQ(servers.size(), 2u) << servers.dump();
    EXPECT_EQ(servers[0]["url"], "https://" + host + "/v2/mcp");
    EXPECT_EQ(servers[0]["auth"]["scopes"],
        Json::array({ "read:me", "read:account", "offline_access", "read:jira:agent-interface",
            "write:jira:agent-interface", "search:jira:agent-interface", "read:confluence:agent-interface",
            "write:confluence:agent-interface", "search:confluence:agent-interface", "search:rovo:agent-interface" }));
    EXPECT_EQ(servers[0]["display_name"], "Remote");
    EXPECT_EQ(servers[1]["url"], "https://" + host + "/v1/sse/") << "token authentication is left alone";
    EXPECT_FALSE(t.has_secret("mcp-atlassian"));
    EXPECT_FALSE(t.has_secret("mcp-atlassian:binding"));
    EXPECT_TRUE(t.has_secret("mcp-atlassian-token:token"));
    EXPECT_TRUE(contains(t.registered(), "mcp-atlassian"));
    EXPECT_NE(t.program->child.stderr_text().find("atlassian: moved to the current MCP endpoint; reconnect required"),
        std::string::npos);
}

// The root user can write anywhere, so the list is made unwritable by size: the program runs with a file-size
// limit that the list outgrows (it ignores SIGXFSZ, so the write fails with "File too large"), while the secret
// files, the state file and the list as it was stay below the limit or are written by this test.
TEST(ToolServersHeadless, AListThatCannotBeWrittenChangesNothingButTheSecrets)
{
    ToolServers t;
    const Json token = { { "type", "token" }, { "scheme", "Bearer" } };
    const Json none = { { "type", "none" } };
    const Json remote = http_server("remote", "http://127.0.0.1:9/mcp", token);
    // Any list holding this server is larger than the limit.
    Json keeper = http_server("keeper", "http://127.0.0.1:9/keeper", none);
    keeper["description"] = std::string(6000, 'k');
    t.write_servers(Json::array({ remote, keeper }));
    const fs::path list_file = t.account_dir / "mcp_servers.json";
    const std::string list_before = test::read_test_file(list_file);
    const std::string state_before
        = R"({"disabled_connectors":[],"tool_policies":{"mcp-remote":{"search":"ask"}},"approved_tools":{},)"
          R"("always_allowed":{},"succeeded_once":["mcp-remote"],"exposed_conversations":{}})";
    test::write_test_file(t.account_dir / "connector_state.json", state_before);
    test::write_test_file(t.account_dir / "mcp_tools" / "remote.json", "[]");
    for (const char* name : { "mcp-remote:token", "mcp-remote:binding" })
        t.plant_secret(name);
    auto& program = t.start({ "--fsize=4096", Program::program_path() }, "/usr/bin/prlimit");
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the program did not start";
    const auto files_before = tree_of(t.account_dir);
    const Json state = t.stored_state();
    EXPECT_EQ(state, Json::parse(state_before));
    const Json manifest_before = t.manifest("mcp-remote");
    ASSERT_FALSE(manifest_before.is_null());
    ASSERT_NE(manifest_before.dump().find("http://127.0.0.1:9/mcp"), std::string::npos) << "the manifest shows the URL";

    struct Case {
        const char* name;
        Json message;
        std::vector<std::string> deleted; // the secrets the command deletes before it saves the list
    };
    const Case cases[] = {
        { .name = "an edit that moves the server",
            .message
            = command("save_mcp_server", { { "server", http_server("remote", "http://127.0.0.1:9/other", token) } }),
            .deleted = { "mcp-remote:token", "mcp-remote:binding" } },
        { .name = "a new server",
            .message
            = command("save_mcp_server", { { "server", http_server("fresh", "http://127.0.0.1:9/fresh", token) } }),
            .deleted = {} },
        { .name = "a removal",
            .message = command("remove_mcp_server", { { "serverId", "remote" } }),
            .deleted = { "mcp-remote:token", "mcp-remote:binding" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : c.deleted)
            t.plant_secret(name);
        auto reply = t.change(c.message);
        EXPECT_EQ(reply.value("error", ""), "File too large") << reply.dump();
        for (const auto& name : c.deleted)
            EXPECT_FALSE(t.has_secret(name)) << name << ": deleted before the list was saved";
        EXPECT_EQ(test::read_test_file(list_file), list_before);
        EXPECT_EQ(tree_of(t.account_dir), files_before) << "no temporary file is left";
        EXPECT_EQ(t.stored_state(), state);
        EXPECT_EQ(t.manifest("mcp-remote"), manifest_before) << "the registered connector stays";
        EXPECT_TRUE(t.manifest("mcp-fresh").is_null());
    }
    for (const auto& line : program.other_lines)
        EXPECT_NE(line.value("event", ""), "telemetry:connector") << line.dump();
}

// Secrets are stored, but the program runs without the keyring that decrypts them: the server shows "Secure
// storage is unavailable", and connecting it says why; a typed token fails at the write's first step, the read of
// the stored binding, with the store's text.
TEST(ToolServersHeadless, WithoutTheKeyringAServerWithSecretsShowsSecureStorageUnavailable)
{
    ToolServers t;
    t.write_servers(Json::array(
        { http_server("remote", "http://127.0.0.1:9/mcp", { { "type", "token" }, { "scheme", "Bearer" } }) }));
    for (const char* name : { "mcp-remote:binding", "mcp-remote:token" })
        t.plant_secret(name);
    t.start({}, Program::program_path(), /*keyring=*/false);
    const Json unavailable = { { "state", "not_ready" }, { "reason", "Secure storage is unavailable" } };
    Json status;
    for (int attempt = 0; attempt < 100 && status != unavailable; ++attempt) {
        if (const Json manifest = t.manifest("mcp-remote"); !manifest.is_null())
            status = manifest["status"];
        if (status != unavailable)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, unavailable);

    auto connected = t.change(command("connect_connector", { { "connectorId", "mcp-remote" } }));
    ASSERT_TRUE(connected.contains("error")) << connected.dump();
    EXPECT_NE(connected["error"].dump().find("secure storage is unavailable, so stored credentials could not be read"),
        std::string::npos)
        << connected.dump();
    auto typed = t.change(
        command("connect_connector", { { "connectorId", "mcp-remote" }, { "credentials", { { "token", "t" } } } }));
    ASSERT_TRUE(typed.contains("error")) << typed.dump();
    EXPECT_TRUE(typed["error"].get<std::string>().starts_with(
        "authentication failed: could not decrypt secret: secure storage is unavailable: "))
        << typed.dump();
    EXPECT_TRUE(t.has_secret("mcp-remote:token")) << "a failed connect deletes nothing";
}

// A connect whose second typed secret cannot be stored (the program runs with a file-size limit that this secret's
// file outgrows): connect fails with the store's text, the first secret and the binding stay stored, the second
// is not, and no temporary file is left among the secrets.
TEST(ToolServersHeadless, AConnectWhoseSecondSecretCannotBeStoredKeepsTheFirst)
{
    ToolServers t;
    Json server = stdio_everything("local");
    server["secret_env"] = Json::array({ "SHORT_KEY", "LONG_KEY" });
    t.write_servers(Json::array({ server }));
    t.start({ "--fsize=4096", Program::program_path() }, "/usr/bin/prlimit");
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the program did not start";

    auto connected = t.change(command("connect_connector",
        { { "connectorId", "mcp-local" },
            { "credentials", { { "env", { { "SHORT_KEY", "short" }, { "LONG_KEY", std::string(8000, 'x') } } } } } }));
    EXPECT_EQ(connected.value("error", ""), "authentication failed: could not store secret: File too large")
        << connected.dump();
    EXPECT_TRUE(t.has_secret("mcp-local:binding"));
    EXPECT_TRUE(t.has_secret("mcp-local:env:SHORT_KEY")) << "an earlier write stays";
    EXPECT_FALSE(t.has_secret("mcp-local:env:LONG_KEY"));
    const auto secrets = tools::auth::account_secrets_dir(tools::auth::secrets_root_dir().value(), t.account);
    EXPECT_EQ(tree_of(secrets).size(), 2u) << "the binding and the first secret, nothing else";
}

// A server that answers every "tools/list" with a new cursor, each way of growing: the connect ends with the listing
// error as soon as the listing passes its bound, the server was asked for no page beyond it, and the program's
// memory stayed small (unbounded, such a listing grows by hundreds of MB within seconds).
TEST(ToolServersHeadless, AToolListWithoutEndFailsTheConnectAtItsBounds)
{
    ToolServers t;
    auto& program = t.start();
    struct Case {
        std::string id;
        std::vector<std::string> behaviour;
        std::string error;
        int pages; // the pages the server answers
    };
    const Case cases[] = {
        { .id = "pages",
            .behaviour = { "endless=1" },
            .error = "the server's tool list goes on for more than 1000 pages",
            .pages = 1000 },
        { .id = "tools",
            .behaviour = { "endless=500" },
            .error = "the server lists more than 10000 tools",
            .pages = 21 },
        { .id = "bytes",
            .behaviour = { "endless=1", "tool-bytes=1000000" },
            .error = "the server's tool definitions are larger than 16 MiB",
            .pages = 17 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path count = t.home.dir.path() / (c.id + ".count");
        auto behaviour = c.behaviour;
        behaviour.push_back("count-file=" + count.string());
        auto saved = t.call(command("save_mcp_server", { { "server", scripted_server(c.id, behaviour) } }));
        ASSERT_TRUE(ok(saved)) << saved.dump();
        auto connected = t.call(command("connect_connector", { { "connectorId", "mcp-" + c.id } }));
        EXPECT_EQ(connected.value("error", ""), "could not reach mcp-" + c.id + ": listing tools failed: " + c.error)
            << connected.dump();
        EXPECT_EQ(test::read_test_file(count), std::to_string(c.pages)) << "the pages the server answered";
    }
    const long peak = test::peak_resident_kib(program.child.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 256 * 1024) << "peak resident set in KiB";
}

// Servers that page without end, slowly, so that a listing runs until its deadline: a disconnect or a removal of the
// connector stops the warm-up or the user's connect (without attempt id) that lists, instead of refusing, and the
// connect ends as cancelled; and a quit while a connect lists ends the program.
TEST(ToolServersHeadless, ADisconnectOrRemovalStopsAListingThatRuns)
{
    ToolServers t;
    struct Case {
        std::string id;
        bool at_start; // listed by the warm-up of the program's start, else by the user's connect
        bool secret; // the user types a secret to connect (which the disconnect forgets)
        std::string change; // "disconnect_connector" or "remove_mcp_server"
    };
    const Case cases[] = {
        { .id = "warm", .at_start = true, .secret = false, .change = "remove_mcp_server" },
        { .id = "user", .at_start = false, .secret = false, .change = "remove_mcp_server" },
        { .id = "typed", .at_start = false, .secret = true, .change = "disconnect_connector" },
    };
    std::vector<std::unique_ptr<Signal>> signals;
    auto server = [&](const std::string& id, bool secret) {
        signals.push_back(std::make_unique<Signal>(t.home.dir.path() / (id + ".signal")));
        Json config = scripted_server(id, { "endless=1", "page-delay=20", "signal-file=" + signals.back()->path() });
        if (secret)
            config["secret_env"] = Json::array({ "TOKEN" });
        return config;
    };
    Json at_start = Json::array();
    for (const auto& c : cases) {
        if (c.at_start)
            at_start.push_back(server(c.id, c.secret));
    }
    t.write_servers(at_start);
    auto& program = t.start();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.id);
        const std::string connector = "mcp-" + c.id;
        std::optional<int> connect;
        if (!c.at_start) {
            auto saved = t.call(command("save_mcp_server", { { "server", server(c.id, c.secret) } }));
            ASSERT_TRUE(ok(saved)) << saved.dump();
            Json args = { { "connectorId", connector } };
            if (c.secret)
                args["credentials"] = { { "env", { { "TOKEN", "typed" } } } };
            connect = program.send(command("connect_connector", args));
        }
        ASSERT_EQ(signals[i]->next(), "listing");
        if (c.secret) {
            EXPECT_TRUE(t.has_secret(connector + ":env:TOKEN"));
        }
        const Json args
            = c.change == "remove_mcp_server" ? Json { { "serverId", c.id } } : Json { { "connectorId", connector } };
        auto changed = t.call(command(c.change, args));
        EXPECT_TRUE(ok(changed)) << changed.dump();
        if (connect) {
            EXPECT_EQ(program.reply_to(*connect).value("error", ""), "authentication cancelled");
        }
        EXPECT_FALSE(t.has_secret(connector + ":env:TOKEN"));
        EXPECT_EQ(contains(t.registered(), connector), c.change == "disconnect_connector");
    }

    // The program quits once every call has its answer: a connect whose listing never ends on its own must end by
    // its bounds.
    signals.push_back(std::make_unique<Signal>(t.home.dir.path() / "quit.signal"));
    auto saved = t.call(command("save_mcp_server",
        { { "server", scripted_server("quit", { "endless=1", "signal-file=" + signals.back()->path() }) } }));
    ASSERT_TRUE(ok(saved)) << saved.dump();
    const int connect = program.send(command("connect_connector", { { "connectorId", "mcp-quit" } }));
    ASSERT_EQ(signals.back()->next(), "listing");
    program.child.close_input();
    const Json reply = program.reply_to(connect);
    EXPECT_NE(reply.dump().find("mcp-quit: listing tools failed"), std::string::npos) << reply.dump();
    EXPECT_EQ(program.child.wait(), 0);
}

} // namespace
} // namespace zelvo
