// Every connector kind the set is built from answers for itself how one of its calls is handled on the way: what
// the call log may write of the input and the result, what the file transport makes of the result, and what a
// large result's preview is cut from. The road, the call log and the result store only follow the answer.

#include "account/account_id.h"
#include "core/http.h"
#include "core/json.h"
#include "tools/auth/secret_store.h"
#include "tools/connectors/bash/bash_connector.h"
#include "tools/connectors/echo/echo_connector.h"
#include "tools/connectors/filesystem/filesystem_connector.h"
#include "tools/connectors/mcp/mcp_connector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace zelvo::tools {
namespace {

using core::Json;

// A tool server's connector, made without contacting its server or reading a secret.
std::shared_ptr<Connector> tool_server()
{
    // Every object built below is tied to this one validated account id: the account secret store
    // that the bound store wraps, and the tool cache keyed under it.
    auto account = account::validate_account_id("user-1").value();
    // The id "box" is also the tool cache's key below, so config and cache name the same server;
    // the stdio transport's argument, environment and secret-environment lists are all empty.
    connectors::mcp::McpServerConfig config { .id = "box",
        .display_name = "Box",
        .description = std::nullopt,
        .transport
        = connectors::mcp::McpStdioConfig { .command = "/bin/true", .args = {}, .env = {}, .secret_env = {} } };
    // The bound store pairs this server's config with the account's secret store, and the
    // connector takes it by move.
    auto store
        = std::make_shared<connectors::mcp::BoundSecretStore>(config, auth::AccountSecretStore::for_account(account));
    connectors::mcp::McpConnectorContext context { .http = core::HttpClient::create().value(), .browser = nullptr };
    // The tool list is empty and the Vetting is default-built, yet the test's call to the tool
    // "anything" still gets the server's answer, so that answer does not depend on the tool being
    // listed.
    return std::make_shared<connectors::mcp::McpConnector>(std::move(context), config, std::move(store),
        connectors::mcp::McpToolCache(account, "box"), connectors::mcp::Vetting {}, std::vector<ToolDefinition> {},
        auth::CredentialState::Present);
}

// Each row pairs a connector, a tool name and an input with the full ToolHandling expected back; a
// row whose expected is {} requires ToolHandling's defaults unchanged, as for the shell's other
// tool and the echo connector.
TEST(ConnectorHandling, EveryKindAnswersForEachOfItsCalls)
{
    // Both path lists are empty: the answers checked here come from the tool name and input alone,
    // and no allowed path is needed to get them.
    const auto filesystem = std::make_shared<connectors::filesystem::FilesystemConnector>(
        std::vector<std::filesystem::path> {}, std::vector<std::filesystem::path> {}, true);
    const auto shell = std::make_shared<connectors::bash::BashConnector>(std::vector<std::filesystem::path> {}, true);
    const auto echo = std::make_shared<connectors::echo::EchoConnector>();
    const auto server = tool_server();

    // One expected value shared by fs_write and fs_edit: both omit the input and must carry this
    // same fixed result_text.
    const ToolHandling file_edit { .input = InputLogging::Omitted, .result_text = "file edit result" };
    struct Case {
        const char* name;
        // Held by reference: each row borrows from the shared pointers above, which stay alive
        // until the loop ends.
        const Connector& connector;
        const char* tool;
        Json input;
        ToolHandling expected;
    };
    // The fs_read rows pin the file shape down: only an object input with format "file" (here with
    // a path) adds FileShape::WholeFile, while format "raw", no format, or an array holding the
    // same two strings keep the default shape; all four stay private with the input omitted.
    const Case cases[] = {
        { .name = "a search names the user's files",
            .connector = *filesystem,
            .tool = "fs_search",
            .input = { { "pattern", "*.txt" } },
            .expected = { .input = InputLogging::Omitted } },
        { .name = "a read is private",
            .connector = *filesystem,
            .tool = "fs_read",
            .input = { { "path", "/a" } },
            .expected = { .input = InputLogging::Omitted, .result = ResultLogging::Private } },
        { .name = "a read of the whole file travels as a file",
            .connector = *filesystem,
            .tool = "fs_read",
            .input = { { "format", "file" }, { "path", "/a" } },
            .expected = { .input = InputLogging::Omitted,
                .result = ResultLogging::Private,
                .file_shape = FileShape::WholeFile } },
        { .name = "a raw read is plain",
            .connector = *filesystem,
            .tool = "fs_read",
            .input = { { "format", "raw" } },
            .expected = { .input = InputLogging::Omitted, .result = ResultLogging::Private } },
        { .name = "a read whose input is no object",
            .connector = *filesystem,
            .tool = "fs_read",
            .input = Json::array({ "format", "file" }),
            .expected = { .input = InputLogging::Omitted, .result = ResultLogging::Private } },
        { .name = "a write",
            .connector = *filesystem,
            .tool = "fs_write",
            .input = Json::object(),
            .expected = file_edit },
        { .name = "an edit",
            .connector = *filesystem,
            .tool = "fs_edit",
            .input = Json::object(),
            .expected = file_edit },
        { .name = "a shell run is summarised",
            .connector = *shell,
            .tool = "run",
            .input = { { "command", "ls" } },
            .expected = { .result = ResultLogging::ShellSummary } },
        { .name = "a shell tool of another name", .connector = *shell, .tool = "other", .input = {}, .expected = {} },
        { .name = "the test connector",
            .connector = *echo,
            .tool = "auto",
            .input = { { "message", "hi" } },
            .expected = {} },
        { .name = "a tool server's images travel as files and its previews are normalised",
            .connector = *server,
            .tool = "anything",
            .input = { { "operation", "list" } },
            .expected = { .file_shape = FileShape::ImageItems, .normalised_previews = true } },
    };
    // The case name is streamed after each comparison so that a failure names its row; a failing
    // row does not stop the later ones.
    for (const auto& c : cases)
        EXPECT_EQ(c.connector.tool_handling(c.tool, c.input), c.expected) << c.name; // texts compared by content
}

} // namespace
} // namespace zelvo::tools
