#pragma once
// The set-up routine: run once by the shell on the main thread when its event loop is ready, before any window
// exists. The only place where the managed state is created.

#include "core/build_info.h"
#include "core/result.h"
#include "shell/app.h"
#include "shell/services.h"
#include "tools/connectors/luminance/api.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zelvo::app {

struct SetupOptions {
    // The hosted web application's origin: the page loaded after the sign-in page, the origin granted the page
    // commands and the one the navigation policy lets the main web view show. The product's is fixed at build time.
    std::string web_app_url { build::kZelvoUrl };
    // Test programs only: the base64 minisign public-key file that update packages must be signed with, in place
    // of the one built in. Empty: the built-in key.
    std::string updater_public_key {};
    // Test programs only: the largest update package a download accepts. Empty: the product's 512 MiB.
    std::optional<std::uint64_t> update_package_max_bytes {};
    // Where the Luminance connector reaches the service: empty in the product; a test stands in for an instance
    // under its real name with its own CA file and connect-to entries.
    tools::connectors::luminance::LuminanceTestEndpoint luminance_test_endpoint {};
    // Test programs only: how long a PDF export waits for the renderer. Empty: the product's two minutes.
    std::optional<std::chrono::milliseconds> pdf_render_deadline {};
    // Whether the quick-ask window is made hidden shortly after the main web view has loaded its first page beyond
    // the sign-in page (when the hot key is switched on), so that the hot key's first press only shows it. A backend
    // whose web views cost nothing (the headless one) leaves it off, and the window is made at the first press.
    bool prepare_quick_ask { true };
};

// Success, or an error whose text the shell treats as fatal. A failed reset of local configuration is no error:
// the routine shows the reset-failed dialog and returns at once with success.
Result<void> setup_app(shell::App& app, const SetupOptions& options = {});

// The global hot key handler: on a press, opens quick ask; a release does nothing.
void handle_quick_ask_hotkey(const shell::App& app, const shell::Shortcut& shortcut, shell::ShortcutState state);

} // namespace zelvo::app
