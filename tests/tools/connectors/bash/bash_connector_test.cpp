// The shell connector with real processes in real temporary folders: what it offers, how it reads its input, what
// a run reports, and that a time-out or a dropped call leaves no process of the child's group.

#include "tools/connectors/bash/bash_connector.h"

#include "core/json.h"
#include "core/runtime.h"
#include "core/text.h"
#include "support/process_watch.h"
#include "support/temp_dir.h"
#include "support/tools/scripted_connector.h"
#include "tools/icons/builtin_icons.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zelvo::tools::connectors::bash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using test::TempDir;
using test::write_test_file;

// One allowed root "root" in a temporary folder, with "outside" beside it; the shell switched on.
class BashFixture : public ::testing::Test {
protected:
    // Both paths go through fs::canonical of the temporary folder so that they equal the resolved
    // paths the connector reports in pwd output and error texts, even where the temporary folder
    // is reached through a link.
    BashFixture()
        : root(fs::canonical(temp.path()) / "root")
        , outside(fs::canonical(temp.path()) / "outside")
    {
        fs::create_directories(root / "sub");
        fs::create_directories(outside);
        // Built only after the folders exist; root is the single allowed root and true switches
        // the shell on.
        connector = std::make_shared<BashConnector>(std::vector<fs::path> { root }, true);
    }

    // Awaits one call to completion through test::await_call; the tool name defaults to "run", the
    // connector's only tool.
    ToolResult<Json> run(const Json& input, std::string tool = "run") const
    {
        return test::await_call(connector->call_tool(std::move(tool), input));
    }

    // Expects success and returns the result object; on failure it records the message and returns
    // a null Json, so a test can keep checking fields.
    Json ok(const Json& input) const
    {
        auto result = run(input);
        EXPECT_TRUE(result) << input.dump() << ": " << result.error().message();
        return result ? *result : Json();
    }

    // The mirror of ok: expects a failure and returns its message, or an empty string when the
    // call wrongly succeeded.
    std::string error(const Json& input, std::string tool = "run") const
    {
        auto result = run(input, std::move(tool));
        EXPECT_FALSE(result) << input.dump() << ": " << (result ? result->dump() : "");
        return result ? std::string() : result.error().message();
    }

    TempDir temp;
    fs::path root;
    fs::path outside;
    std::shared_ptr<BashConnector> connector;
};

TEST(BashConnector, DescribesItselfAndItsOneTool)
{
    TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    BashConnector connector({ root }, true);
    EXPECT_EQ(connector.id(), "bash");
    // The descriptor is compared as a whole dumped string, so key order and the built-in icon text
    // both matter.
    EXPECT_EQ(connector_descriptor_to_json(connector.descriptor()).dump(),
        R"({"id":"bash","display_name":"Shell","version":"1.0.0","icon":")" + *builtin_connector_icon("bash")
            + R"(","auth":{"type":"none"}})");
    // Each allowed root appears on its own "- " line of the description, and the schema bounds
    // timeout to 1..120000, the same range run_timeout clamps into.
    EXPECT_EQ(tool_list_to_json(connector.tools()).dump(),
        R"([{"name":"run","title":"Run Shell Command","description":"Run a shell command on this device. Commands may only run with a working directory under:\n- )"
            + root.string()
            + R"(\nUse `workdir` to choose a starting directory under an allowed root; defaults to the first allowed root. Returns exit code, stdout, and stderr.","input_schema":{"properties":{"command":{"description":"The shell command to execute","type":"string"},"timeout":{"description":"Optional timeout in milliseconds","maximum":120000,"minimum":1,"type":"integer"},"workdir":{"description":"Working directory under an allowed root. Defaults to the first allowed root.","type":"string"}},"required":["command"],"type":"object"},"read_only":false,"policy":"ask"}])");
    // run is flagged as reaching private data, running a shell and able to send data out.
    EXPECT_EQ(
        connector.tool_exposure("run"), (ToolExposure { .private_data = true, .shell = true, .sends_out = true }));
    // Any other tool name is given the same exposure as run.
    EXPECT_EQ(connector.tool_exposure("other"), connector.tool_exposure("run"));
    EXPECT_FALSE(connector.is_read_only_call("run", Json::object()));
    EXPECT_EQ(connector.call_destination("run", Json::object()), std::nullopt);
    EXPECT_TRUE(connector.is_vetted());
    EXPECT_EQ(connector.setup(), nullptr);
    EXPECT_EQ(connector.session(), nullptr);
    // "run" is not read-only, so a read-only scheduled run cannot use it.
    auto shared = std::make_shared<BashConnector>(std::vector<fs::path> { root }, true);
    // A read-only call to run is refused at once, with the scheduled-task access message.
    EXPECT_EQ(test::await_call(shared->call_tool_read_only("run", { { "command", "true" } })).error().message(),
        "access denied: Tool is not permitted by this scheduled task's read-only access");
}

