// The Luminance connector through zelvo-headless's own start-up, in test mode (the test account), with the secret
// store for real (the keyring session the program's cases share) and the HTTPS stand-in of an instance reached
// under its real name (the program's CA-file and connect-to test settings): the page connects it, lists and calls
// its tools, checks it again after a restart and disconnects it.

#include "account/account_id.h"
#include "core/json.h"
#include "support/luminance_service.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"
#include "tools/auth/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvo {
namespace {

using core::Json;
using test::Home;
using test::Program;
using test::ProgramEnv;

constexpr std::string_view kBusy = "A connection or configuration change is already in progress for this connector";

Json command(std::string name, Json args = Json::object())
{
    return Json { { "cmd", std::move(name) }, { "args", std::move(args) } };
}

Json invoke(std::string tool, Json input)
{
    return command("invoke_tool",
        { { "connectorId", "luminance" }, { "toolName", std::move(tool) }, { "input", std::move(input) } });
}

Json connect(Json credentials)
{
    return command("connect_connector", { { "connectorId", "luminance" }, { "credentials", std::move(credentials) } });
}

class LuminanceHeadless : public testing::Test {
protected:
    static void SetUpTestSuite() { s_service = new test::LuminanceService(); }
    static void TearDownTestSuite()
    {
        delete s_service;
        s_service = nullptr;
    }
    void SetUp() override { service().reset(); }
    void TearDown() override { stop(); }

    static const test::LuminanceService& service() { return *s_service; }

