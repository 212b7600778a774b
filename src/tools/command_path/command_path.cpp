/*
 * Resolves the program of a local tool server from a configured command, and picks which of this
 * process's environment variables a child may inherit. PATH text goes through
 * search_path_for_command, which splits it at ':', trims each entry with the UTF-8 helpers below
 * and keeps only existing absolute folders. resolve_command then tries a bare name in each of
 * those folders through resolve_executable_path, and child_search_path joins the same list back
 * into the child's PATH. Environment filtering is separate: allowed_environment_of_this_process
 * walks environ and keeps what is_allowed_env_var accepts.
 */
#include "tools/command_path/command_path.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace zelvo::tools {

namespace fs = std::filesystem;

namespace {

// Every entry must be upper case, because is_allowed_env_var upper-cases the name before looking
// it up here; a lower-case entry would never match.
constexpr std::array<std::string_view, 64> kAllowedEnvVars = { "HOME", "USER", "LOGNAME", "SHELL", "TERM", "LANG",
    "LANGUAGE", "TZ", "TMPDIR", "__CF_USER_TEXT_ENCODING", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "DISPLAY",
    "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
    "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
    "XDG_STATE_HOME", "NVM_DIR", "VOLTA_HOME", "PYENV_ROOT", "ASDF_DIR", "ASDF_DATA_DIR", "SYSTEMROOT", "SYSTEMDRIVE",
    "WINDIR", "COMSPEC", "PATHEXT", "APPDATA", "LOCALAPPDATA", "USERPROFILE", "USERNAME", "USERDOMAIN", "HOMEDRIVE",
    "HOMEPATH", "TEMP", "TMP", "PROGRAMDATA", "ALLUSERSPROFILE", "PUBLIC", "PROGRAMFILES", "PROGRAMFILES(X86)",
    "PROGRAMW6432", "COMMONPROGRAMFILES", "COMMONPROGRAMFILES(X86)", "COMMONPROGRAMW6432", "COMPUTERNAME", "OS",
    "PROCESSOR_ARCHITECTURE", "NUMBER_OF_PROCESSORS" };

bool is_white_space(char32_t c)
{
    // Takes decoded code points, not bytes, so multi-byte spaces at the ends of a PATH entry are
    // caught as well as ASCII ones.
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point that starts at `text[at]` and its length in bytes; the text is valid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte alone gives the length: below 0x80 one byte, below 0xe0 two, below 0xf0 three,
    // else four. This holds only for valid UTF-8, which callers ensure. For "é" (0xc3 0xa9) the
    // length is 2, the lead gives 0x03, and (0x03 << 6) | 0x29 yields 0xe9.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
    return { c, length };
}

// The start of the code point that ends at `end` (exclusive).
std::size_t previous_start(std::string_view text, std::size_t end)
{
    std::size_t at = end - 1;
    // Steps back over continuation bytes (top bits 10) to the lead byte; `end` must be above 0,
    // which the non-empty test in trim_white_space guarantees.
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80)
        --at;
    return at;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text)
{
    while (!text.empty()) {
        auto [c, length] = decode_at(text, 0);
        if (!is_white_space(c))
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const std::size_t start = previous_start(text, text.size());
        if (!is_white_space(decode_at(text, start).first))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

bool is_existing_directory(const fs::path& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

std::string format_command_resolution_error(const CommandResolutionError& error)
{
    switch (error.kind) {
    case CommandResolutionError::Kind::RelativePath:
        return "`" + error.subject
            + "` is a relative path, which this app cannot resolve; use an absolute path or a bare command name like "
              "`npx`";
    case CommandResolutionError::Kind::NotExecutable:
        return "`" + error.subject + "` is not an executable file";
    case CommandResolutionError::Kind::NotFound:
        return "command `" + error.subject
            + "` not found on PATH; install it, then restart Zelvo so the app picks it up";
    }
    return {};
}

std::optional<fs::path> resolve_executable_path(const fs::path& path)
{
    struct stat info;
    // The regular-file test must come first, because access(X_OK) alone would also pass a
    // searchable folder.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    if (::access(path.c_str(), X_OK) != 0)
        return std::nullopt;
    return path;
}

std::vector<fs::path> search_path_for_command(std::string_view path_value)
{
    std::vector<fs::path> dirs;
    // trim_white_space assumes valid UTF-8, so text that is not UTF-8 gives no folders at all
    // rather than a partial list.
    if (!core::is_valid_utf8(path_value))
        return dirs;
    std::size_t start = 0;
    for (;;) {
        // When no ':' is left, find yields npos, which is clamped to the size so the last entry is
        // taken too. An empty PATH gives one empty entry and so an empty list.
        const std::size_t end = std::min(path_value.find(':', start), path_value.size());
        std::string_view entry = trim_white_space(path_value.substr(start, end - start));
        // Quotes are stripped after trimming, so white space inside them stays. " \"/usr/bin\" "
        // becomes /usr/bin, while "\" /usr/bin\"" keeps its leading space, is not absolute and is
        // dropped.
        while (!entry.empty() && entry.front() == '"')
            entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == '"')
            entry.remove_suffix(1);
        if (!entry.empty() && entry.front() == '/') {
            fs::path dir(entry);
            // The first occurrence keeps its place and later repeats are skipped, so the search
            // order is that of PATH.
            if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end() && is_existing_directory(dir))
                dirs.push_back(std::move(dir));
        }
        if (end == path_value.size())
            return dirs;
        start = end + 1;
    }
}

std::vector<fs::path> search_path_of_this_process()
{
    const char* value = std::getenv("PATH");
    return search_path_for_command(value ? std::string_view(value) : std::string_view());
}

tl::expected<fs::path, CommandResolutionError> resolve_command(
    std::string_view command, const std::vector<fs::path>& search_dirs)
{
    using Kind = CommandResolutionError::Kind;
    // Either slash makes the text a path and skips the search folders. "./x" or "C:\\x" is refused
    // as relative, and "/opt/x" is checked as a file. front() is safe here because a found
    // separator means the text is non-empty.
    if (command.find_first_of("/\\") != std::string_view::npos) {
        if (command.front() != '/')
            return tl::unexpected(CommandResolutionError { Kind::RelativePath, std::string(command) });
        if (auto found = resolve_executable_path(fs::path(command)))
            return *found;
        return tl::unexpected(CommandResolutionError { Kind::NotExecutable, std::string(command) });
    }
    // An empty command skips the search and is reported as NotFound with an empty subject. A match
    // that is not executable is passed over in favour of later folders.
    if (!command.empty()) {
        for (const auto& dir : search_dirs) {
            if (auto found = resolve_executable_path(dir / command))
                return *found;
        }
    }
    return tl::unexpected(CommandResolutionError { Kind::NotFound, std::string(command) });
}

std::string child_search_path(const std::vector<fs::path>& search_dirs)
{
    std::string joined;
    for (const auto& dir : search_dirs) {
        if (!joined.empty())
            joined += ':';
        joined += dir.native();
    }
    return joined;
}

bool is_allowed_env_var(std::string_view name)
{
    // Only ASCII letters are upper-cased, so "lc_all" matches like "LC_ALL", while other bytes
    // pass through unchanged.
    if (!core::is_valid_utf8(name))
        return false;
    std::string upper(name);
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (std::find(kAllowedEnvVars.begin(), kAllowedEnvVars.end(), upper) != kAllowedEnvVars.end())
        return true;
    return upper.size() > 2 && upper.starts_with("LC_");
}

std::vector<core::EnvVar> allowed_environment_of_this_process()
{
    std::vector<core::EnvVar> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto equals = text.find('=');
        // Entries without '=' or with an empty name are skipped. The value is everything after the
        // first '=', so a value may itself contain '='.
        if (equals == std::string_view::npos || equals == 0)
            continue;
        const auto name = text.substr(0, equals);
        if (is_allowed_env_var(name))
            variables.push_back({ std::string(name), std::string(text.substr(equals + 1)) });
    }
    return variables;
}

} // namespace zelvo::tools
