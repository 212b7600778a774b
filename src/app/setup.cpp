#include "app/setup.h"

#include "account/account_id.h"
#include "account/active_account.h"
#include "app/account_change.h"
#include "app/log_targets.h"
#include "app/theme.h"
#include "app_config/app_config.h"
#include "app_config/event_names.h"
#include "browser_login/browser_login.h"
#include "browser_login/pending_handoff.h"
#include "core/build_info.h"
#include "core/files.h"
#include "core/http.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/oneshot.h"
#include "core/runtime.h"
#include "core/test_mode.h"
#include "downloads/downloads.h"
#include "feature_flags/desktop_feature_flags.h"
#include "main_window/main_window.h"
#include "paths/paths.h"
#include "pdf_export/pdf_export.h"
#include "quick_ask/commands.h"
#include "quick_ask/pending.h"
#include "quick_ask/window.h"
#include "reset/reset.h"
#include "schedules/coordinator.h"
#include "schedules/schedule_store.h"
#include "settings/commands.h"
#include "settings/device_settings.h"
#include "settings/pending_tab.h"
#include "shell/local_pages.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/global_shortcut.h"
#include "shell/services.h"
#include "shell/window_labels.h"
#include "skills/skill_cache.h"
#include "tools/approvals/approval_gate.h"
#include "tools/assembly/connector_set.h"
#include "tools/auth/pending_deletes.h"
#include "tools/auth/secret_store.h"
#include "tools/auth/secure_storage.h"
#include "tools/registry/tool_registry.h"
#include "tray/tray.h"
#include "updater/signature.h"
#include "updater/update_check.h"
#include "updater/update_install.h"
#include "updater/update_state.h"
#include "webview/links.h"
#include "webview/navigation.h"