    // The program on the cases' keyring session, with the stand-in's test settings.
    Program& start()
    {
        ProgramEnv env;
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        env["DBUS_SESSION_BUS_ADDRESS"] = address ? std::optional<std::string>(address) : std::nullopt;
        env["ZELVO_HEADLESS_CA_FILE"] = service().ca_file();
        env["ZELVO_HEADLESS_CONNECT_TO"] = service().connect_to().front();
        m_program.emplace(m_home, /*test_mode=*/true, std::vector<std::string> {}, std::move(env));
        m_program->start_up();
        auto listened = m_program->call(command("core.event.listen", { { "event", "tool:approval_request" } }));
        EXPECT_TRUE(listened.contains("ok")) << listened.dump();
        return *m_program;
    }
    // The first connect after start may meet the background warm-up of start-up's connector set still holding the
    // connector's one operation: the user meets the same refusal and tries again. Any other answer is returned as
    // it is.
    Json connect_after_start(Json credentials)
    {
        for (int attempt = 0;; ++attempt) {
            Json reply = m_program->call(connect(credentials));
            if (attempt == 100 || reply.value("error", "") != kBusy)
                return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void stop()
    {
        if (!m_program)
            return;
        m_program->child.close_input();
        EXPECT_EQ(m_program->child.wait(), 0);
        m_program.reset();
    }

    Json manifest()
    {
        auto registry = m_program->call(command("get_tool_registry"));
        for (const auto& manifest : registry["ok"])
            if (manifest["id"] == "luminance")
                return manifest;
        ADD_FAILURE() << "no Luminance connector: " << registry.dump().substr(0, 400);
        return Json::object();
    }

    // A call whose approval prompts, if any, are answered "allow once".
    Json run(Json message, int* prompts = nullptr)
    {
        const int id = m_program->send(std::move(message));
        for (;;) {
            auto line = m_program->next([&](const Json& l) {
                return (l.contains("id") && l["id"] == id) || l.value("event", "") == "tool:approval_request";
            });
            if (!line.contains("event"))
                return line;
            if (prompts)
                ++*prompts;
            m_program->send(command("respond_tool_approval",
                { { "requestId", line["payload"]["request_id"] }, { "approved", true }, { "always", false } }));
        }
    }

    std::filesystem::path file() const { return m_home.config() / "accounts"; }

    static inline test::LuminanceService* s_service = nullptr;
    Home m_home;
    std::optional<Program> m_program;
};

bool has_file_named(const std::filesystem::path& root, const std::string& name)
{
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        if (it->path().filename() == name)
            return true;
    return false;
}

TEST_F(LuminanceHeadless, ConnectedWithClientCredentialsListedCalledRecheckedAndDisconnected)
{
    start();
    auto before = manifest();
    EXPECT_EQ(before["auth"], Json({ { "type", "luminance" } })) << before.dump().substr(0, 400);
    EXPECT_EQ(before["status"]["state"], "not_ready") << before["status"].dump();

    auto refused = connect_after_start({ { "instance", "acme" }, { "auth", "client_credentials" },
        { "client_id", "client-id" }, { "client_secret", "wrong" }, { "access_token", "" } });
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_NE(refused.dump().find("Luminance rejected the Client ID or Client Secret."), std::string::npos)
        << refused.dump();
    EXPECT_FALSE(has_file_named(file(), "luminance.json"));

    auto connected = m_program->call(connect({ { "instance", "acme" }, { "auth", "client_credentials" },
        { "client_id", "client-id" }, { "client_secret", "client-secret" }, { "access_token", "" } }));
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    EXPECT_TRUE(has_file_named(file(), "luminance.json"));
    auto after = manifest();
    EXPECT_EQ(after["auth"]["config"],
        Json({ { "instance_url", "https://acme.app.luminance.com" }, { "auth", "client_credentials" } }));
    EXPECT_EQ(after["status"]["state"], "ready") << after["status"].dump();
    ASSERT_EQ(after["tools"].size(), 112u);

    // A reading call runs without a prompt; a change asks first. Both reach the service with the check's token.
    int prompts = 0;
    auto read = run(invoke("get_user_by_id", { { "id", 42 } }), &prompts);
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    EXPECT_NE(read.dump().find("/api2/users/42"), std::string::npos) << read.dump();
    EXPECT_EQ(prompts, 0);
    auto changed = run(invoke("delete_folder", { { "project_id", 3 }, { "folder_id", 7 } }), &prompts);
    ASSERT_TRUE(changed.contains("ok")) << changed.dump();
    EXPECT_NE(changed.dump().find("DELETE"), std::string::npos) << changed.dump();
    EXPECT_EQ(prompts, 1);
    auto refused_input = run(invoke("delete_folder", { { "project_id", 3 }, { "folder_id", ".." } }), &prompts);
    EXPECT_NE(refused_input.dump().find("folder_id cannot be"), std::string::npos) << refused_input.dump();
    EXPECT_EQ(service().records("token").size(), 2u); // the refused try and the check's token

    // After a restart the stored configuration and secrets are found and checked again in the background: its
    // check is held until the page listens for the change it reports.
    service().script("GET", "/api2/users/me",
        Json::parse(R"([{"status": 200, "hold": true, "headers": {"Content-Type": "application/json"},
            "body": "{}"}])"));
    const auto seen = service().records("api").size();
    stop();
    start();
    service().records("api", static_cast<int>(seen) + 1);
    auto listened = m_program->call(command("core.event.listen", { { "event", "connector:changed" } }));
    ASSERT_TRUE(listened.contains("ok")) << listened.dump();
    service().control("POST", "release");
    EXPECT_EQ(m_program->next_event("connector:changed")["payload"], "luminance");
    EXPECT_EQ(manifest()["status"]["state"], "ready");
    auto rechecked = m_program->call(command("connect_connector", { { "connectorId", "luminance" } }));
    ASSERT_TRUE(rechecked.contains("ok")) << rechecked.dump();

    auto disconnected = m_program->call(command("disconnect_connector", { { "connectorId", "luminance" } }));
    ASSERT_TRUE(disconnected.contains("ok")) << disconnected.dump();
    EXPECT_FALSE(has_file_named(file(), "luminance.json"));
    auto gone = manifest();
    EXPECT_EQ(gone["auth"], Json({ { "type", "luminance" } }));
    EXPECT_EQ(gone["status"]["state"], "not_ready");
    auto unconfigured = m_program->call(command("connect_connector", { { "connectorId", "luminance" } }));
    EXPECT_TRUE(unconfigured.contains("error")) << unconfigured.dump();
}

TEST_F(LuminanceHeadless, ConnectedWithAnAccessTokenAndItsFilesCallable)
{
    start();
    auto connected
        = connect_after_start({ { "instance", "https://acme.app.luminance.com/" }, { "auth", "access_token" },
            { "client_id", "" }, { "client_secret", "" }, { "access_token", " pasted-token " } });
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    auto listed = run(invoke("list_users", { { "offset", 0 }, { "limit", 10 } }));
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_NE(listed.dump().find("limit=10&offset=0"), std::string::npos) << listed.dump();
    EXPECT_TRUE(service().records("token").empty());
    for (const auto& record : service().records("api"))
        EXPECT_EQ(record["authorization"], "Bearer pasted-token");
}

// A bulk change goes out only with a filter that selects records: a nameless pair, a value that is no field value
// or shows nothing, a name that is no plain field name or has no letter, the presentation flag, the API's paging and
// shaping names, the path's own document_id and a repeated name with a blank value are refused before anything
// reaches the instance.
TEST_F(LuminanceHeadless, BulkChangesWithoutARealFilterNeverReachTheInstance)
{
    start();
    auto connected = connect_after_start({ { "instance", "acme" }, { "auth", "access_token" }, { "client_id", "" },
        { "client_secret", "" }, { "access_token", "pasted-token" } });
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    const auto seen = service().records("api").size();

    struct Case {
        const char* tool;
        const char* input;
        const char* error;
    };
    const Case refused[] = {
        { "update_matters_by_filter", R"({"project_id": 3, "filter": {"": ""}, "body": {"state": "closed"}})",
            "filter names cannot be empty" },
        { "update_matters_by_filter", R"({"project_id": 3, "filter": {"x": {}}, "body": {"state": "closed"}})",
            "filter x must be a string, number or boolean" },
        { "update_document_annotations_by_filter",
            R"({"project_id": 3, "document_id": 9, "pretty": true, "body": {"state": "closed"}})",
            "update_document_annotations_by_filter changes every record its filters match, so at least one filter "
            "is required" },
        { "delete_document_annotations_by_filter_folder_scoped_path",
            R"({"project_id": 3, "folder_id": 4, "document_id": 9})",
            "delete_document_annotations_by_filter_folder_scoped_path changes every record its filters match, so at "
            "least one filter is required" },
        { "delete_folders_by_filter", R"({"project_id": 3, "id": {}})", "id must be a string, number or boolean" },
        { "delete_folders_by_filter", R"({"project_id": 3, "name": ""})",
            "delete_folders_by_filter changes every record its filters match, so at least one filter is required" },
        // "?name=+": a service that trims values, or ignores names that are no field's, changes every record.
        { "update_matters_by_filter",
            R"({"project_id": 3, "filter": {"name": " ", "state": "\t", "info": "\u200b"}, "body": {"state": "x"}})",
            "update_matters_by_filter changes every record its filters match, so at least one filter is required" },
        { "update_matters_by_filter",
            R"({"project_id": 3, "filter": {" ": "x", "\u0000": "x", "Pretty": "x", "project_id ": "3"},
                "body": {"state": "closed"}})",
            "update_matters_by_filter changes every record its filters match, so at least one filter is required" },
        { "delete_folders_by_filter", R"({"project_id": 3, "id": [" "]})",
            "delete_folders_by_filter changes every record its filters match, so at least one filter is required" },
        { "update_matters_by_filter",
            R"({"project_id": 3, "filter": {"name": "\u3164", "state": "\u00ad\u061c"}, "body": {"state": "x"}})",
            "update_matters_by_filter changes every record its filters match, so at least one filter is required" },
        // Names without a letter, and the presentation flag and the path's scope behind a list or dot suffix.
        { "update_matters_by_filter",
            R"({"project_id": 3, "filter": {"_": "1", "[]": "1", "-": "1", ".": "1", "pretty[]": "1",
                "pretty.": "true", "project_id[]": "3"}, "body": {"state": "closed"}})",
            "update_matters_by_filter changes every record its filters match, so at least one filter is required" },
        // The API's own paging and shaping names.
        { "delete_matters_by_filter",
            R"({"project_id": 3, "filter": {"offset": 0, "limit": 1, "groupBy": "matters", "fullParagraph": "true"}})",
            "delete_matters_by_filter changes every record its filters match, so at least one filter is required" },
        // "?id=+&id=5": a service may read the blank as no condition.
        { "delete_folders_by_filter", R"({"project_id": 3, "id": [" ", "5"], "parent_id": ["7", "\u3164"]})",
            "delete_folders_by_filter changes every record its filters match, so at least one filter is required" },
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.tool);
        auto reply = run(invoke(c.tool, Json::parse(c.input)));
        EXPECT_FALSE(reply.contains("ok")) << reply.dump();
        EXPECT_NE(reply.dump().find(c.error), std::string::npos) << reply.dump();
    }
    EXPECT_EQ(service().records("api").size(), seen);

    auto changed = run(invoke("update_document_annotations_by_filter",
        Json::parse(R"({"project_id": 3, "document_id": 9, "pretty": true, "filter": {"state": "draft"},
            "body": {"state": "closed"}})")));
    ASSERT_TRUE(changed.contains("ok")) << changed.dump();
    auto api = service().records("api", static_cast<int>(seen) + 1);
    ASSERT_EQ(api.size(), seen + 1);
    EXPECT_EQ(api.back()["method"], "PATCH");
    EXPECT_EQ(api.back()["path"], "/api2/projects/3/documents/9/annotations");
    EXPECT_EQ(api.back()["query"], "document_id=9&pretty=true&state=draft");

    // Every value of a repeated name shows something; a filter goes out beside the names that narrow nothing.
    auto deleted = run(invoke("delete_folders_by_filter",
        Json::parse(R"({"project_id": 3, "id": ["4", "5"], "filter": {"limit": 1, "pretty[]": "true"}})")));
    ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
    api = service().records("api", static_cast<int>(seen) + 2);
    ASSERT_EQ(api.size(), seen + 2);
    EXPECT_EQ(api.back()["method"], "DELETE");
    EXPECT_EQ(api.back()["path"], "/api2/projects/3/folders");
    EXPECT_EQ(api.back()["query"], "id=4&id=5&limit=1&pretty%5B%5D=true");
}

