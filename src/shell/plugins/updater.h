#pragma once
// The updater plug-in: holds the update settings of the configuration, plugin_settings["updater"]:
//   "endpoints"  a non-empty list of http(s) URL templates of the update manifest; "{{target}}", "{{arch}}"
//                and "{{current_version}}" are placeholders filled in by the update check
//   "pubkey"     the minisign public-key file (its comment line and key line) in base64, 152 characters
// The plug-in refuses to start when either is missing or malformed, so a build without a usable key cannot run.
//
// The settings are all the plug-in owns. Its page commands ("updater.check", "updater.download_and_install") go to
// the handler it is given: the updater's own (updater/update_commands.h), which the composition root passes and which
// refuses both for every page (the check, the prompt and the installation are the program's own, in src/updater).
// Without a handler the plug-in knows no command.
//
// Threads: start() and handle() on the main thread; the getters may be called from any thread after start.

#include "shell/plugin.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::shell {

// The key of a minisign public-key file: the key id (as written in the file, little-endian) and the Ed25519
// public key.
struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};

    bool operator==(const MinisignPublicKey&) const = default;
    // The key id as minisign prints it: 16 upper-case hexadecimal digits.
    std::string key_id_hex() const;
};

// Reads the base64 form of a minisign public-key file: 152 characters that decode to an "untrusted comment:"
// line and a key line holding the algorithm "Ed", the key id and the 32-byte key. The error names the fault.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

class UpdaterPlugin final : public Plugin {
public:
    // Answers a command of the plug-in ("updater." stripped off) and returns true, or returns false for a name it
    // does not know. Called on the main thread after the permission check; replies exactly once.
    using CommandHandler = std::function<bool(std::string_view command, InvokeRequest& request)>;

    explicit UpdaterPlugin(CommandHandler commands = {});

    std::string_view name() const override { return "updater"; }
    Result<void> start(const App& app) override;
    bool handle(std::string_view command, InvokeRequest& request) override;

    const std::vector<std::string>& endpoints() const { return m_endpoints; }
    // The configured base64 text, as it was given.
    const std::string& pubkey() const { return m_pubkey; }
    const MinisignPublicKey& public_key() const { return m_public_key; }

private:
    CommandHandler m_commands;
    std::vector<std::string> m_endpoints;
    std::string m_pubkey;
    MinisignPublicKey m_public_key;
};

} // namespace zelvo::shell