TEST(BashConnector, StatusNamesWhatIsMissingAndTheToolStaysListed)
{
    TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    struct Case {
        const char* name;
        std::vector<fs::path> roots;
        bool enabled;
        std::optional<std::string> status;
    };
    // The status names the first thing missing: being switched off is reported ahead of having no
    // roots, and nullopt means ready. run stays listed in every state.
    const Case cases[] = {
        { .name = "off", .roots = { root }, .enabled = false, .status = "Enable shell access" },
        { .name = "off and no roots", .roots = {}, .enabled = false, .status = "Enable shell access" },
        { .name = "on without roots", .roots = {}, .enabled = true, .status = "Add folders first" },
        { .name = "ready", .roots = { root }, .enabled = true, .status = std::nullopt },
    };
    for (const auto& c : cases) {
        BashConnector connector(c.roots, c.enabled);
        EXPECT_EQ(connector.status(), c.status) << c.name;
        ASSERT_EQ(connector.tools().size(), 1u) << c.name;
        EXPECT_EQ(connector.tools()[0].name, "run") << c.name;
    }
    // With no roots, the description tells the user to configure allowed folders first.
    EXPECT_NE(BashConnector({}, true).tools()[0].description.find(
                  "Configure allowed folders under Filesystem before enabling shell commands."),
        std::string::npos);
}