// The settings form switched from "Client ID and Secret" to "Access token" still sends what its hidden Client ID box
// holds: this is the exact payload the page's own test checks. The token alone is checked and used, and the client
// pair stored before is deleted, not kept beside the token.
TEST_F(LuminanceHeadless, SwitchedToAnAccessTokenWithThePagesPayloadKeepsOnlyTheToken)
{
    service().reset({ { "access_token", "tok-123" } });
    const std::string data = (m_home.dir.path() / "data").string();
    test::ScopedEnv data_env("XDG_DATA_HOME", data.c_str());
    test::ScopedEnv local_env("LOCALAPPDATA", nullptr);
    const auto account = account::validate_account_id("e2e-test-account").value();
    auto stored = [&](std::string_view name) {
        auto path = tools::auth::secret_file_path(tools::auth::full_secret_key(account, name));
        return path && std::filesystem::exists(*path);
    };

    start();
    auto connected = connect_after_start({ { "instance", "acme" }, { "auth", "client_credentials" },
        { "client_id", "client-id" }, { "client_secret", "client-secret" }, { "access_token", "" } });
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    EXPECT_TRUE(stored("luminance:client_id"));
    EXPECT_TRUE(stored("luminance:client_secret"));

    const auto tokens = service().records("token").size();
    auto switched
        = m_program->call(connect({ { "instance", "https://acme.app.luminance.com" }, { "auth", "access_token" },
            { "client_id", "typed-id" }, { "client_secret", "" }, { "access_token", "tok-123" } }));
    ASSERT_TRUE(switched.contains("ok")) << switched.dump();
    auto after = manifest();
    EXPECT_EQ(after["auth"]["config"],
        Json({ { "instance_url", "https://acme.app.luminance.com" }, { "auth", "access_token" } }));
    EXPECT_EQ(after["status"]["state"], "ready") << after["status"].dump();
    EXPECT_EQ(after["tools"].size(), 112u);
    EXPECT_TRUE(stored("luminance:access_token"));
    EXPECT_FALSE(stored("luminance:client_id"));
    EXPECT_FALSE(stored("luminance:client_secret"));

    const auto seen = service().records("api").size();
    auto listed = run(invoke("list_users", { { "offset", 0 }, { "limit", 5 } }));
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    auto api = service().records("api");
    ASSERT_GT(api.size(), seen);
    for (auto record = api.begin() + static_cast<std::ptrdiff_t>(seen); record != api.end(); ++record)
        EXPECT_EQ((*record)["authorization"], "Bearer tok-123") << record->dump();
    EXPECT_EQ(service().records("token").size(), tokens); // the typed Client ID asked for no token
}

} // namespace
} // namespace zelvo
