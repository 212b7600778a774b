/*
 * Assembles the fixed configuration the shell starts with, and the capability text for the hosted
 * web app. build_app_config fills one shell::AppConfig from several sources: build constants, the
 * embedded files and their script hashes, the plug-in settings tree and the permission catalog. It
 * then adds two capabilities: the bundled default, parsed from kDefaultCapabilityText, and the
 * settings overlay's own. web_app_capability_text parses the same bundled text again and copies
 * its permission list into a remote capability for one origin. Local pages and the web app
 * therefore get one list of grants, and neither function keeps state between calls.
 */
#include "app_config/app_config.h"

#include "app_config/window_icon.h"

#include "app_config/embedded.h"
#include "app_config/permissions_catalog.h"
#include "app_config/update_settings.h"
#include "core/build_info.h"
#include "core/json.h"
#include "core/url.h"
#include "shell/window_labels.h"

#include <utility>

namespace zelvo::app_config {

// Granted to every window ("*") as local pages. Of the 45 own permissions it lists 43;
// allow-always-allow-tool and allow-reset-local-configuration are left to
// settings_overlay_capability. Adding a permission here also grants it to the hosted web app,
// because web_app_capability_text copies this list.
constinit const std::string_view kDefaultCapabilityText = R"json({
  "$schema": "../gen/schemas/desktop-schema.json",
  "identifier": "default",
  "description": "Bundled pages in every Zelvo window. main_window::web_app_capability grants the same permissions to the hosted web app at ZELVO_URL's origin.",
  "windows": [
    "*"
  ],
  "permissions": [
    "core:default",
    "core:event:default",
    "global-shortcut:allow-is-registered",
    "global-shortcut:allow-register",
    "global-shortcut:allow-unregister",
    "autostart:allow-enable",
    "autostart:allow-disable",
    "allow-get-app-settings",
    "allow-save-app-settings",
    "allow-close-settings-window",
    "allow-open-settings-window",
    "allow-take-pending-settings-tab",
    "allow-report-web-theme",
    "allow-get-web-theme",
    "allow-start-browser-login",
    "allow-desktop-feature-flags",
    "allow-is-account-signed-in",
    "allow-set-active-account",
    "allow-clear-active-account",
    "allow-skill-sync-bundle",
    "allow-skill-cache-retain",
    "allow-skill-execute-script",
    "allow-desktop-notification-permission",
    "allow-desktop-notification-show",
    "allow-desktop-notification-open-settings",
    "allow-reveal-download",
    "allow-export-pdf",
    "allow-schedule-connect",
    "allow-schedule-replace",
    "allow-schedule-run-now",
    "allow-schedule-pending",
    "allow-schedule-unsettled",
    "allow-schedule-report-status",
    "allow-inject-search",
    "allow-take-quick-ask",
    "allow-hide-search",
    "allow-get-tool-registry",
    "allow-get-builtin-tools",
    "allow-is-secure-storage-available",
    "allow-set-connector-enabled",
    "allow-set-tool-policy",
    "allow-respond-tool-approval",
    "allow-invoke-tool",
    "allow-register-schedule-execution-context",
    "allow-connect-connector",
    "allow-disconnect-connector",
    "allow-save-mcp-server",
    "allow-list-mcp-servers",
    "allow-remove-mcp-server",
    "allow-pick-directory",
    "dialog:default",
    "log:default",
    "deep-link:default"
  ]
})json";

