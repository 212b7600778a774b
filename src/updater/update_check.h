#pragma once
// The update check: which manifest is read, whether the update it offers is optional or required, and what the
// user sees during and after a check. Two modes of one check: the start-up check (silent, at most 3 s, ends by
// bringing up the main window unless an update is required) and the tray check (a loading dialog while it runs,
// every outcome reported). An offered update goes on to the update prompt (updater/update_install.h).
//
// The manifest (update_manifest.h), read from one address: ZELVO_UPDATE_MANIFEST_URL when set and not empty, else
// the updater plug-in's endpoint template with the target "linux". The request goes out from the child program
// zelvo-fetch (core/fetch_child.h), so that libcurl and its TLS libraries, some of which would stay resident once
// loaded, never come into this process for a request that every start makes.
// Manifest and package addresses must be https; plain http is accepted only towards a loopback host (tests).
//
// The updater knows no window: what follows from an outcome for the windows comes from the program's start-up as
// `Updater::report`.

#include "core/json.h"
#include "core/runtime.h"
#include "shell/app.h"
#include "updater/signature.h"
#include "updater/update_manifest.h"
#include "updater/update_state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::updater {

inline constexpr std::string_view kManifestUrlVariable = "ZELVO_UPDATE_MANIFEST_URL";
inline constexpr std::chrono::milliseconds kStartupDeadline = std::chrono::seconds(3);
// The most an update package may be: a real one is tens of MB. A download that announces or brings more is stopped
// before the disk fills, long before its signature could be checked.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t { 512 } << 20;

// What the window side does for an outcome.
enum class UpdateCheckOutcome {
    // The start-up check found nothing that blocks the program: the main window, created hidden, is shown.
    NoUpdateRequired,
    // A required update was found (the flag is set already): every window is hidden until the program restarts
    // or ends.
    UpdateRequired,
};

// Called on a run-time thread; must not block.
using UpdateCheckReport = std::function<void(UpdateCheckOutcome)>;

// Fixed for the life of the program.
struct UpdateSettings {
    // The manifest address used when ZELVO_UPDATE_MANIFEST_URL is unset or empty.
    std::string default_manifest_url {};
    // The running program's version.
    std::string running_version {};
    // The key every package must be signed with.
    MinisignPublicKey public_key {};
    // The largest package a download accepts (kMaxPackageBytes; test programs set less).
    std::uint64_t max_package_bytes { kMaxPackageBytes };
};

// What the check, the prompt and the installation share.
struct Updater {
    shell::App app;
    std::shared_ptr<UpdateState> state {};
    UpdateSettings settings {};
    UpdateCheckReport report {};
};

// The default address from the updater plug-in's first endpoint template ("{{target}}" → "linux", "{{arch}}" and
// "{{current_version}}" filled in), the program's version and the plug-in's public key.
UpdateSettings update_settings_of(const shell::App& app);

// Whether `address` may serve manifests or packages: https, or http towards 127.0.0.0/8, [::1] or "localhost".
// The error is the reason, for "Invalid update endpoint {}: {}".
Result<void> check_update_address(std::string_view address);

// Requests the manifest (15 s) from a child process (zelvo-fetch, core/fetch_child.h) and classifies what it
// offers. Never throws; cancellable (the child is killed).
core::Task<CheckOutcome> fetch_update(UpdateSettings settings);

// Once by the set-up routine: the silent check as a task, unless in test mode or while another check, prompt or
// installation holds `update_in_progress` (then nothing happens). Returns at once; any thread.
void start_background_update_check(std::shared_ptr<const Updater> updater);

// The tray's check: ends at once, showing nothing, while another check, prompt or installation is under way;
// otherwise the interactive check.
core::Task<void> check_for_updates_from_tray(std::shared_ptr<const Updater> updater);

// One check with its reporting. The caller holds `update_in_progress`; every path releases it or hands it on to
// the update prompt.
core::Task<void> check_for_updates(std::shared_ptr<const Updater> updater, bool silent);

} // namespace zelvo::updater
