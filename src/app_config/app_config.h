#pragma once
// The application configuration: everything the shell is built with, fixed when the program is built. Nothing
// here reads the disk or the environment.

#include "core/result.h"
#include "shell/config.h"

#include <string>
#include <string_view>

namespace zelvo::app_config {

// The capability "default" as JSON (two-space indentation, one member or element a line): every window's local
// pages get its 53 permissions. The set-up routine also derives the hosted web app's grants from it
// (web_app_capability_text), so both always hold the same permissions.
extern const std::string_view kDefaultCapabilityText;

// Builds the record: identity, the local pages' content security policy and script hashes, the embedded files,
// the plug-in settings (deep-link scheme, updater endpoint and public key), the permission catalog and the
// capabilities "default" and "settings-overlay" (the two commands only the settings overlay web view may call).
// Fails only when the embedded capability text does not parse, a fault of the build itself. Any thread; call once
// and hand the record to the shell.
Result<shell::AppConfig> build_app_config();

// The capability "web-app": the permissions of kDefaultCapabilityText for the pages of `zelvo_url`'s origin in
// the window "zelvo-window" only, as compact JSON with the members "identifier", "description", "remote"
// {"urls": [origin]}, "local" (false), "windows", "permissions". Errors: "ZELVO_URL is not a URL: <cause>",
// "ZELVO_URL has no origin: <url>", "bundled capability is invalid: <cause>".
Result<std::string> web_app_capability_text(std::string_view zelvo_url);

} // namespace zelvo::app_config
