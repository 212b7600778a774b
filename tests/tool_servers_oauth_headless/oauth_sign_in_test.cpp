// An OAuth tool server through zelvo-headless's own start-up, in test mode, with the secret store for real (the
// keyring session the program's cases share): the page saves the server and connects it; the test plays the
// browser from the program's {"open_browser": url} line into the program's own loopback listener; the tools are
// called; and a sign-in the server no longer knows, with no refresh possible, is forgotten at the next start.
// Outside test mode, an account change ends a sign-in that still waits for the browser.

#include "account/account_id.h"
#include "core/http.h"
#include "core/json.h"
#include "support/node_peer.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"
#include "support/token_expiry.h"
#include "tools/auth/pending_deletes.h"
#include "tools/auth/secret_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using test::Home;
using test::Program;
using test::ProgramEnv;

constexpr std::string_view kAccount = "e2e-test-account";
const std::string kOAuthFixture = std::string(ZV_TESTS_DIR) + "/peers/oauth_mcp_server.mjs";

Json command(std::string name, Json args = Json::object())
{
    return Json { { "cmd", std::move(name) }, { "args", std::move(args) } };
}

core::HttpResponse fetch(const std::string& url)
{
    core::HttpRequest request;
    request.url = url;
    request.timeout = 30s;
    auto response = core::HttpClient::create().value().send(request);
    EXPECT_TRUE(response) << response.error().text();
    return response ? *response : core::HttpResponse {};
}

// "save_mcp_server" of the tool server "remote" at the OAuth fixture, signed in with OAuth.
Json save_command(const test::NodePeer& server)
{
    return command("save_mcp_server",
        { { "server",
            { { "id", "remote" }, { "display_name", "Remote" }, { "transport", "http" }, { "url", server.url("/mcp") },
                { "auth", { { "type", "oauth" } } }, { "request_headers", Json::object() } } } });
}

