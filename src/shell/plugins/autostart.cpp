#include "shell/plugins/autostart.h"

#include "core/build_info.h"
#include "core/files.h"
#include "paths/paths.h"
#include "shell/plugins/args.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::shell {

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// The program to start at login. In a per-user install (<app>/<version>/bin/<program>, with the launcher
// <app>/<program> and the link <app>/current) that is the launcher, which survives updates; otherwise the
// running executable.
Result<std::filesystem::path> program_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return fail(Error::from_error_code(error).with_context("could not find the program's path"));
    auto install = path.parent_path().parent_path().parent_path();
    auto launcher = install / path.filename();
    if (path.parent_path().filename() == "bin" && std::filesystem::is_regular_file(launcher, error)
        && std::filesystem::is_symlink(install / "current", error))
        return launcher;
    return path;
}

} // namespace

AutostartPlugin::AutostartPlugin(std::vector<std::string> launch_args)
    : m_launch_args(std::move(launch_args))
{
}

Result<void> AutostartPlugin::start(const App&)
{
    return {};
}

Result<std::filesystem::path> AutostartPlugin::autostart_file()
{
    auto config = paths::xdg_config_home();
    if (!config)
        return fail(std::move(config).error().with_context("could not find the autostart folder"));
    return *config / "autostart" / (std::string(build::kExecutableName) + ".desktop");
}

std::string AutostartPlugin::exec_argument(std::string_view argument)
{
    std::string quoted;
    bool needs_quotes = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    if (needs_quotes)
        quoted.push_back('"');
    for (char c : argument) {
        // Inside quotes, these four are escaped with a backslash.
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\'))
            quoted.push_back('\\');
        // A literal percent sign is doubled so that it is not read as a field code.
        if (c == '%')
            quoted.push_back('%');
        quoted.push_back(c);
    }
    if (needs_quotes)
        quoted.push_back('"');

    // Then the escapes of every value of type string; they are undone before the quoting rules apply.
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\':
            value.append("\\\\");
            break;
        case '\n':
            value.append("\\n");
            break;
        case '\t':
            value.append("\\t");
            break;
        case '\r':
            value.append("\\r");
            break;
        default:
            value.push_back(c);
        }
    }
    return value;
}

std::string AutostartPlugin::desktop_entry(const std::string& program, const std::vector<std::string>& launch_args)
{
    std::string exec = exec_argument(program);
    for (const auto& argument : launch_args)
        exec.append(" ").append(exec_argument(argument));
    std::string text;
    text.append("[Desktop Entry]\n");
    text.append("Type=Application\n");
    text.append("Name=").append(build::kProductName).append("\n");
    text.append("Exec=").append(exec).append("\n");
    text.append("X-GNOME-Autostart-enabled=true\n");
    text.append("NoDisplay=false\n");
    return text;
}

Result<void> AutostartPlugin::enable() const
{
    auto file = TRY(autostart_file());
    auto program = TRY(program_path());
    auto entry = desktop_entry(program.string(), m_launch_args);
    // Set-up enables the entry at every start, before the window exists: an entry that already says this is left
    // as it is rather than written again with its two disk syncs. One that cannot be read is written whole.
    if (auto current = core::read_file_if_exists(file); current && *current && **current == entry)
        return {};
    TRY(core::create_directories(file.parent_path()).map_error([&](Error e) {
        return e.with_context("could not create the autostart folder " + file.parent_path().string());
    }));
    TRY(core::write_file_atomically(file, entry).map_error([&](Error e) {
        return e.with_context("could not write the autostart file " + file.string());
    }));
    return {};
}

Result<void> AutostartPlugin::disable() const
{
    auto file = TRY(autostart_file());
    if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return fail(Error::from_errno(errno).with_context("could not remove the autostart file " + file.string()));
    return {};
}

Result<bool> AutostartPlugin::is_enabled() const
{
    auto file = TRY(autostart_file());
    struct stat info { };
    if (::stat(file.c_str(), &info) == 0)
        return S_ISREG(info.st_mode);
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    return fail(Error::from_errno(errno).with_context("could not check the autostart file " + file.string()));
}

bool AutostartPlugin::handle(std::string_view command, InvokeRequest& request)
{
    if (command == "enable") {
        plugin_args::reply(request.responder, enable());
        return true;
    }
    if (command == "disable") {
        plugin_args::reply(request.responder, disable());
        return true;
    }
    if (command == "is_enabled") {
        auto enabled = is_enabled();
        if (enabled)
            request.responder.reply_ok(*enabled);
        else
            request.responder.reply_error(enabled.error().text());
        return true;
    }
    return false;
}

} // namespace zelvo::shell