TEST(BashConnector, TimeOutIsBroughtIntoItsBounds)
{
    struct Case {
        const char* name;
        Json timeout;
        std::chrono::milliseconds expected;
    };
    // Only an integer JSON value counts: it is clamped into 1..120000 ms, so 0 becomes 1 and
    // 500000 becomes 120000. A huge unsigned value above the signed 64-bit range still clamps to
    // the maximum. Negative values, fractions, floats that are whole, and strings all fall back to
    // the 30000 ms default, as does an absent value.
    const Case cases[] = {
        { .name = "absent", .timeout = Json(), .expected = 30'000ms },
        { .name = "zero", .timeout = 0, .expected = 1ms },
        { .name = "in range", .timeout = 1000, .expected = 1000ms },
        { .name = "the maximum", .timeout = 120'000, .expected = 120'000ms },
        { .name = "above", .timeout = 500'000, .expected = 120'000ms },
        { .name = "huge", .timeout = std::uint64_t { 18'000'000'000'000'000'000u }, .expected = 120'000ms },
        { .name = "negative", .timeout = -5, .expected = 30'000ms },
        { .name = "fractional", .timeout = 1.5, .expected = 30'000ms },
        { .name = "whole but written as a fraction", .timeout = 1000.0, .expected = 30'000ms },
        { .name = "a string", .timeout = "100", .expected = 30'000ms },
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_timeout(c.timeout), c.expected) << c.name;
}

TEST_F(BashFixture, RefusesBadInputBeforeStartingAnything)
{
    write_test_file(root / "file.txt", "x");
    // s.py is never written; every case must fail in validation, before any process starts.
    const Json script_args = Json::array({ (root / "s.py").string() });
    struct Case {
        const char* name;
        Json input;
        std::string error;
    };
    // Non-object input, a missing or non-string command, and a command of only white space
    // (non-ASCII spaces included) all give the same empty-command error. workdir is taken under
    // root, must stay inside an allowed root, may not use "..", and must exist as a directory. A
    // script's program must be an exact lower-case name, not a path; a null script counts as
    // present and bad even beside a valid command; args must be an array of strings.
    const Case cases[] = {
        { .name = "white space only",
            .input = { { "command", " \t\u3000 " } },
            .error = "invalid input: command must not be empty" },
        { .name = "no command", .input = Json::object(), .error = "invalid input: command must not be empty" },
        { .name = "not an object",
            .input = Json::array({ "ls" }),
            .error = "invalid input: command must not be empty" },
        { .name = "command not a string",
            .input = { { "command", 5 } },
            .error = "invalid input: command must not be empty" },
        { .name = "workdir is a file",
            .input = { { "command", "true" }, { "workdir", "file.txt" } },
            .error = "invalid input: workdir is not a directory: " + (root / "file.txt").string() },
        { .name = "workdir outside",
            .input = { { "command", "true" }, { "workdir", outside.string() } },
            .error = "access denied: path outside allowed roots: " + outside.string() },
        { .name = "workdir with ..",
            .input = { { "command", "true" }, { "workdir", "sub/../.." } },
            .error = "access denied: path traversal not allowed" },
        { .name = "missing workdir",
            .input = { { "command", "true" }, { "workdir", "nowhere" } },
            .error = "access denied: invalid path: No such file or directory" },
        { .name = "interpreter with a capital",
            .input = { { "script", { { "program", "Python" }, { "args", script_args } } } },
            .error = "invalid input: Unsupported script interpreter" },
        { .name = "interpreter by path",
            .input = { { "script", { { "program", "/usr/bin/python3" }, { "args", script_args } } } },
            .error = "invalid input: Unsupported script interpreter" },
        { .name = "script not an object",
            .input = { { "script", "python" } },
            .error = "invalid input: Unsupported script interpreter" },
        { .name = "script null",
            .input = { { "script", nullptr }, { "command", "true" } },
            .error = "invalid input: Unsupported script interpreter" },
        { .name = "no args",
            .input = { { "script", { { "program", "sh" } } } },
            .error = "invalid input: Script arguments are required" },
        { .name = "args not an array",
            .input = { { "script", { { "program", "sh" }, { "args", "x.sh" } } } },
            .error = "invalid input: Script arguments are required" },
        { .name = "an argument not a string",
            .input = { { "script", { { "program", "sh" }, { "args", { "x.sh", 1 } } } } },
            .error = "invalid input: Script arguments must be strings" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(c.input), c.error) << c.name;
    // An unknown tool name is refused by name.
    EXPECT_EQ(error({ { "command", "true" } }, "exec"), "unknown tool: exec");
}

TEST_F(BashFixture, RunsTheTrimmedCommandInTheWorkingDirectory)
{
    // Leading and trailing spaces are trimmed and the trimmed text is echoed back in "command";
    // with no workdir the first allowed root is used.
    auto result = ok({ { "command", "  echo hi; pwd; echo oops >&2  " } });
    EXPECT_EQ(result,
        (Json { { "command", "echo hi; pwd; echo oops >&2" }, { "exit_code", 0 }, { "stderr", "oops\n" },
            { "stderr_truncated", false }, { "stdout", "hi\n" + root.string() + "\n" }, { "stdout_truncated", false },
            { "timed_out", false }, { "workdir", root.string() } }));

    struct Case {
        const char* name;
        Json workdir;
        fs::path expected;
    };
    // A relative workdir is taken under root and an absolute one is used as is; an empty or
    // non-string workdir falls back to root instead of failing.
    const Case cases[] = {
        { .name = "relative", .workdir = "sub", .expected = root / "sub" },
        { .name = "absolute", .workdir = (root / "sub").string(), .expected = root / "sub" },
        { .name = "empty", .workdir = "", .expected = root },
        { .name = "not a string", .workdir = 3, .expected = root },
    };
    for (const auto& c : cases) {
        auto in = ok({ { "command", "pwd" }, { "workdir", c.workdir } });
        EXPECT_EQ(in["stdout"], c.expected.string() + "\n") << c.name;
        EXPECT_EQ(in["workdir"], c.expected.string()) << c.name;
    }
}

TEST_F(BashFixture, ReportsTheExitCodeAndDeathBySignal)
{
    struct Case {
        const char* command;
        int exit_code;
    };
    // Death by signal is reported the shell way, as 128 plus the signal number: TERM (15) gives
    // 143 and KILL (9) gives 137. An unknown command gives the shell's 127, and the call itself
    // still succeeds.
    const Case cases[] = {
        { .command = "exit 3", .exit_code = 3 },
        { .command = "false", .exit_code = 1 },
        { .command = "kill -TERM $$", .exit_code = 128 + 15 },
        { .command = "kill -KILL $$", .exit_code = 128 + 9 },
        { .command = "no-such-command-here", .exit_code = 127 },
    };
    for (const auto& c : cases) {
        auto result = ok({ { "command", c.command } });
        EXPECT_EQ(result["exit_code"], c.exit_code) << c.command;
        EXPECT_EQ(result["timed_out"], false) << c.command;
    }
}

TEST_F(BashFixture, CutsEachOutputAtTheCapOnACharacterBoundary)
{
    // 300000 bytes of 'a' on stdout, beyond the cap, and 1000 bytes of 'b' on stderr: each stream
    // is capped and flagged on its own.
    auto result
        = ok({ { "command", "head -c 300000 /dev/zero | tr '\\0' a; head -c 1000 /dev/zero | tr '\\0' b >&2" } });
    EXPECT_EQ(result["stdout"], std::string(kOutputCap, 'a'));
    EXPECT_EQ(result["stdout_truncated"], true);
    EXPECT_EQ(result["stderr"], std::string(1000, 'b'));
    EXPECT_EQ(result["stderr_truncated"], false);

    // A three-byte character across the cap is left out whole.
    result = ok({ { "command", "head -c 262143 /dev/zero | tr '\\0' a; printf '\\342\\234\\223 more'" } });
    EXPECT_EQ(result["stdout"], std::string(kOutputCap - 1, 'a'));
    EXPECT_EQ(result["stdout_truncated"], true);
}

// Only the start of a stream is kept; the capped text must still be what capping the whole stream gives.
TEST(BashOutput, CappedTextOfTheKeptStartIsThatOfTheWholeStream)
{
    // a ends three bytes before the cap, so each sequence appended to it straddles the cap at a
    // chosen offset.
    const std::string a(kOutputCap - 3, 'a');
    struct Case {
        const char* name;
        std::string stream;
    };
    // Cases cover bad bytes, characters cut at or across the cap, and runs of bare continuation
    // bytes near the margin between kOutputCap and kOutputKeep.
    const Case cases[] = {
        { .name = "short", .stream = "hello\xff" },
        { .name = "exactly the cap", .stream = std::string(kOutputCap, 'x') },
        { .name = "one byte over", .stream = std::string(kOutputCap + 1, 'x') },
        { .name = "a four-byte character across the cap", .stream = a + "\xf0\x9f\x98\x80" + std::string(100, 'z') },
        { .name = "a character cut short at the cap", .stream = a + "\xf0\x9f\x98" + std::string(100, 'z') },
        { .name = "a cut character in the kept margin", .stream = a + "bcd" + "\xf0\x9f\x98" + "\x80tail" },
        { .name = "bad bytes that grow into the cap",
            .stream = std::string(kOutputCap - 2, 'a') + "\xff\xfe\xfd" + "end" },
        { .name = "all bad bytes", .stream = std::string(kOutputCap + 50, '\xff') },
        { .name = "continuations at the margin", .stream = a + "ab" + std::string(8, '\x80') },
    };
    for (const auto& c : cases) {
        // The expectation comes from the whole stream: lossy-decode everything, then take the
        // longest character-aligned prefix of at most kOutputCap bytes. truncated compares the
        // decoded size, so replacements that make the text grow can set it.
        const std::string whole_text = core::utf8_lossy(c.stream);
        const CappedText expected {
            .text = whole_text.substr(0, core::utf8_prefix_length(whole_text, kOutputCap)),
            .truncated = whole_text.size() > kOutputCap,
        };
        // Only the first kOutputKeep bytes reach cap_output_text, with total holding the full
        // stream length.
        core::CapturedOutput kept {
            .bytes = c.stream.substr(0, kOutputKeep),
            .total = c.stream.size(),
        };
        EXPECT_EQ(cap_output_text(kept), expected) << c.name;
    }
}

TEST_F(BashFixture, TimeOutKillsTheWholeGroup)
{
    const fs::path pid_file = root / "pid";
    // $$ is the shell's pid, read back below as the group id; writing pid.tmp and then renaming it
    // makes the pid file appear whole. The two background sleeps would outlive the shell unless
    // the whole group is signalled.
    auto result = run(
        { { "command", "echo $$ > pid.tmp && mv pid.tmp pid; sleep 600 & sleep 600 & wait" }, { "timeout", 2000 } });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "execution failed: command timed out after 2000ms");
    const pid_t group = std::stoi(test::read_test_file(pid_file));
    // Neither the group nor the shell itself may remain once the call has returned.
    EXPECT_TRUE(test::group_ends(group));
    EXPECT_TRUE(test::process_reaped(group));
}

TEST_F(BashFixture, EndlessOutputUnderATimeOutKeepsMemoryBounded)
{
    // Peak resident size in KiB is taken first; each run below may raise it by less than 64 * 1024
    // KiB.
    const long before = test::peak_resident_kib();
    ASSERT_GT(before, 0);
    // `yes` writes gigabytes in these seconds; holding them would raise the peak by as much.
    auto result = run({ { "command", "yes" }, { "timeout", 3000 } });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "execution failed: command timed out after 3000ms");
    EXPECT_LT(test::peak_resident_kib() - before, 64 * 1024);

    // And a run that ends after a lot of output keeps only its start.
    auto ended = ok({ { "command", "yes | head -c 200000000" } });
    EXPECT_EQ(ended["stdout"].get_ref<const std::string&>().size(), kOutputCap);
    EXPECT_EQ(ended["stdout_truncated"], true);
    EXPECT_LT(test::peak_resident_kib() - before, 64 * 1024);
}

TEST_F(BashFixture, ADroppedCallKillsTheWholeGroup)
{
    using namespace boost::asio::experimental::awaitable_operators;
    const fs::path pid_file = root / "pid";
    // Polls every 10 ms until the pid file exists.
    auto appeared = [](fs::path file) -> core::Task<void> {
        while (!fs::exists(file))
            co_await core::sleep_for(10ms);
    };
    auto race = [&]() -> core::Task<Result<bool>> {
        auto call = connector->call_tool(
            "run", { { "command", "echo $$ > pid.tmp && mv pid.tmp pid; sleep 600 & sleep 600 & wait" } });
        // The || of awaitable_operators completes with whichever side finishes first and cancels
        // the other; index 1 means the poll won, so the call was dropped while its shell still
        // ran.
        auto first = co_await (std::move(call) || appeared(pid_file));
        co_return first.index() == 1;
    };
    auto dropped = core::block_on(race());
    // dropped holds an error only if the race itself failed.
    ASSERT_TRUE(dropped) << dropped.error().text();
    EXPECT_TRUE(*dropped) << "the call ended before its pid file appeared";
    const pid_t group = std::stoi(test::read_test_file(pid_file));
    // Dropping the call must still end every process of the child's group.
    EXPECT_TRUE(test::group_ends(group));
}

TEST_F(BashFixture, ScriptsRunTheirInterpreterFromTheSearchPathWithTheirArguments)
{
    write_test_file(root / "show.py", "import os, sys\nprint(os.getcwd())\nprint(sys.argv[1:])\n");
    // A planted "python" and "python3" in the working folder: the search never finds them through ".", an empty
    // entry or a relative one.
    for (const char* planted : { "python", "python3" }) {
        // Each planted script would create planted-ran if it were run, so that file's absence
        // proves none was.
        write_test_file(root / planted, "#!/bin/sh\ntouch planted-ran\n");
        ::chmod((root / planted).c_str(), 0755);
    }
    // The empty entries, "." and "relative/bin" all point into the working folder; only the
    // absolute folders may be searched.
    test::ScopedEnv path("PATH", std::string("::.:relative/bin:/usr/local/bin:/usr/bin:/bin").c_str());

    // "python" is not on a Debian system: it falls back to python3.
    auto result = ok({ { "command", "ignored" },
        { "script", { { "program", "python" }, { "args", { (root / "show.py").string(), "two words" } } } } });
    EXPECT_EQ(result["command"], "[bundled skill script]");
    EXPECT_EQ(result["exit_code"], 0) << result["stderr"];
    EXPECT_EQ(result["stdout"], root.string() + "\n['two words']\n");
    EXPECT_EQ(result["workdir"], root.string());
    EXPECT_FALSE(fs::exists(root / "planted-ran"));

    write_test_file(root / "sub" / "show.sh", "echo \"$0 $1\"; pwd\n");
    // The relative script path is found from the workdir root/sub, and $0 is the script name as
    // given.
    result = ok({ { "script", { { "program", "sh" }, { "args", { "show.sh", "x" } } } }, { "workdir", "sub" } });
    EXPECT_EQ(result["stdout"], "show.sh x\n" + (root / "sub").string() + "\n");
    EXPECT_FALSE(fs::exists(root / "planted-ran"));
}

TEST(BashInterpreter, IsFoundOnlyInAbsoluteSearchFolders)
{
    TempDir temp;
    const fs::path bin = fs::canonical(temp.path()) / "bin";
    for (const char* name : { "python3", "ruby" }) {
        write_test_file(bin / name, "#!/bin/sh\n");
        ::chmod((bin / name).c_str(), 0755);
    }
    // perl exists but lacks execute permission, so it must not count as found.
    write_test_file(bin / "perl", "not executable");

    // python resolves to python3 when only python3 is present in the search folders.
    EXPECT_EQ(resolve_script_interpreter("python", { bin }), bin / "python3");
    EXPECT_EQ(resolve_script_interpreter("ruby", { bin }), bin / "ruby");
    // A known interpreter with no executable gets the not-found text wrapped as an execution
    // failure.
    EXPECT_EQ(resolve_script_interpreter("perl", { bin }).error().message(),
        "execution failed: command `perl` not found on PATH; install it, then restart Zelvo so the app picks it up");
    // An unknown name such as python2 is refused as unsupported, not looked up at all.
    EXPECT_EQ(resolve_script_interpreter("python2", { bin }).error().message(),
        "invalid input: Unsupported script interpreter");
    // An empty search list finds nothing, not even a supported interpreter.
    EXPECT_EQ(resolve_script_interpreter("python", {}).error().message(),
        "execution failed: command `python` not found on PATH; install it, then restart Zelvo so the app picks it up");
}

} // namespace
} // namespace zelvo::tools::connectors::bash
