// The texts of the tool-call log: which inputs and results may be written, as the connectors answer, and how long
// texts are cut.

#include "app/tool_commands.h"

#include "tools/connectors/bash/bash_connector.h"
#include "tools/connectors/echo/echo_connector.h"
#include "tools/connectors/filesystem/filesystem_connector.h"
#include "tools/dispatch/tool_dispatch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::app {
namespace {

using core::Json;

// Texts are cut by byte count, not character count: up to 4000 bytes pass unchanged, and longer
// ones keep at most their first 4000 bytes followed by an ellipsis and the original total.
TEST(ToolCallLog, LongTextsAreCutOnACharacterBoundary)
{
    // The limit is inclusive. Exactly 4000 bytes come back as they are, with no marker.
    EXPECT_EQ(shorten_for_log(std::string(4'000, 'a')), std::string(4'000, 'a'));
    // For 10000 bytes, the first 4000 are kept and the marker reports the full original length
    // (10000), not the number of bytes cut off.
    EXPECT_EQ(shorten_for_log(std::string(10'000, 'a')), std::string(4'000, 'a') + "… [truncated, 10000 bytes total]");
    // A three-byte character across the limit is left out whole.
    const std::string straddling = std::string(3'998, 'a') + "€" + std::string(100, 'b');
    // 3998 bytes, the 3-byte euro sign and 100 bytes make 4101 in all. The sign would take bytes
    // 3998 to 4000, one past the limit, so only the 3998 bytes before it are kept rather than part
    // of a character.
    EXPECT_EQ(shorten_for_log(straddling), std::string(3'998, 'a') + "… [truncated, 4101 bytes total]");
}

// The handlings the connectors answer (the mail and Luminance connectors are to come: their handlings are those
// their folders name).
const tools::connectors::filesystem::FilesystemConnector kFilesystem({}, {}, true);
const tools::connectors::bash::BashConnector kShell({}, true);
const tools::connectors::echo::EchoConnector kEcho;
// A handling with image items and normalised previews. It appears only in the result cases, where
// its multimodal content gets the fixed omission line.
const tools::ToolHandling kToolServer { .file_shape = tools::FileShape::ImageItems, .normalised_previews = true };
// The input is omitted and the result is private. A private result is logged only as the generic
// "Private tool result omitted from logs" line, as the result cases below show.
const tools::ToolHandling kMail { .input = tools::InputLogging::Omitted, .result = tools::ResultLogging::Private };
// A withheld result is replaced by this handling's own result_text, not by the generic private
// line.
const tools::ToolHandling kLuminance { .input = tools::InputLogging::Omitted,
    .result = tools::ResultLogging::Withheld,
    .result_text = "Luminance result omitted from logs" };

// Every handling here produces the same fixed line, whatever the input holds. Only the echo
// handling at the end writes its input, as compact JSON.
TEST(ToolCallLog, InputsOfPrivateConnectorsAreNeverWritten)
{
    // If any case wrote its input, this value would show up in the compared line and fail the
    // test.
    const Json input { { "password", "hunter2" } };
    struct Case {
        const char* name;
        tools::ToolHandling handling;
    };
    // The filesystem handlings are asked once per tool name with the same input, so each of the
    // four tools is checked, not the connector as a whole.
    const Case cases[] = {
        { .name = "filesystem search", .handling = kFilesystem.tool_handling("fs_search", input) },
        { .name = "filesystem read", .handling = kFilesystem.tool_handling("fs_read", input) },
        { .name = "filesystem write", .handling = kFilesystem.tool_handling("fs_write", input) },
        { .name = "filesystem edit", .handling = kFilesystem.tool_handling("fs_edit", input) },
        { .name = "mail", .handling = kMail },
        { .name = "legal service", .handling = kLuminance },
        { .name = "stored pages", .handling = tools::kToolResultsHandling },
        { .name = "a connector that is not registered", .handling = tools::kUnregisteredHandling },
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool_input_log_line(c.handling, input), "invoke_tool input=[omitted]") << c.name;
    const Json text { { "text", "hi" } };
    // The echo tool "auto" logs its input as compact JSON, without spaces.
    EXPECT_EQ(tool_input_log_line(kEcho.tool_handling("auto", text), text), R"(invoke_tool input={"text":"hi"})");
}

// Each case maps a handling, a result and the file-transport flag to the exact list of log lines,
// compared in order. An empty list means nothing is logged.
TEST(ToolCallLog, ResultSummaries)
{
    // 10000 bytes is over the 4000-byte cut, so the header shows the full length while the body is
    // shortened as shorten_for_log does it.
    const std::string long_stdout(10'000, 'o');
    // The filesystem and shell handlings are asked with an empty object, so these summaries depend
    // only on the result.
    const Json no_input = Json::object();
    struct Case {
        const char* name;
        tools::ToolHandling handling;
        Json result;
        // Set only by the last two cases.
        bool file_transport = false;
        std::vector<std::string> lines;
    };
    // Shell streams count their raw bytes ("hi\n" is 3). Other results count their compact JSON
    // dump, quotes included: "ran" gives 5 bytes and {"ok":true} gives 11. An empty stderr gets no
    // line, and a shell result that is not an object falls back to the generic invoke_tool line.
    const Case cases[] = {
        { .name = "multimodal content",
            .handling = kToolServer,
            .result = Json { { "content", Json::array({ Json { { "type", "image" } } }) } },
            .lines = { "Multimodal tool result contents omitted from logs" } },
        { .name = "a stored file",
            .handling = kFilesystem.tool_handling("fs_read", no_input),
            .result = Json { { "type", "zelvo_file" } },
            .lines = { "Multimodal tool result contents omitted from logs" } },
        { .name = "shell run with empty stderr",
            .handling = kShell.tool_handling("run", no_input),
            .result = Json { { "workdir", "/home/u" }, { "exit_code", 0 }, { "stdout", "hi\n" }, { "stderr", "" } },
            .lines = { "shell workdir: /home/u", "shell exit code: 0", "shell stdout (3 bytes):\nhi\n" } },
        { .name = "shell run with long stdout",
            .handling = kShell.tool_handling("run", no_input),
            .result = Json { { "stdout", long_stdout }, { "stderr", "warn" } },
            .lines = { "shell stdout (10000 bytes):\n" + std::string(4'000, 'o') + "… [truncated, 10000 bytes total]",
                "shell stderr (4 bytes):\nwarn" } },
        { .name = "shell run whose result is no object",
            .handling = kShell.tool_handling("run", no_input),
            .result = Json("ran"),
            .lines = { R"(invoke_tool result (5 bytes): "ran")" } },
        { .name = "legal service",
            .handling = kLuminance,
            .result = Json("secret"),
            .lines = { "Luminance result omitted from logs" } },
        { .name = "file read",
            .handling = kFilesystem.tool_handling("fs_read", no_input),
            .result = Json("text"),
            .lines = { "Private tool result omitted from logs" } },
        { .name = "file edit",
            .handling = kFilesystem.tool_handling("fs_edit", no_input),
            .result = Json { { "ok", true } },
            .lines = { R"(file edit result (11 bytes): {"ok":true})" } },
        { .name = "mail",
            .handling = kMail,
            .result = Json("mail"),
            .lines = { "Private tool result omitted from logs" } },
        { .name = "stored pages",
            .handling = tools::kToolResultsHandling,
            .result = Json("page"),
            .lines = { "Private tool result omitted from logs" } },
        { .name = "anything else",
            .handling = kEcho.tool_handling("auto", no_input),
            .result = Json { { "echo", 1 } },
            .lines = { R"(invoke_tool result (10 bytes): {"echo":1})" } },
        { .name = "file transport summarises the value",
            .handling = kEcho.tool_handling("auto", no_input),
            .result = Json { { "value", "v" }, { "file_transport", true } },
            .file_transport = true,
            .lines = { R"(invoke_tool result (3 bytes): "v")" } },
        { .name = "file transport without a value",
            .handling = kEcho.tool_handling("auto", no_input),
            .result = Json { { "file_transport", true } },
            .file_transport = true,
            .lines = {} },
    };
    for (const auto& c : cases) {
        // Names the current case in any failure reported inside this loop body.
        SCOPED_TRACE(c.name);
        // With file_transport set, only the result's "value" member is summarised. Without that
        // member, no line is written at all.
        EXPECT_EQ(tool_result_summary(c.handling, c.result, c.file_transport), c.lines);
    }
}

} // namespace
} // namespace zelvo::app
