/*
 * Offers one tool, kRunTool, that runs either a shell command through /bin/bash -c or a script
 * through an interpreter from a fixed list, with its working directory held under the allowed
 * roots. start_call hands a copy of the roots to run_call. run_call checks the tool name, reads
 * the timeout and runs prepare_run on the blocking pool, which parses the input, applies the path
 * guard and searches for the interpreter. It then awaits run_child and turns the captured output
 * into a JSON result with capped UTF-8 text. BashConnector's tool definitions are built once at
 * construction and shared.
 */
#include "tools/connectors/bash/bash_connector.h"

#include "core/text.h"
#include "tools/command_path/command_path.h"
#include "tools/icons/builtin_icons.h"
#include "tools/path_guard/path_guard.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>

namespace zelvo::tools::connectors::bash {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view kShellProgram = "/bin/bash";

// Interpreter names accepted in a script's "program", compared exactly and case-sensitively; each
// is then looked up on this process's PATH by resolve_script_interpreter.
constexpr std::array<std::string_view, 9> kInterpreters
    = { "python", "python3", "node", "sh", "bash", "zsh", "ruby", "perl", "pwsh" };

std::string roots_block(const std::vector<std::string>& roots)
{
    // With no roots, the description tells the user what to configure instead of listing folders;
    // otherwise each root becomes its own "- " line.
    if (roots.empty())
        return "Configure allowed folders under Filesystem before enabling shell commands.";
    std::string block = "Commands may only run with a working directory under:";
    for (const auto& root : roots)
        block += "\n- " + root;
    return block;
}

Json described(std::string_view type, std::string_view description)
{
    Json property = Json::object();
    property["description"] = description;
    property["type"] = type;
    return property;
}

// What a checked call runs, and where.
struct PreparedRun {
    core::ChildSpec spec;
    std::string command_text; // the result's "command"
    fs::path workdir;
};

// Steps that read the disk (the guard, the directory test, the interpreter search): run on the blocking pool.
ToolResult<PreparedRun> prepare_run(const std::vector<fs::path>& allowed_roots, const Json& input)
{
    const Json* script = nullptr;
    std::string command;
    if (input.is_object()) {
        // Only the presence of "script" is tested here. When it is there, whatever its type, the
        // call takes the script branch and "command" is ignored; a script that is not an object
        // fails below as an unsupported interpreter.
        if (auto found = input.find("script"); found != input.end())
            script = &*found;
        if (auto found = input.find("command"); found != input.end() && found->is_string())
            command = std::string(core::trim_unicode_white_space(found->get_ref<const std::string&>()));
    }
    // A command of only white space trims to empty and is refused the same way as a missing one.
    if (!script && command.empty())
        return tl::unexpected(ToolError::invalid_input("command must not be empty"));

    std::string workdir_text = ".";
    if (input.is_object()) {
        if (auto found = input.find("workdir"); found != input.end() && found->is_string())
            workdir_text = found->get<std::string>();
    }
    // The working directory must already exist (allow_missing is false), and the path guard
    // decides whether it lies under an allowed root; its error ends the call unchanged.
    auto workdir = TRY(resolve_tool_path(allowed_roots, {}, workdir_text, /*allow_missing=*/false));
    std::error_code ec;
    // Passing an error_code makes a failed test count as "not a directory" instead of throwing.
    if (!fs::is_directory(workdir, ec))
        return tl::unexpected(ToolError::invalid_input("workdir is not a directory: " + workdir.string()));

    PreparedRun run;
    run.workdir = std::move(workdir);
    run.spec.workdir = run.workdir;
    run.spec.environment = core::InheritEnvironment {};
    // With stdin set to null, a command that reads input sees end of file at once instead of
    // waiting until the timeout.
    run.spec.stdin_mode = core::ChildStdio::Null;
    if (!script) {
        run.spec.program = kShellProgram;
        run.spec.args = { "-c", command };
        run.command_text = std::move(command);
        return run;
    }

    const Json* program = nullptr;
    if (script->is_object()) {
        if (auto found = script->find("program"); found != script->end() && found->is_string())
            program = &*found;
    }
    if (!program)
        return tl::unexpected(ToolError::invalid_input("Unsupported script interpreter"));
    const auto& name = program->get_ref<const std::string&>();
    if (std::find(kInterpreters.begin(), kInterpreters.end(), name) == kInterpreters.end())
        return tl::unexpected(ToolError::invalid_input("Unsupported script interpreter"));
    auto args = script->find("args");
    // The arguments must be present as an array, even an empty one, and every element must be a
    // string; they become the interpreter's whole argument list.
    if (args == script->end() || !args->is_array())
        return tl::unexpected(ToolError::invalid_input("Script arguments are required"));
    std::vector<std::string> arguments;
    for (const auto& arg : *args) {
        if (!arg.is_string())
            return tl::unexpected(ToolError::invalid_input("Script arguments must be strings"));
        arguments.push_back(arg.get<std::string>());
    }
    // PATH is read anew on each call, through search_path_of_this_process.
    run.spec.program = TRY(resolve_script_interpreter(name, search_path_of_this_process()));
    run.spec.args = std::move(arguments);
    // For scripts, the result's command is the fixed kScriptCommandText, not the interpreter or
    // its arguments.
    run.command_text = std::string(kScriptCommandText);
    return run;
}

StartedCall run_call(std::vector<fs::path> allowed_roots, std::string tool_name, Json input)
{
    if (tool_name != kRunTool)
        co_return tl::unexpected(ToolError::unknown_tool(std::move(tool_name)));
    // The timeout must be read here, before input is moved into the job below. The object and
    // contains tests let a missing timeout, or an input that is not an object, fall to
    // run_timeout's default.
    const std::chrono::milliseconds timeout
        = run_timeout(input.is_object() && input.contains("timeout") ? input["timeout"] : Json());

    // The job is made in a local: g++ 12 copies a temporary made inside a co_await expression bytewise.
    auto job = [roots = std::move(allowed_roots), input = std::move(input)] { return prepare_run(roots, input); };
    auto prepared_job = co_await core::spawn_blocking(std::move(job));
    // A failure of the blocking task itself is reported as execution_failed; a ToolError from
    // prepare_run passes through CO_TRY unchanged.
    if (!prepared_job)
        co_return tl::unexpected(ToolError::execution_failed(prepared_job.error().text()));
    PreparedRun prepared = CO_TRY(*prepared_job);

    // Dropping this call drops run_child's frame, whose child kills its whole group.
    auto finished = co_await core::run_child(std::move(prepared.spec),
        core::ChildRunLimits { .timeout = timeout, .keep_stdout = kOutputKeep, .keep_stderr = kOutputKeep });
    if (!finished) {
        const Error& error = finished.error();
        // A timeout keeps its own text, prefixed with "command "; other failures pass their text
        // as is.
        if (error.kind() == ErrorKind::Timeout)
            co_return tl::unexpected(ToolError::execution_failed("command " + error.text()));
        co_return tl::unexpected(ToolError::execution_failed(error.text()));
    }

    CappedText out = cap_output_text(finished->stdout_output);
    CappedText err = cap_output_text(finished->stderr_output);
    // Members in ascending byte order of their keys, as every generic JSON value of the tool road.
    Json result = Json::object();
    result["command"] = std::move(prepared.command_text);
    result["exit_code"] = static_cast<std::int32_t>(finished->status.shell_code());
    result["stderr"] = std::move(err.text);
    result["stderr_truncated"] = err.truncated;
    result["stdout"] = std::move(out.text);
    result["stdout_truncated"] = out.truncated;
    // A timeout never reaches this point, since run_child reports it as an error handled above, so
    // a returned result always holds false here.
    result["timed_out"] = false;
    result["workdir"] = prepared.workdir.string();
    co_return result;
}

} // namespace

