// Calls of a local tool server through zelvo-headless's own start-up, in test mode (the test account), with the
// secret store for real (the keyring session the program's cases share): the page saves the server, connects it,
// reads the registry and calls its tools through "invoke_tool".

#include "core/json.h"
#include "support/program/headless_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace zelvo {
namespace {

using core::Json;
using test::Home;
using test::Program;
using test::ProgramEnv;

const std::string kEverything
    = std::string(ZV_TESTS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kScripted = std::string(ZV_TESTS_DIR) + "/peers/mcp_scripted_server.js";

using zelvo::test::command;

Json stdio_server(std::string id, Json args, Json env = Json::object(), Json secret_env = Json::array())
{
    return Json { { "id", std::move(id) }, { "display_name", "Local" }, { "transport", "stdio" },
        { "command", ZV_NODE_BIN }, { "args", std::move(args) }, { "env", std::move(env) },
        { "secret_env", std::move(secret_env) } };
}

Json invoke(std::string connector, std::string tool, Json input, bool file_transport = false)
{
    Json args { { "connectorId", std::move(connector) }, { "toolName", std::move(tool) },
        { "input", std::move(input) } };
    if (file_transport)
        args["fileTransport"] = true;
    return command("invoke_tool", std::move(args));
}

const Json* manifest_of(const Json& manifests, std::string_view id)
{
    for (const auto& manifest : manifests)
        if (manifest["id"] == id)
            return &manifest;
    return nullptr;
}

// The program, on the cases' keyring session, with the data folders of `home`.
struct Started {
    explicit Started(ProgramEnv extra = {})
        : program(home, /*test_mode=*/true, std::vector<std::string> {}, env(std::move(extra)))
    {
        program.start_up();
        auto listened = program.call(command("core.event.listen", { { "event", "tool:approval_request" } }));
        EXPECT_TRUE(listened.contains("ok")) << listened.dump();
    }
    ~Started()
    {
        program.child.close_input();
        program.child.wait();
    }
    static ProgramEnv env(ProgramEnv extra)
    {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        extra["DBUS_SESSION_BUS_ADDRESS"] = address ? std::optional<std::string>(address) : std::nullopt;
        return extra;
    }
    // Saves the server.
    void add(const Json& server)
    {
        auto saved = program.call(command("save_mcp_server", { { "server", server } }));
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    }

    // A call, with every approval prompt it raises answered "allow once" as the user would (the server is not
    // vetted, and what an earlier call read makes later calls ask).
    Json run(Json message)
    {
        const int id = program.send(std::move(message));
        for (;;) {
            auto line = program.next([&](const Json& l) {
                return (l.contains("id") && l["id"] == id) || l.value("event", "") == "tool:approval_request";
            });
            if (!line.contains("event"))
                return line;
            program.send(command("respond_tool_approval",
                { { "requestId", line["payload"]["request_id"] }, { "approved", true }, { "always", false } }));
        }
    }

    Home home;
    Program program;
};

TEST(ToolServerCallsHeadless, ALocalServerIsConnectedListedAndCalled)
{
    Started t;
    t.add(stdio_server("everything", Json::array({ kEverything, "stdio" })));
    auto connected = t.program.call(command("connect_connector", { { "connectorId", "mcp-everything" } }));
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    auto registry = t.program.call(command("get_tool_registry"));
    const Json* manifest = manifest_of(registry["ok"], "mcp-everything");
    ASSERT_NE(manifest, nullptr) << registry.dump();
    bool has_echo = false;
    for (const auto& tool : (*manifest)["tools"])
        has_echo = has_echo || tool["name"] == "echo";
    EXPECT_TRUE(has_echo) << manifest->dump();

    auto echoed = t.run(invoke("mcp-everything", "echo", Json { { "message", "through the road" } }));
    ASSERT_TRUE(echoed.contains("ok")) << echoed.dump();
    EXPECT_NE(echoed["ok"].dump().find("Echo: through the road"), std::string::npos) << echoed.dump();

    auto image = t.run(invoke("mcp-everything", "get-tiny-image", Json::object()));
    ASSERT_TRUE(image.contains("ok")) << image.dump();
    EXPECT_NE(image["ok"].dump().find("image/png"), std::string::npos) << image.dump().substr(0, 400);

    auto transported = t.run(invoke("mcp-everything", "get-tiny-image", Json::object(), true));
    ASSERT_TRUE(transported.contains("ok")) << transported.dump().substr(0, 400);
    EXPECT_EQ(transported["ok"]["file_transport"], true) << transported.dump().substr(0, 400);
    // The image travels as a stored file, a placeholder in its place.
    const Json& value = transported["ok"]["value"];
    EXPECT_EQ(value["type"], "zelvo_tool_result") << transported.dump().substr(0, 400);
    EXPECT_EQ(value["files"].size(), 1u) << transported.dump().substr(0, 400);
}

TEST(ToolServerCallsHeadless, TheEnvironmentToolGetsOnlyAllowListedVariablesAndTheConfiguredPath)
{
    Started t(ProgramEnv { { "ZELVO_TEST_HIDDEN_VARIABLE", "not for servers" } });
    t.add(stdio_server("env", Json::array({ kEverything, "stdio" }), Json { { "PATH", "/zelvo-test/bin:/usr/bin" } },
        Json::array({ "SECRET_SETTING" })));
    auto refused = t.program.call(command("connect_connector", { { "connectorId", "mcp-env" } }));
    EXPECT_TRUE(refused.contains("error")) << "the secret variable is not stored yet: " << refused.dump();
    auto connected = t.program.call(command("connect_connector",
        { { "connectorId", "mcp-env" }, { "credentials", { { "env", { { "SECRET_SETTING", "stored" } } } } } }));
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();

    auto result = t.run(invoke("mcp-env", "get-env", Json::object()));
    ASSERT_TRUE(result.contains("ok")) << "the reply is not printed: it holds the server's environment";
    // The reply carries the server's answer as text; the environment is its JSON. Compared, never printed.
    const std::string text = result["ok"].dump();
    const bool configured_path = text.find("/zelvo-test/bin:/usr/bin") != std::string::npos;
    const bool secret = text.find("SECRET_SETTING") != std::string::npos;
    const bool hidden = text.find("ZELVO_TEST_HIDDEN_VARIABLE") != std::string::npos;
    EXPECT_TRUE(configured_path) << "a configured PATH wins";
    EXPECT_TRUE(secret) << "the secret variable reaches the server";
    EXPECT_FALSE(hidden) << "a variable the allow-list refuses stays in the program";
}

TEST(ToolServerCallsHeadless, AServerKilledMidCallIsRetriedOnceOnAFreshProcess)
{
    Started t;
    t.add(stdio_server("scripted", Json::array({ kScripted })));
    auto connected = t.program.call(command("connect_connector", { { "connectorId", "mcp-scripted" } }));
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    auto died = t.run(invoke("mcp-scripted", "die", Json::object()));
    ASSERT_TRUE(died.contains("error")) << died.dump();
    EXPECT_TRUE(died["error"].get<std::string>().starts_with("could not reach mcp-scripted: ")) << died.dump();
    // The retry ran on a fresh process, which died as well; the next call starts one more.
    auto echoed = t.run(invoke("mcp-scripted", "echo_params", Json { { "k", "v" } }));
    ASSERT_TRUE(echoed.contains("ok")) << echoed.dump();
    EXPECT_NE(echoed["ok"].dump().find("echo_params"), std::string::npos) << echoed.dump();
}

} // namespace
} // namespace zelvo