// The number of descriptors the process has open.
rlim_t open_descriptors(pid_t pid)
{
    rlim_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// The port of the loopback redirect named in an authorization page's URL, 0 when there is none.
int redirect_port(const std::string& authorize_url)
{
    const std::string marker = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
    auto at = authorize_url.find(marker);
    if (at == std::string::npos)
        return 0;
    return std::atoi(authorize_url.c_str() + at + marker.size());
}

struct Session {
    explicit Session(const Home& home)
        : program(home, /*test_mode=*/true, std::vector<std::string> {}, bus())
    {
        program.start_up();
    }
    ~Session()
    {
        program.child.close_input();
        program.child.wait();
    }
    static ProgramEnv bus()
    {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return { { "DBUS_SESSION_BUS_ADDRESS", address ? std::optional<std::string>(address) : std::nullopt } };
    }
    Json status_of(std::string_view id)
    {
        auto registry = program.call(command("get_tool_registry"));
        for (const auto& manifest : registry["ok"])
            if (manifest["id"] == id)
                return manifest["status"];
        return nullptr;
    }

    // "connect_connector" for mcp-remote with the user's sign-in done in the browser: the fixture's authorisation
    // page consents at once and sends the browser on to the program's loopback listener. `before_return` runs once
    // the program waits for the browser, with the port of its listener and its process id. The connect's reply.
    Json connect_through_browser(const std::function<void(int port, pid_t program)>& before_return = {})
    {
        const int connect = program.send(command("connect_connector", { { "connectorId", "mcp-remote" } }));
        auto opened = program.next([](const Json& line) { return line.contains("open_browser"); });
        EXPECT_TRUE(opened.contains("open_browser")) << "the program asks for the browser";
        if (!opened.contains("open_browser"))
            return nullptr;
        const std::string authorize = opened["open_browser"].get<std::string>();
        if (before_return)
            before_return(redirect_port(authorize), program.child.pid());
        auto page = fetch(authorize);
        auto location = page.header("Location");
        EXPECT_TRUE(location && location->starts_with("http://127.0.0.1:")) << page.status;
        if (!location)
            return nullptr;
        fetch(std::string(*location));
        return program.reply_to(connect);
    }

    // The same, and the connect succeeds.
    void connect_signing_in()
    {
        auto connected = connect_through_browser();
        ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    }

    Program program;
};

TEST(OAuthSignInHeadless, ConnectCallAndForgetARefusedSignIn)
{
    Home home;
    test::ScopedEnv data_env { "XDG_DATA_HOME", (home.dir.path() / "data").c_str() };
    test::ScopedEnv local_env { "LOCALAPPDATA", nullptr };
    test::NodePeer server(kOAuthFixture, {}, home.dir);
    const auto record_file = tools::auth::secret_file_path(
        tools::auth::full_secret_key(account::validate_account_id(kAccount).value(), "mcp-remote"))
                                 .value();
    {
        Session s(home);
        auto saved = s.program.call(save_command(server));
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        auto policy = s.program.call(command("set_tool_policy",
            { { "connectorId", "mcp-remote" }, { "toolName", "echo" }, { "policy", "auto_approve" } }));
        ASSERT_TRUE(policy.contains("ok")) << policy.dump();

        ASSERT_NO_FATAL_FAILURE(s.connect_signing_in());

        // The tokens are stored, and encrypted.
        ASSERT_TRUE(fs::exists(record_file));
        const std::string stored = test::read_test_file(record_file);
        EXPECT_EQ(stored.find("access_token"), std::string::npos);
        EXPECT_EQ(stored.find("refresh_token"), std::string::npos);

        auto echoed = s.program.call(command("invoke_tool",
            { { "connectorId", "mcp-remote" }, { "toolName", "echo" }, { "input", { { "message", "signed in" } } } }));
        ASSERT_TRUE(echoed.contains("ok")) << echoed.dump();
        EXPECT_NE(echoed["ok"].dump().find("Echo: signed in"), std::string::npos) << echoed.dump();
    }

    // The server forgets every token; at the next start the warm-up's handshake is refused, no refresh is possible.
    server.post("/forget");
    Session s(home);
    Json status;
    for (int i = 0; i < 200; ++i) {
        status = s.status_of("mcp-remote");
        if (!fs::exists(record_file) && status == Json { { "state", "not_ready" }, { "reason", "Not connected" } })
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(fs::exists(record_file)) << "the refused sign-in is deleted";
    EXPECT_EQ(status, (Json { { "state", "not_ready" }, { "reason", "Not connected" } }));
}

// Outside test mode the page reports the account. A user's connect of an OAuth server waits for the browser; the
// account changes before the browser comes back: the connect ends with "authentication cancelled" and its
// loopback listener is closed. Both a switch to another account and a sign-out end it.
TEST(OAuthSignInHeadless, AnAccountChangeCancelsASignInWaitingForTheBrowser)
{
    Home home;
    test::ScopedEnv data_env { "XDG_DATA_HOME", (home.dir.path() / "data").c_str() };
    test::ScopedEnv local_env { "LOCALAPPDATA", nullptr };
    test::NodePeer server(kOAuthFixture, {}, home.dir);
    Program program(home, /*test_mode=*/false, std::vector<std::string> {}, Session::bus());
    program.start_up();
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the program did not start";

    struct Case {
        const char* name;
        std::string account; // signed in when the sign-in starts
        Json change; // the account change made while the sign-in waits
    };
    const Case cases[] = {
        { .name = "a switch", .account = "u1", .change = command("set_active_account", { { "userId", "u2" } }) },
        { .name = "a sign-out", .account = "u3", .change = command("clear_active_account") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(program.call(command("set_active_account", { { "userId", c.account } })).contains("ok"));
        auto saved = program.call(save_command(server));
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();

        // The registry's warm-up of the new connector may still hold its one operation: try again then.
        int connect = 0;
        Json opened;
        for (int attempt = 0; attempt < 100 && opened.is_null(); ++attempt) {
            connect = program.send(command("connect_connector", { { "connectorId", "mcp-remote" } }));
            Json line = program.next(
                [&](const Json& l) { return l.contains("open_browser") || l.value("id", -1) == connect; });
            if (line.contains("open_browser"))
                opened = line;
            else if (line.is_null() || !line.contains("error"))
                FAIL() << "no browser asked for: " << line.dump();
            else
                std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(opened.contains("open_browser")) << "the program asks for the browser";
        const int port = redirect_port(opened["open_browser"].get<std::string>());
        ASSERT_NE(port, 0) << "a loopback redirect";

        // The browser never comes back; the account changes.
        auto changed = program.call(c.change);
        ASSERT_TRUE(changed.contains("ok")) << changed.dump();
        auto connected = program.reply_to(connect);
        ASSERT_TRUE(connected.contains("error")) << connected.dump();
        EXPECT_NE(connected["error"].dump().find("authentication cancelled"), std::string::npos) << connected.dump();
        core::HttpRequest late;
        late.url = "http://127.0.0.1:" + std::to_string(port) + "/callback?code=late&state=late";
        late.timeout = 10s;
        EXPECT_FALSE(core::HttpClient::create().value().send(late)) << "the callback listener is closed";
    }
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
}

// The OAuth record the program stored for "mcp-remote" (read through this process's own store, in the same keyring
// and data folder).
Json stored_record()
{
    auto read = tools::auth::read_secret_blocking(
        tools::auth::full_secret_key(account::validate_account_id(kAccount).value(), "mcp-remote"));
    EXPECT_TRUE(read && *read) << (read ? "nothing stored" : read.error().text());
    if (!read || !*read)
        return Json::object();
    return Json::parse(std::string((*read)->view()));
}

// The token response of that record.
Json stored_tokens()
{
    return stored_record().value("token_response", Json::object());
}

// Access tokens live 3 seconds. After the first call the test waits until the server itself refuses the stored
// access token; the next call refreshes it, succeeds, and the rotated tokens are what the program stored.
TEST(OAuthSignInHeadless, ACallAfterTheAccessTokenHasExpiredRefreshesItAndStoresTheNewTokens)
{
    Home home;
    test::ScopedEnv data_env { "XDG_DATA_HOME", (home.dir.path() / "data").c_str() };
    test::ScopedEnv local_env { "LOCALAPPDATA", nullptr };
    // Reads here consult the program's queue of withdrawn credentials, in its configuration folder.
    tools::auth::set_pending_deletes_dir(home.config());
    test::NodePeer server(kOAuthFixture, { "--token-seconds", "3" }, home.dir);
    Session s(home);
    auto listened = s.program.call(command("core.event.listen", { { "event", "tool:approval_request" } }));
    ASSERT_TRUE(listened.contains("ok")) << listened.dump();
    auto saved = s.program.call(save_command(server));
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    ASSERT_NO_FATAL_FAILURE(s.connect_signing_in());

    // A call, with every approval prompt it raises answered "allow once" (the server is not vetted).
    auto echo = [&](const std::string& message) {
        const int id = s.program.send(command("invoke_tool",
            { { "connectorId", "mcp-remote" }, { "toolName", "echo" }, { "input", { { "message", message } } } }));
        for (;;) {
            auto line = s.program.next([&](const Json& l) {
                return (l.contains("id") && l["id"] == id) || l.value("event", "") == "tool:approval_request";
            });
            if (!line.contains("event"))
                return line;
            s.program.send(command("respond_tool_approval",
                { { "requestId", line["payload"]["request_id"] }, { "approved", true }, { "always", false } }));
        }
    };
    auto before = echo("before");
    ASSERT_TRUE(before.contains("ok")) << before.dump();
    const Json old_tokens = stored_tokens();
    const std::string old_access = old_tokens.value("access_token", "");
    ASSERT_FALSE(old_access.empty());

    ASSERT_TRUE(test::wait_until_token_refused(server.url("/mcp"), old_access));
    const std::size_t seen_before = server.log().size();

    auto after = echo("after");
    ASSERT_TRUE(after.contains("ok")) << after.dump();
    EXPECT_NE(after["ok"].dump().find("Echo: after"), std::string::npos) << after.dump();
    const Json new_tokens = stored_tokens();
    const std::string new_access = new_tokens.value("access_token", "");
    EXPECT_NE(new_access, old_access);
    EXPECT_NE(new_tokens.value("refresh_token", ""), old_tokens.value("refresh_token", ""));
    const Json seen = server.log();
    bool refreshed = false;
    std::string last_authorization;
    for (std::size_t i = seen_before; i < seen.size(); ++i) {
        if (seen[i].contains("token") && seen[i]["token"]["grant_type"] == "refresh_token")
            refreshed = true;
        if (seen[i].contains("mcp"))
            last_authorization = seen[i]["mcp"].is_string() ? seen[i]["mcp"].get<std::string>() : "";
    }
    EXPECT_TRUE(refreshed) << seen.dump();
    EXPECT_EQ(last_authorization, "Bearer " + new_access) << "the stored token is the one the call used";
}

// A server without protected-resource metadata whose authorization-server metadata, at its origin's root, names an
// issuer under a path of that origin: the sign-in goes ahead, the callback's "iss" is checked against that issuer, and
// the issuer is what the stored sign-in records. An issuer on another origin is still refused, before the browser.
TEST(OAuthSignInHeadless, AnIssuerUnderAPathOfTheLookedUpOriginIsAcceptedAndChecked)
{
    Home home;
    test::ScopedEnv data_env { "XDG_DATA_HOME", (home.dir.path() / "data").c_str() };
    test::ScopedEnv local_env { "LOCALAPPDATA", nullptr };
    // Reads here consult the program's queue of withdrawn credentials, in its configuration folder.
    tools::auth::set_pending_deletes_dir(home.config());
    Session s(home);
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::string error; // with "{origin}" for the fixture's; empty: the sign-in succeeds
        bool browser; // the program asks for the browser
    };
    const Case cases[] = {
        { .name = "the callback names that issuer", .flags = { "--path-issuer" }, .error = "", .browser = true },
        { .name = "the callback names another issuer",
            .flags = { "--path-issuer", "--iss", "wrong" },
            .error = "authentication failed: token exchange failed: Authorization server issuer mismatch: expected "
                     "{origin}/oauth, received https://impostor.example/",
            .browser = true },
        { .name = "an issuer on another origin",
            .flags = { "--foreign-issuer" },
            .error = "authentication failed: OAuth metadata discovery failed: the authorization server metadata names "
                     "the issuer http://localhost:{port}/ instead of {origin}",
            .browser = false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::NodePeer server(kOAuthFixture, c.flags, home.dir);
        const std::string origin = server.url("");
        std::string error = c.error;
        for (auto at = error.find("{origin}"); at != std::string::npos; at = error.find("{origin}"))
            error.replace(at, 8, origin);
        for (auto at = error.find("{port}"); at != std::string::npos; at = error.find("{port}"))
            error.replace(at, 6, std::to_string(server.port()));
        auto saved = s.program.call(save_command(server));
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();

        Json connected = c.browser ? s.connect_through_browser()
                                   : s.program.call(command("connect_connector", { { "connectorId", "mcp-remote" } }));
        if (error.empty()) {
            ASSERT_TRUE(connected.contains("ok")) << connected.dump();
            EXPECT_EQ(stored_record().value("issuer", Json()), origin + "/oauth");
        } else {
            EXPECT_EQ(connected.value("error", ""), error) << connected.dump();
        }
    }
}

// A local process holds many connections to the callback listener while the browser comes back: more than the
// listener keeps open at once, with the program's descriptor limit (lowered while it waits) too small for all of
// them; and so many that accepting runs out of descriptors. The sign-in completes either way.
TEST(OAuthSignInHeadless, ManyHeldConnectionsToTheListenerDoNotFailASignIn)
{
    Home home;
    test::ScopedEnv data_env { "XDG_DATA_HOME", (home.dir.path() / "data").c_str() };
    test::ScopedEnv local_env { "LOCALAPPDATA", nullptr };
    test::NodePeer server(kOAuthFixture, {}, home.dir);
    Session s(home);
    auto saved = s.program.call(save_command(server));
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();

    struct Case {
        const char* name;
        rlim_t spare; // descriptors the program may open beyond those it has while it waits
    };
    const Case cases[] = {
        { .name = "more connections than the listener keeps", .spare = 64 },
        { .name = "descriptors run out while accepting", .spare = 10 },
    };
    constexpr int kHeld = 100; // within the listener's backlog, so that every connect completes at once
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> held;
        std::optional<rlimit> before;
        auto crowd = [&](int port, pid_t program) {
            rlimit lowered {};
            ASSERT_EQ(::prlimit(program, RLIMIT_NOFILE, nullptr, &lowered), 0) << std::strerror(errno);
            before = lowered;
            lowered.rlim_cur = open_descriptors(program) + c.spare;
            ASSERT_EQ(::prlimit(program, RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);
            for (int i = 0; i < kHeld; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address {};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<std::uint16_t>(port));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
                    << std::strerror(errno);
                held.push_back(fd);
            }
        };
        auto connected = s.connect_through_browser(crowd);
        if (before)
            ::prlimit(s.program.child.pid(), RLIMIT_NOFILE, &*before, nullptr);
        for (const int fd : held)
            ::close(fd);
        EXPECT_TRUE(connected.contains("ok")) << connected.dump();
        auto disconnected = s.program.call(command("disconnect_connector", { { "connectorId", "mcp-remote" } }));
        ASSERT_TRUE(disconnected.contains("ok")) << disconnected.dump();
    }
}

} // namespace
} // namespace zelvo