std::vector<ToolDefinition> bash_tool_definitions(const std::vector<fs::path>& allowed_roots)
{
    Json properties = Json::object();
    properties["command"] = described("string", "The shell command to execute");
    Json timeout = Json::object();
    timeout["description"] = "Optional timeout in milliseconds";
    timeout["maximum"] = kMaxTimeoutMs;
    timeout["minimum"] = 1;
    timeout["type"] = "integer";
    properties["timeout"] = std::move(timeout);
    properties["workdir"]
        = described("string", "Working directory under an allowed root. Defaults to the first allowed root.");
    Json schema = Json::object();
    schema["properties"] = std::move(properties);
    // Only "command" is required. The timeout bounds match what run_timeout clamps to at run time:
    // at least 1, at most kMaxTimeoutMs.
    schema["required"] = { "command" };
    schema["type"] = "object";

    std::vector<ToolDefinition> tools;
    tools.push_back(ToolDefinition {
        .name = std::string(kRunTool),
        .title = "Run Shell Command",
        .description = "Run a shell command on this device. " + roots_block(allowed_root_texts(allowed_roots))
            + "\nUse `workdir` to choose a starting directory under an allowed root; defaults to the first allowed "
              "root. Returns exit code, stdout, and stderr.",
        .input_schema = std::move(schema),
        .read_only = false,
        .open_world = std::nullopt,
        .policy = ToolPolicy::Ask,
    });
    return tools;
}

