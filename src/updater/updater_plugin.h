#pragma once
// The updater plug-in: holds the update settings of the configuration, plugin_settings["updater"]:
//   "endpoints"  a non-empty list of http(s) URL templates of the update manifest; "{{target}}", "{{arch}}"
//                and "{{current_version}}" are placeholders filled in by the update check
//   "pubkey"     the minisign public-key file (its comment line and key line) in base64, 152 characters
// The plug-in refuses to start when either is missing or malformed, so a build without a usable key cannot run.
//
// The settings are all the plug-in owns. Its page commands ("updater.check", "updater.download_and_install") go to
// the updater's handler (update_commands.h), which refuses both for every page (the check, the prompt and the
// installation are the program's own); any other name is left to the shell.
//
// Threads: start() and handle() on the main thread; the getters may be called from any thread after start.

#include "shell/plugin.h"
#include "updater/signature.h"

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::updater {

class UpdaterPlugin final : public shell::Plugin {
public:
    UpdaterPlugin() = default;

    std::string_view name() const override { return "updater"; }
    Result<void> start(const shell::App& app) override;
    bool handle(std::string_view command, shell::InvokeRequest& request) override;

    const std::vector<std::string>& endpoints() const { return m_endpoints; }
    // The configured base64 text, as it was given.
    const std::string& pubkey() const { return m_pubkey; }
    const MinisignPublicKey& public_key() const { return m_public_key; }

private:
    std::vector<std::string> m_endpoints;
    std::string m_pubkey;
    MinisignPublicKey m_public_key;
};

} // namespace zelvo::updater
