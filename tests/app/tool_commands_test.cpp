// The texts of the tool-call log: which inputs and results may be written, and how long texts are cut.

#include "app/tool_commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::app {
namespace {

using core::Json;

TEST(ToolCallLog, LongTextsAreCutOnACharacterBoundary)
{
    EXPECT_EQ(shorten_for_log(std::string(4'000, 'a')), std::string(4'000, 'a'));
    EXPECT_EQ(shorten_for_log(std::string(10'000, 'a')), std::string(4'000, 'a') + "… [truncated, 10000 bytes total]");
    // A three-byte character across the limit is left out whole.
    const std::string straddling = std::string(3'998, 'a') + "€" + std::string(100, 'b');
    EXPECT_EQ(shorten_for_log(straddling), std::string(3'998, 'a') + "… [truncated, 4101 bytes total]");
}

TEST(ToolCallLog, InputsOfPrivateConnectorsAreNeverWritten)
{
    const Json input { { "password", "hunter2" } };
    for (const char* connector : { "filesystem", "korvan_mail", "luminance", "tool_results" })
        EXPECT_EQ(tool_input_log_line(connector, input), "invoke_tool input=[omitted]") << connector;
    EXPECT_EQ(tool_input_log_line("echo", Json { { "text", "hi" } }), R"(invoke_tool input={"text":"hi"})");
}

TEST(ToolCallLog, ResultSummaries)
{
    const std::string long_stdout(10'000, 'o');
    struct Case {
        const char* name;
        const char* connector;
        const char* tool;
        Json result;
        bool file_transport = false;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        { .name = "multimodal content",
            .connector = "mcp-box",
            .tool = "t",
            .result = Json { { "content", Json::array({ Json { { "type", "image" } } }) } },
            .lines = { "Multimodal tool result contents omitted from logs" } },
        { .name = "a stored file",
            .connector = "filesystem",
            .tool = "fs_read",
            .result = Json { { "type", "zelvo_file" } },
            .lines = { "Multimodal tool result contents omitted from logs" } },
        { .name = "shell run with empty stderr",
            .connector = "bash",
            .tool = "run",
            .result = Json { { "workdir", "/home/u" }, { "exit_code", 0 }, { "stdout", "hi\n" }, { "stderr", "" } },
            .lines = { "shell workdir: /home/u", "shell exit code: 0", "shell stdout (3 bytes):\nhi\n" } },
        { .name = "shell run with long stdout",
            .connector = "bash",
            .tool = "run",
            .result = Json { { "stdout", long_stdout }, { "stderr", "warn" } },
            .lines = { "shell stdout (10000 bytes):\n" + std::string(4'000, 'o') + "… [truncated, 10000 bytes total]",
                "shell stderr (4 bytes):\nwarn" } },
        { .name = "legal service",
            .connector = "luminance",
            .tool = "search",
            .result = Json("secret"),
            .lines = { "Luminance result omitted from logs" } },
        { .name = "file read",
            .connector = "filesystem",
            .tool = "fs_read",
            .result = Json("text"),
            .lines = { "Private tool result omitted from logs" } },
        { .name = "file edit",
            .connector = "filesystem",
            .tool = "fs_edit",
            .result = Json { { "ok", true } },
            .lines = { R"(file edit result (11 bytes): {"ok":true})" } },
        { .name = "mail",
            .connector = "korvan_mail",
            .tool = "read",
            .result = Json("mail"),
            .lines = { "Private tool result omitted from logs" } },
        { .name = "stored pages",
            .connector = "tool_results",
            .tool = "read",
            .result = Json("page"),
            .lines = { "Private tool result omitted from logs" } },
        { .name = "anything else",
            .connector = "echo",
            .tool = "echo__auto",
            .result = Json { { "echo", 1 } },
            .lines = { R"(invoke_tool result (10 bytes): {"echo":1})" } },
        { .name = "file transport summarises the value",
            .connector = "echo",
            .tool = "echo__auto",
            .result = Json { { "value", "v" }, { "file_transport", true } },
            .file_transport = true,
            .lines = { R"(invoke_tool result (3 bytes): "v")" } },
        { .name = "file transport without a value",
            .connector = "echo",
            .tool = "echo__auto",
            .result = Json { { "file_transport", true } },
            .file_transport = true,
            .lines = {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tool_result_summary(c.connector, c.tool, c.result, c.file_transport), c.lines);
    }
}

} // namespace
} // namespace zelvo::app
