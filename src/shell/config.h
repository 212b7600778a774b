#pragma once
// The application configuration the shell is built with: identity, the local pages' content security policy,
// the embedded files, the plug-in settings and the permission catalog and capabilities.

#include "core/json.h"
#include "shell/assets.h"
#include "shell/permissions.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::shell {

// An image the program carries as a PNG file, decoded where it is shown. The bytes are the program's own static
// data.
struct PngImage {
    std::span<const std::uint8_t> bytes;
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    std::string version;
    // Directive → sources, in order.
    std::vector<std::pair<std::string, std::string>> csp;
    // "'sha256-…'" for every embedded script; added to "script-src".
    std::vector<std::string> script_hashes;
    EmbeddedAssets assets;
    // Plug-in name → its settings ("deep-link", "updater").
    core::Json plugin_settings = core::Json::object();
    PermissionCatalog catalog;
    // Resolved in order when the shell is built.
    std::vector<Capability> capabilities;
    // The icon of every window that sets none of its own; none: the desktop's default.
    std::optional<PngImage> default_window_icon;
};

// The Content-Security-Policy header value for the local HTML pages: "directive sources; directive sources",
// with the script hashes appended to "script-src".
std::string content_security_policy(const AppConfig& config);

} // namespace zelvo::shell
