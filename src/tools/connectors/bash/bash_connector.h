#pragma once
// The shell connector "bash": runs one command line (through /bin/bash -c) or one skill script (through its
// interpreter) with a working directory inside the folders the user allowed. Built once per account by the connector
// set build and again after every settings save; its roots and its switch are fixed for its life.
//
// The working directory is only where a command starts: the shell itself is not confined to the roots (a command
// may cd anywhere), which is why the connector is off until the user switches it on and every call asks.
//
// Every run is a child process leading its own process group, bounded by its time-out; when the time-out passes or
// the call is dropped, the whole group is killed. A process that leaves the group (setsid, setpgid) escapes it.

#include "core/child_process.h"
#include "core/json.h"
#include "tools/registry/connector.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::bash {

inline constexpr std::string_view kBashConnectorId = "bash";
inline constexpr std::string_view kRunTool = "run";

// Time-outs in milliseconds: the default, and the bounds any asked time-out is brought into.
inline constexpr std::int64_t kDefaultTimeoutMs = 30'000;
inline constexpr std::int64_t kMaxTimeoutMs = 120'000;
// What a result keeps of each output stream, in bytes of text.
inline constexpr std::size_t kOutputCap = 262'144;
// The "command" of a script run's result.
inline constexpr std::string_view kScriptCommandText = "[bundled skill script]";

// The tool "run", whose description names the roots' display texts.
std::vector<ToolDefinition> bash_tool_definitions(const std::vector<std::filesystem::path>& allowed_roots);

// The time-out of a call's "timeout" member: a non-negative whole number brought into 1..120,000; anything else
// (absent, negative, fractional, not a number) 30,000.
std::chrono::milliseconds run_timeout(const core::Json& timeout);

// An output stream as the result carries it: the text (each invalid UTF-8 part replaced by U+FFFD) cut to at most
// kOutputCap bytes on a character boundary, and whether it was cut.
struct CappedText {
    std::string text;
    bool truncated { false };
    bool operator==(const CappedText&) const = default;
};

// How many bytes of a stream cap_output_text needs: the text's first kOutputCap bytes come from at most that many
// input bytes, and each character is decided by at most 4 bytes from its start.
inline constexpr std::size_t kOutputKeep = kOutputCap + 4;

// The capped text of a stream of which `output` kept at least the first kOutputKeep bytes (all, when shorter):
// byte for byte what capping the text of the whole stream gives.
CappedText cap_output_text(const core::CapturedOutput& output);

// The interpreter program of a skill script, found by name in `search_dirs` (absolute folders only: a program in
// the working folder is never found through a relative or empty PATH entry); "python", when missing, falls back to
// "python3". The name must be one of python, python3, node, sh, bash, zsh, ruby, perl, pwsh, else invalid input
// "Unsupported script interpreter"; a name that is not found fails with execution failed and the resolution
// error's text.
ToolResult<std::filesystem::path> resolve_script_interpreter(
    std::string_view program, const std::vector<std::filesystem::path>& search_dirs);

// Thread-safe: its state is fixed.
class BashConnector final : public Connector {
public:
    // `allowed_roots`: already filtered by next_existing_roots.
    BashConnector(std::vector<std::filesystem::path> allowed_roots, bool enabled);

    std::string_view id() const override { return kBashConnectorId; }
    // Id "bash", display name "Shell", version "1.0.0", no description, authentication none.
    ConnectorDescriptor descriptor() const override;
    // "run", whatever the status; built fresh: shared_tools hands it out.
    std::vector<ToolDefinition> tools() const;
    std::shared_ptr<const std::vector<ToolDefinition>> shared_tools() const override;
    // Switched off: "Enable shell access"; else without roots: "Add folders first"; else none.
    std::optional<std::string> status() const override;
    // Every tool: private, shell and sends_out.
    ToolExposure tool_exposure(std::string_view tool_name) const override;
    // The input logged; the result of "run" summarised as a shell run (working folder, exit code, outputs), any
    // other logged; plain for the file transport.
    ToolHandling tool_handling(std::string_view tool_name, const core::Json& input) const override;

protected:
    // Checks the input, resolves the working directory and the interpreter on the blocking pool, then runs the
    // child on the run time, reading both outputs as they come and keeping what the result needs. Result:
    // {"command", "exit_code" (128 + n for a death by signal n), "stderr", "stderr_truncated", "stdout",
    // "stdout_truncated", "timed_out" (false), "workdir"}. Errors: unknown tool; invalid input "command must not
    // be empty", "workdir is not a directory: <path>", "Unsupported script interpreter", "Script arguments are
    // required", "Script arguments must be strings"; the guard's refusals; execution failed with the start
    // failure's text, "command timed out after <n>ms" (and "; failed to stop process tree: <reason>" when the
    // group could not be killed) or a read error's text. The connector's switch and roots are not checked here:
    // the dispatch refuses every call while status() answers a text.
    StartedCall start_call(std::string tool_name, core::Json input) const override;

private:
    std::vector<std::filesystem::path> m_allowed_roots;
    bool m_enabled;
    // The definitions name the roots, fixed for the connector's life: made once, shared by every reader.
    std::shared_ptr<const std::vector<ToolDefinition>> m_tools;
};

} // namespace zelvo::tools::connectors::bash