namespace {

// Confines the two own permissions missing from the default capability to the overlay web view,
// picked by label, and to local content only.
shell::Capability settings_overlay_capability()
{
    shell::Capability capability;
    capability.identifier = "settings-overlay";
    capability.description = "The settings page in the main window's overlay web view: the commands that only it "
                             "may call.";
    capability.local = true;
    capability.webviews = { std::string(shell::kSettingsOverlayLabel) };
    capability.permissions = { "allow-always-allow-tool", "allow-reset-local-configuration" };
    return capability;
}

// Yields {"deep-link": {"desktop": {"schemes": [...]}}, "updater": {"endpoints": [...], "pubkey":
// ...}}, which is stored unchanged as config.plugin_settings.
core::Json plugin_settings()
{
    auto schemes = core::Json::array();
    schemes.push_back("korvan-zelvo");
    auto desktop = core::Json::object();
    desktop["schemes"] = std::move(schemes);
    auto deep_link = core::Json::object();
    deep_link["desktop"] = std::move(desktop);

    auto endpoints = core::Json::array();
    // This is plain string concatenation, not a format call, so "{{target}}" reaches the updater
    // with both pairs of braces as written.
    endpoints.push_back("https://" + std::string(kUpdateHost) + "/desktop/{{target}}/latest.json");
    auto updater = core::Json::object();
    updater["endpoints"] = std::move(endpoints);
    updater["pubkey"] = std::string(kUpdaterPublicKey);

    auto settings = core::Json::object();
    settings["deep-link"] = std::move(deep_link);
    settings["updater"] = std::move(updater);
    return settings;
}

} // namespace

Result<shell::AppConfig> build_app_config()
{
    shell::AppConfig config;
    config.product_name = std::string(build::kProductName);
    config.identifier = std::string(build::kAppIdentifier);
    config.version = std::string(build::kVersion);
    // connect-src names the command bridge's transport because 'self' alone would not cover it;
    // scripts are limited to 'self' and the embedded script hashes collected below.
    config.csp = {
        { "base-uri", "'none'" },
        // The command bridge's own transport, under the shell's scheme and its http form.
        { "connect-src", "zelvo-ipc: http://zelvo-ipc.localhost" },
        { "default-src", "'self'" },
        { "form-action", "'none'" },
        { "frame-ancestors", "'none'" },
        { "img-src", "'self' data:" },
        { "object-src", "'none'" },
        { "script-src", "'self'" },
        { "style-src", "'self'" },
    };
    for (auto hash : embedded_script_hashes())
        config.script_hashes.emplace_back(hash);
    config.assets = shell::EmbeddedAssets(embedded_files());
    config.plugin_settings = plugin_settings();
    config.catalog = permission_catalog();

    // The text is parsed on every call; a failure can only come from the embedded text itself, and
    // it aborts building the whole record.
    auto bundled = shell::Capability::from_json_text(kDefaultCapabilityText);
    if (!bundled)
        return fail(bundled.error().with_context("bundled capability is invalid"));
    config.capabilities.push_back(std::move(*bundled));
    config.capabilities.push_back(settings_overlay_capability());
    config.default_window_icon = shell::PngImage { kWindowIconPng };
    return config;
}

// Only the URL's origin, not its path, becomes the single remote URL. A URL that does not parse,
// or that yields no origin, fails before the bundled text is read.
Result<std::string> web_app_capability_text(std::string_view zelvo_url)
{
    auto url = core::parse_absolute_url(zelvo_url);
    if (!url)
        return fail(url.error().with_context("ZELVO_URL is not a URL"));
    auto origin = core::origin_of(*url);
    if (!origin)
        return fail("ZELVO_URL has no origin: " + std::string(zelvo_url));

    auto bundled = shell::Capability::from_json_text(kDefaultCapabilityText);
    if (!bundled)
        return fail(bundled.error().with_context("bundled capability is invalid"));

    auto urls = core::Json::array();
    urls.push_back(origin->serialize());
    auto remote = core::Json::object();
    remote["urls"] = std::move(urls);
    auto windows = core::Json::array();
    windows.push_back(std::string(shell::kMainWindowLabel));
    auto permissions = core::Json::array();
    // Copied from the parsed capability rather than written out again, so both grants stay
    // identical.
    for (const auto& permission : bundled->permissions)
        permissions.push_back(permission);

    auto capability = core::Json::object();
    capability["identifier"] = "web-app";
    capability["description"] = "The hosted Zelvo web app in the main window.";
    capability["remote"] = std::move(remote);
    // Not local: unlike the default capability's every window, this grant covers only the remote
    // origin inside the main window.
    capability["local"] = false;
    capability["windows"] = std::move(windows);
    capability["permissions"] = std::move(permissions);
    return core::to_compact_json(capability);
}

} // namespace zelvo::app_config
