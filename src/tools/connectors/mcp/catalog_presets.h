#pragma once
// Which configured tool servers are known presets, from the connector catalogue's own source text (the page module
// webview/shared/connector-catalog.js, embedded at build time): an HTTP server whose URL is a catalogue endpoint is
// vetted; a local (stdio) server is vetted only when its command line is a catalogue entry's and it is the one
// local preset this program audited, whose read-only operations are then known per tool.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::tools::connectors::mcp {

struct CommandPreset {
    std::string command;
    std::vector<std::string> args;
    bool operator==(const CommandPreset&) const = default;
};

// The audited local preset.
struct NativePreset {
    std::string_view package;
    std::string_view version;
    std::string_view allowed_env; // the one environment variable it may be given; its value passes
                                  // is_valid_subdomain
    // Tool name → the values of the input's "operation" with which a call only reads.
    std::map<std::string_view, std::vector<std::string_view>> read_only_operations;
};
const NativePreset& zendesk_preset();

// The (command, args) pairs of the catalogue text, scanned line by line: a line starting "command: " (after trimming)
// gives the last single-quoted item of its rest; the next line, when it starts "args: [", gives the single-quoted
// items of its rest (else no args) and is consumed either way. A command line without a quoted item forms no pair.
std::vector<CommandPreset> scan_command_presets(std::string_view catalog_text);
// The endpoints of the catalogue text: each line starting "url: '" (after trimming) gives the text up to the next
// "'" (the rest of the line without one), trailing "/" removed and ASCII letters lower-cased.
std::vector<std::string> scan_preset_urls(std::string_view catalog_text);

// The two scans of the embedded catalogue, made once per process on first use (thread-safe).
const std::vector<CommandPreset>& catalog_command_presets();
const std::vector<std::string>& catalog_preset_urls();

// 1 to 63 characters of a-z, 0-9 and '-', neither first nor last '-'.
bool is_valid_subdomain(std::string_view value);

// A local tool server's command line and environment as configured.
struct StdioServer {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> secret_env;
};

// The audited preset when `server` is it: no secret variables, command "npx", args exactly "-y" and
// "<package>@<version>", and every variable the allowed one with a valid value (none at all passes).
const NativePreset* match_native_preset(const StdioServer& server);

struct Vetting {
    bool vetted { false };
    const NativePreset* preset { nullptr }; // the audited preset a vetted local server is
};

// A local server: vetted when a catalogue pair has its command and args byte for byte and it is the audited preset.
Vetting vet_stdio_server(
    const StdioServer& server, const std::vector<CommandPreset>& presets = catalog_command_presets());
// An HTTP server: vetted when its URL, trailing "/" removed and ASCII lower-cased, is a catalogue endpoint.
bool vet_http_server(std::string_view url, const std::vector<std::string>& urls = catalog_preset_urls());

// A call of a vetted local server only reads: the preset lists the input's string "operation" for `tool_name`.
bool is_read_only_preset_call(const NativePreset& preset, std::string_view tool_name, std::string_view operation);

} // namespace zelvo::tools::connectors::mcp
