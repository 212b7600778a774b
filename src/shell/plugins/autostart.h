#pragma once
// The start-at-login plug-in, through the XDG autostart file
//   $XDG_CONFIG_HOME/autostart/zelvo-desktop.desktop   ($HOME/.config when XDG_CONFIG_HOME is unset, empty or
//   not absolute)
// enable() writes the file whole (temporary file, then rename) unless it already holds exactly that entry;
// disable() removes it; is_enabled() tells whether it exists. Errors carry the system's text and are never
// swallowed.
//
// Page commands "autostart.enable" → null, "autostart.disable" → null, "autostart.is_enabled" → bool.
//
// Threads: any; calls do not share state beyond the file itself.

#include "shell/plugin.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::shell {

class AutostartPlugin final : public Plugin {
public:
    // `launch_args` follow the program's path on the Exec line.
    explicit AutostartPlugin(std::vector<std::string> launch_args = {});

    std::string_view name() const override { return "autostart"; }
    Result<void> start(const App& app) override;
    bool handle(std::string_view command, InvokeRequest& request) override;

    Result<void> enable() const;
    // A missing file is success.
    Result<void> disable() const;
    Result<bool> is_enabled() const;

    // The autostart file's path in the XDG configuration folder (paths::xdg_config_home); its error names the
    // autostart folder.
    static Result<std::filesystem::path> autostart_file();
    // The file's whole text for this program path and these arguments.
    static std::string desktop_entry(const std::string& program, const std::vector<std::string>& launch_args);
    // One argument of an Exec line, quoted where the Desktop Entry rules require it and escaped as a value of
    // type string.
    static std::string exec_argument(std::string_view argument);

private:
    std::vector<std::string> m_launch_args;
};

} // namespace zelvo::shell