namespace zelvo::app {

namespace {

constexpr std::string_view kTestAccount = "e2e-test-account";

// The quick-ask hot key, when switched on. A stored text that does not parse registers the
// fallback Control+L, so that the hot key still works and the settings page can later replace it.
void register_quick_ask_hotkey(shell::GlobalShortcutPlugin& shortcuts, const settings::DeviceSettings& device)
{
    if (!device.search_shortcut_enabled)
        return;
    auto shortcut = shortcuts.parse(device.search_shortcut);
    if (!shortcut)
        shortcut = settings::fallback_quick_ask_shortcut();
    if (auto registered = shortcuts.register_shortcut(*shortcut); !registered)
        log::error(kLogTarget, "could not register the quick-ask shortcut {}: {}", shortcut->to_string(),
            registered.error().text());
}

// Hands the heap's free pages back on the blocking pool: trimming walks every arena (milliseconds), which on the
// main thread would hold up the page's first frames. libcurl goes first when start-up loaded it (a crash report of
// the previous run sent at start; the update check's request goes out from a child process and loads nothing
// here): at once, or when the transfer running then ends, and what unloading frees is trimmed too.
core::Task<void> release_start_up_memory()
{
    co_await core::spawn_blocking([] {
        core::release_http_library_when_idle();
        return core::release_free_heap_memory();
    });
}

// How long after the first page beyond the sign-in page has loaded the rest of start-up waits. The engine paints
// that page after its load has ended (on a software renderer, one to two hundred milliseconds in steps); the work
// below (a window, a web view and its page, then a walk over every heap arena) would take the processor
// from that painting, while nothing needs it sooner.
constexpr auto kSettleDelay = std::chrono::milliseconds(300);

// Prepares quick ask when `prepare_quick_ask` says so (on the main thread), and then hands the heap's free pages
// back to the system (what start-up allocated and freed again, quick ask's preparation included).
core::Task<void> settle_start_up(shell::App app, bool prepare_quick_ask)
{
    co_await core::sleep_for(kSettleDelay);
    app.post_to_main([app, prepare_quick_ask] {
        if (prepare_quick_ask)
            if (auto prepared = quick_ask::prepare_quick_ask_window(app); !prepared)
                log::warn(
                    quick_ask::kWindowLogTarget, "could not prepare the quick-ask window: {}", prepared.error().text());
        core::spawn(release_start_up_memory());
    });
}

// The main web view's page-loaded hook that ends start-up: at the end of the first load of a page beyond the local
// sign-in page (the web application, or the error page of a load that failed), the rest of start-up
// (settle_start_up) runs once the engine has had the time to paint that page. Main thread.
std::function<void(const std::string&)> settle_after_first_page(const shell::App& app, bool prepare_quick_ask)
{
    return [app, prepare_quick_ask, asked = std::make_shared<bool>(false)](const std::string& url) {
        if (*asked || shell::is_local_page_url(url))
            return;
        *asked = true;
        core::spawn(settle_start_up(app, prepare_quick_ask));
    };
}

// Navigates the main web view to `url` on the main thread; logs a failure in the words of the step that asked.
core::Task<void> navigate_main_view(shell::App app, std::string url, bool returning)
{
    // Built as a local: a non-trivial temporary inside a co_await expression is miscompiled by g++ 12.
    auto navigate = [app, url]() -> Result<void> {
        auto view = app.webview(shell::kMainWindowLabel);
        if (!view)
            return {};
        return view->navigate(url);
    };
    auto navigated = co_await app.on_main(std::move(navigate));
    if (navigated)
        co_return;
    if (returning)
        log::error(webview::kLogTarget, "could not return to sign-in: {}", navigated.error().text());
    else
        log::error(webview::kLogTarget, "could not load the web app, staying on sign-in: {}", navigated.error().text());
}

// Navigates the main web view from a task of its own, never inside the navigation handler that decided it.
void load_main_view(const shell::App& app, std::string url, bool returning)
{
    core::spawn(navigate_main_view(app, std::move(url), returning));
}

// The navigation policy of the main web view and the settings overlay, over this process's state.
std::shared_ptr<const webview::NavigationPolicy> navigation_policy(const shell::App& app, const SetupOptions& options,
    std::shared_ptr<updater::UpdateState> update, std::shared_ptr<main_window::LoginPage> login_page,
    std::shared_ptr<browser_login::PendingHandoff> handoff)
{
    auto policy = std::make_shared<webview::NavigationPolicy>();
    policy->zelvo_url = options.web_app_url;
    policy->test_mode = is_e2e_testing();
    policy->login_page = std::move(login_page);
    policy->update_required = [update] { return update->is_update_required(); };
    policy->effects.load_main_view
        = [app](std::string url, bool returning) { load_main_view(app, std::move(url), returning); };
    policy->effects.sign_out = [app] { spawn_clear_active_account(app); };
    policy->effects.begin_browser_login = [app, handoff] { browser_login::begin_browser_login(app, handoff); };
    policy->effects.open_in_browser = [app](std::string url) { (void)webview::open_in_system_browser(app, url); };
    policy->effects.prompt_for_link = [app](std::string url) { webview::show_link_prompt(app, std::move(url)); };
    return policy;
}

// Removes the temporary files that interrupted whole-file writes left in the program's own folders: the
// configuration folder (settings, account files, tool caches, schedules) and the secret store. Only files of the
// writers' own name forms are looked at, and one that a running write still holds (another process's) is kept.
// A folder that cannot be found is passed over here; the steps that use it report that.
void remove_abandoned_write_temporaries()
{
    const auto is_ours = [](std::string_view name) {
        return core::is_atomic_write_temporary(name) || schedules::is_schedule_store_temporary(name);
    };
    for (auto folder : { paths::config_dir(), tools::auth::secrets_root_dir() }) {
        if (!folder)
            continue;
        auto removed = core::remove_abandoned_temporaries(*folder, is_ours);
        if (!removed)
            log::warn(kLogTarget, "could not remove the temporary files of interrupted writes in {}: {}",
                folder->string(), removed.error().text());
        else if (*removed > 0)
            log::info(kLogTarget, "removed {} temporary files of interrupted writes in {}", *removed, folder->string());
    }
}

// What an update check's outcome means for the windows. Main thread.
void follow_update_check(const shell::App& app, updater::UpdateCheckOutcome outcome)
{
    if (outcome == updater::UpdateCheckOutcome::NoUpdateRequired) {
        // The main window is created hidden for the start-up check; it shows once no update is required.
        if (auto shown = main_window::show_main_window(app); !shown)
            log::warn(kUpdaterLogTarget, "Could not show main window after update check: {}", shown.error().text());
        return;
    }
    // A required update: no window may be used until the program is updated or ends. Each is disabled before it is
    // hidden, so that nothing reaches it in between; a failure of either leaves the other to do.
    for (auto label : { shell::kMainWindowLabel, shell::kSearchWindowLabel }) {
        if (auto window = app.window(label)) {
            (void)window->set_enabled(false);
            (void)window->hide();
        }
    }
}

// Removes what work of a killed run left: the temporary files of PDF exports beside their outputs (in the user's
// folders, which only the exports' records in the local data folder name) and the downloads, unpacked trees and
// switch links of interrupted update installations. Blocking file I/O.
void remove_leftovers_of_killed_runs()
{
    auto removed = shell::remove_abandoned_pdf_temporaries();
    if (!removed)
        log::warn(pdf_export::kLogTarget, "could not remove the temporary files of interrupted PDF exports: {}",
            removed.error().text());
    else if (*removed > 0)
        log::info(pdf_export::kLogTarget, "removed the temporary files of {} interrupted PDF exports", *removed);
    if (auto local_data = paths::local_data_dir())
        updater::remove_leftovers_at_start(*local_data);
}

// The start-up work of the run time's threads, in the one task set-up starts before the main window is made: the
// secure storage probe, awaited by the main thread once the window is made (the probe waits on the Secret Service
// over D-Bus, the window on GTK and WebKit on the main thread, and neither needs the other), then the removal of
// what a killed run left, on the blocking pool, which nothing waits for. A probe that ends without an answer drops
// the sender, which the waiting main thread reads as "not available".
core::Task<void> start_up_off_the_main_thread(core::OneshotSender<bool> secure_answer)
{
    secure_answer.send(co_await tools::auth::check_secure_storage());
    co_await core::spawn_blocking(remove_leftovers_of_killed_runs);
}

} // namespace

void handle_quick_ask_hotkey(const shell::App& app, const shell::Shortcut&, shell::ShortcutState state)
{
    if (state != shell::ShortcutState::Pressed)
        return;
    if (auto shown = quick_ask::show_quick_ask_window(app); !shown)
        log::error(kLogTarget, "could not show search window: {}", shown.error().text());
}

Result<void> setup_app(shell::App& app, const SetupOptions& options)
{
    // The two objects that exist even when the routine ends early, then the start line.
    auto update_state = std::make_shared<updater::UpdateState>();
    app.manage(update_state);
    app.manage(std::make_shared<downloads::Downloads>());
    if (options.pdf_render_deadline)
        app.manage(std::make_shared<pdf_export::PdfExportTiming>(
            pdf_export::PdfExportTiming { *options.pdf_render_deadline }));
    log::info(kLogTarget, "Zelvo {} starting on {} {} ({})", build::kVersion, build::kPlatform, build::kArch,
        build::kBuildProfile);

    // A pending reset of local configuration is completed before anything opens the account's files.
    if (auto reset = reset::complete_pending_reset(); !reset) {
        log::error(kLogTarget, "local configuration reset failed: {}", reset.error().text());
        reset::show_reset_failed_dialog(app, reset.error().text());
        return {};
    }

    // Temporary files of writes that a killed process never finished: removed once the reset has run (it may
    // remove whole account folders) and before the first writer starts (the coordinator, the connector build).
    remove_abandoned_write_temporaries();

    // The managed state of the pages' commands.
    auto handoff = std::make_shared<browser_login::PendingHandoff>();
    app.manage(handoff);
    auto login_page = std::make_shared<main_window::LoginPage>();
    app.manage(login_page);
    app.manage(std::make_shared<settings::PendingSettingsTab>());
    app.manage(std::make_shared<WebThemeState>());
    app.manage(std::make_shared<quick_ask::PendingQuickAsk>());
    if (!options.luminance_test_endpoint.empty())
        app.manage(
            std::make_shared<tools::connectors::luminance::LuminanceTestEndpoint>(options.luminance_test_endpoint));
    app.manage(std::make_shared<quick_ask::QuickAskWebApp>(quick_ask::QuickAskWebApp { options.web_app_url }));
    auto active = std::make_shared<account::ActiveAccount>();
    app.manage(active);
    app.manage(std::make_shared<feature_flags::DesktopFeatureFlags>());

    // Test mode acts as a fixed account from the start.
    if (is_e2e_testing()) {
        auto id = account::validate_account_id(kTestAccount);
        if (!id) {
            log::error(kAccountLogTarget, "e2e account is not usable: {}", id.error().text());
        } else {
            account::switch_active_account(*active, *id);
            log::info(kAccountLogTarget, "e2e testing: acting as {}", id->str());
        }
    }

    // The skill runtime cache starts empty, owned by the account active now.
    auto skill_runtime = TRY(paths::local_data_dir()) / "skill-runtime";
    auto owner = account::active_account_id(*active);
    bool cleaned = skills::remove_cached_skill(skill_runtime).has_value();
    app.manage(std::make_shared<skills::SkillCache>(skill_runtime, owner, cleaned));

    // The schedules coordinator runs on its own from here on.
    app.manage(schedules::spawn_schedule_coordinator(app, schedules::make_schedule_store_loader(app)));

    // Deep links: sign-in returns and OAuth redirects.
    app.listen_any(std::string(app_config::kDeepLinkNewUrlEvent),
        [app](const core::Json& payload) { browser_login::handle_deep_link_urls(app, payload); });

    // The tool registry, with its approval gate and host link installed before it is registered.
    auto registry = std::make_shared<tools::ToolRegistry>();
    registry->install_approval_gate(std::make_shared<tools::approvals::AppApprovalGate>(app));
    registry->install_host(std::make_shared<tools::AppRegistryHost>(app, registry, active));
    app.manage(registry);
    // The owner of the registry's connector set, whose one lock every change of the set takes.
    auto connector_set = std::make_shared<tools::assembly::ConnectorSet>(active, registry);
    app.manage(connector_set);

    // The queue of secret deletions that failed lives in the configuration folder.
    if (auto config = paths::config_dir())
        tools::auth::set_pending_deletes_dir(*config);
    else
        log::error(kLogTarget, "connector secrets will not load: {}", config.error().text());

    // Whether secrets can be stored at all: the probe starts here and the main thread reads the settings and makes
    // the window while it runs; its answer is taken, and the connectors built on it, right after the window is made.
    // The same task then removes what a killed run left.
    auto [secure_answer, secure_probe] = core::make_oneshot<bool>();
    core::spawn(start_up_off_the_main_thread(std::move(secure_answer)));

    // The device settings; an unreadable file falls back to the defaults.
    auto device = settings::load_app_settings();
    if (!device)
        log::warn(kLogTarget, "could not load settings, using defaults: {}", device.error().text());
    settings::DeviceSettings device_settings = device ? *device : settings::DeviceSettings {};

    // Start at login follows the setting at every start; the outcome is not looked at.
    auto autostart = std::make_shared<shell::AutostartPlugin>();
    TRY(app.register_plugin(autostart));
    if (device_settings.launch_at_startup)
        (void)autostart->enable();
    else
        (void)autostart->disable();

    // The hosted web application may call the same commands as the local pages, in the main window only.
    auto capability = TRY(app_config::web_app_capability_text(options.web_app_url));
    TRY(app.add_capability(capability));

    // The main window, its web view governed by the navigation policy (which the settings overlay shares).
    auto hooks = std::make_shared<main_window::ViewHooks>(
        webview::make_view_hooks(navigation_policy(app, options, update_state, login_page, handoff)));
    hooks->on_page_loaded
        = settle_after_first_page(app, options.prepare_quick_ask && device_settings.search_shortcut_enabled);
    TRY(main_window::create_main_window(app, *hooks));

    // The secure-storage probe's answer: the main thread waits for it (at most about 2 s). The status is registered
    // before the window's hooks although the window was made first: nothing reads either before the event loop runs.
    bool secure = secure_probe.blocking_recv().value_or(false);
    app.manage(std::make_shared<tools::auth::SecureStorageStatus>(tools::auth::SecureStorageStatus { secure }));

    // The connectors of the active account (none until the pages report one, except in test mode).
    core::block_on(connector_set->build_for_active(app));
    app.manage(hooks);

    // The global hot key of quick ask.
    auto shortcuts = std::make_shared<shell::GlobalShortcutPlugin>(
        [app](const shell::Shortcut& shortcut, shell::ShortcutState state) {
            handle_quick_ask_hotkey(app, shortcut, state);
        });
    if (auto registered = app.register_plugin(shortcuts); !registered)
        log::error(kLogTarget, "global shortcuts unavailable: {}", registered.error().text());
    else
        register_quick_ask_hotkey(*shortcuts, device_settings);

    // The tray (with the window's menu bar) and the background update check.
    auto update_settings = updater::update_settings_of(app);
    if (!options.updater_public_key.empty())
        update_settings.public_key = TRY(updater::parse_minisign_public_key(options.updater_public_key));
    if (options.update_package_max_bytes)
        update_settings.max_package_bytes = *options.update_package_max_bytes;
    auto updater = std::make_shared<updater::Updater>(updater::Updater { .app = app,
        .state = update_state,
        .settings = std::move(update_settings),
        .report = [app](updater::UpdateCheckOutcome outcome) {
            app.post_to_main([app, outcome] { follow_update_check(app, outcome); });
        } });
    TRY(tray::build_tray(app, main_window::main_window_is_dark(app),
        tray::TrayActions {
            .show_main_window = [app] { return main_window::show_main_window(app); },
            // The menus open the overlay whatever the settings hot key's switch says; no tab is chosen.
            .show_settings = [app, hooks] { return main_window::show_settings_overlay(app, *hooks); },
            // Started here, on the main thread: the flag is taken (or found taken) before the handler returns, so
            // of two quick clicks the first one runs the check. The task leaves this thread at its first wait.
            .check_for_updates = [updater] { core::spawn_here(updater::check_for_updates_from_tray(updater)); },
        }));
    updater::start_background_update_check(std::move(updater));
    return {};
}

} // namespace zelvo::app