std::chrono::milliseconds run_timeout(const Json& timeout)
{
    std::int64_t ms = kDefaultTimeoutMs;
    // Unsigned values are tested first and clamped to kMaxTimeoutMs. A negative, fractional,
    // non-numeric or missing value keeps kDefaultTimeoutMs. Zero becomes 1 ms through the final
    // max, so the timeout is never zero.
    if (timeout.is_number_unsigned())
        ms = static_cast<std::int64_t>(std::min<std::uint64_t>(timeout.get<std::uint64_t>(), kMaxTimeoutMs));
    else if (timeout.is_number_integer() && timeout.get<std::int64_t>() >= 0)
        ms = std::min<std::int64_t>(timeout.get<std::int64_t>(), kMaxTimeoutMs);
    return std::chrono::milliseconds(std::max<std::int64_t>(ms, 1));
}

CappedText cap_output_text(const core::CapturedOutput& output)
{
    std::string text = core::utf8_lossy(output.bytes);
    // A stream longer than what was kept has at least as many bytes of text as it had bytes.
    const bool truncated = output.cut() || text.size() > kOutputCap;
    if (truncated)
        text.resize(core::utf8_prefix_length(text, kOutputCap));
    return CappedText { .text = std::move(text), .truncated = truncated };
}

ToolResult<fs::path> resolve_script_interpreter(std::string_view program, const std::vector<fs::path>& search_dirs)
{
    if (std::find(kInterpreters.begin(), kInterpreters.end(), program) == kInterpreters.end())
        return tl::unexpected(ToolError::invalid_input("Unsupported script interpreter"));
    // A name never holds a separator here, so only the absolute folders of the search path are looked in.
    auto found = resolve_command(program, search_dirs);
    // Only "python" gets a second try, as "python3". If both fail, the error comes from the first
    // search, e.g. "command `python` not found on PATH; install it, then restart Zelvo so the app
    // picks it up".
    if (!found && program == "python") {
        if (auto fallback = resolve_command("python3", search_dirs))
            return std::move(*fallback);
    }
    if (!found)
        return tl::unexpected(ToolError::execution_failed(format_command_resolution_error(found.error())));
    return std::move(*found);
}

BashConnector::BashConnector(std::vector<fs::path> allowed_roots, bool enabled)
    : m_allowed_roots(std::move(allowed_roots))
    , m_enabled(enabled)
    , m_tools(std::make_shared<const std::vector<ToolDefinition>>(bash_tool_definitions(m_allowed_roots)))
{
}

ConnectorDescriptor BashConnector::descriptor() const
{
    return ConnectorDescriptor {
        .id = std::string(kBashConnectorId),
        .display_name = "Shell",
        .description = std::nullopt,
        .version = "1.0.0",
        .icon = builtin_connector_icon(kBashConnectorId),
        .auth = AuthNone {},
    };
}

std::vector<ToolDefinition> BashConnector::tools() const
{
    return *m_tools;
}

std::shared_ptr<const std::vector<ToolDefinition>> BashConnector::shared_tools() const
{
    return m_tools;
}

std::optional<std::string> BashConnector::status() const
{
    // A disabled connector reports that first, even when it also has no roots; no text means
    // ready.
    if (!m_enabled)
        return std::string("Enable shell access");
    if (m_allowed_roots.empty())
        return std::string("Add folders first");
    return std::nullopt;
}

ToolExposure BashConnector::tool_exposure(std::string_view) const
{
    ToolExposure exposure;
    exposure.private_data = true;
    exposure.shell = true;
    exposure.sends_out = true;
    return exposure;
}

ToolHandling BashConnector::tool_handling(std::string_view tool_name, const Json&) const
{
    ToolHandling handling;
    // Only kRunTool gets the shell summary for result logging; any other name keeps the default
    // handling.
    if (tool_name == kRunTool)
        handling.result = ResultLogging::ShellSummary;
    return handling;
}

StartedCall BashConnector::start_call(std::string tool_name, Json input) const
{
    // run_call takes the roots by value, so the started call holds its own copy in its coroutine
    // frame and does not refer to this connector.
    return run_call(m_allowed_roots, std::move(tool_name), std::move(input));
}

} // namespace zelvo::tools::connectors::bash
