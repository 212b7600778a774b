#pragma once
// The updater plug-in: holds the update settings of the configuration, plugin_settings["updater"]:
//   "endpoints"  a non-empty list of http(s) URL templates of the update manifest; "{{target}}", "{{arch}}"
//                and "{{current_version}}" are placeholders filled in by the update check
//   "pubkey"     the minisign public-key file (its comment line and key line) in base64, 152 characters
// The plug-in refuses to start when either is missing or malformed, so a build without a usable key cannot run.
//
// Page commands "updater.check" and "updater.download_and_install" answer that they are not built yet: the
// update check that uses these settings is a later part of the program.
//
// Threads: start() on the main thread; the getters may be called from any thread after start.

#include "shell/plugin.h"

#include <array>
#include <cstdint>
#include <string>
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
    UpdaterPlugin() = default;

    std::string_view name() const override { return "updater"; }
    Result<void> start(const App& app) override;
    bool handle(std::string_view command, InvokeRequest& request) override;

    const std::vector<std::string>& endpoints() const { return m_endpoints; }
    // The configured base64 text, as it was given.
    const std::string& pubkey() const { return m_pubkey; }
    const MinisignPublicKey& public_key() const { return m_public_key; }

private:
    std::vector<std::string> m_endpoints;
    std::string m_pubkey;
    MinisignPublicKey m_public_key;
};

} // namespace zelvo::shell
