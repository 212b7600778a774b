#pragma once
// The deep-link plug-in: turns a command line of the form "<program> <url>" whose URL has one of the
// configured schemes into the current link, announced to pages and native listeners with the event
// "deep-link://new-url" and the payload ["<url>"]. Any other command line is ignored without a record.
//
// Schemes: those given to the constructor plus the configuration's plugin_settings["deep-link"]["desktop"]
// ["schemes"], read at start; compared without regard to case. Registration of the schemes with the desktop
// is the installed .desktop file's work, not the plug-in's.
//
// Page commands: "deep-link.get_current" → the current link(s) as an array of strings, or null;
// "deep-link.register" / "unregister" / "is_registered" → an error saying that the .desktop file does it.
//
// Threads: start(), handle() and handle_cli_arguments() may run on any thread; the state is guarded.

#include "shell/app.h"
#include "shell/plugin.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::shell {

class DeepLinkPlugin final : public Plugin {
public:
    static constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

    explicit DeepLinkPlugin(std::vector<std::string> schemes = {});

    std::string_view name() const override { return "deep-link"; }
    // Reads the configured schemes (a malformed setting is an error) and applies the rule to the process's own
    // command line.
    Result<void> start(const App& app) override;
    bool handle(std::string_view command, InvokeRequest& request) override;

    // Applies the rule to a command line (program path first). Returns whether it became the current link.
    bool handle_cli_arguments(const App& app, const std::vector<std::string>& argv);

    // The current link(s), if any link arrived so far.
    std::optional<std::vector<std::string>> current() const;
    // The schemes in use (lower case).
    std::vector<std::string> schemes() const;

    // Whether `argument` is an absolute URL with one of `schemes` (lower case).
    static bool is_deep_link(std::string_view argument, const std::vector<std::string>& schemes);

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_schemes;
    std::optional<std::vector<std::string>> m_current;
};

} // namespace zelvo::shell
