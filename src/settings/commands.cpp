/*
 * Serves the two settings commands. Reading combines the device and account settings into one JSON
 * record. Saving holds a process-wide async mutex for its whole run and parses the wanted hot key,
 * then loads the stored device settings on the blocking pool. It switches the global shortcut on
 * the main thread and autostart on the blocking pool, each only when it changes. It then writes
 * the device file and the account file, and finally awaits the connector rebuild. The
 * anonymous-namespace helpers work out the current hot key and perform each switch.
 */
#include "settings/commands.h"

#include "core/async_mutex.h"
#include "core/log.h"
#include "settings/account_settings.h"
#include "settings/device_settings.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/global_shortcut.h"

#include <optional>
#include <string>

namespace zelvo::settings {

namespace {

constexpr std::string_view kLogTarget = "zelvo_lib::settings::commands";

// Held across one whole save.
core::AsyncMutex& save_mutex()
{
    // A function-local static, built on first use and shared by every save in the process.
    static core::AsyncMutex mutex;
    return mutex;
}

// The quick-ask hot key as the stored device settings describe it.
struct StoredHotkey {
    std::optional<shell::Shortcut> shortcut;
    // Switched on, but the text does not parse: what is registered is the set-up routine's fallback, if anything.
    bool unparsable { false };
};

StoredHotkey stored_hotkey(const DeviceSettings& stored)
{
    if (!stored.search_shortcut_enabled)
        return {};
    auto parsed = shell::parse_shortcut(stored.search_shortcut);
    if (!parsed)
        return { std::nullopt, true };
    return { std::move(*parsed), false };
}

// Step 4 on the main thread, where the plug-in lives.
Result<void> switch_quick_ask_hotkey(
    const shell::App& app, const std::optional<shell::Shortcut>& wanted, const StoredHotkey& stored)
{
    auto plugin = app.plugin<shell::GlobalShortcutPlugin>();
    std::optional<shell::Shortcut> current = stored.shortcut;
    // The fallback counts as current only if the plug-in really has it registered. For example,
    // unparsable stored text with no Ctrl+L registered leaves current as none.
    if (stored.unparsable) {
        auto fallback = fallback_quick_ask_shortcut();
        if (plugin && plugin->is_registered(fallback))
            current = std::move(fallback);
    }
    if (wanted == current)
        return {};
    if (!plugin) {
        if (wanted)
            return fail("Global shortcuts are not supported on this system");
        return {};
    }
    // The old hot key is unregistered before the new one is registered, and a failure here does
    // not stop the switch.
    if (current)
        (void)plugin->unregister_shortcut(*current);
    if (!wanted)
        return {};
    auto registered = plugin->register_shortcut(*wanted);
    if (!registered) {
        // When registration is refused, the previous hot key is registered again before the error
        // is returned.
        if (current)
            (void)plugin->register_shortcut(*current);
        return fail("Failed to register new shortcut: " + registered.error().text());
    }
    return {};
}

Result<void> switch_autostart(const std::shared_ptr<shell::AutostartPlugin>& autostart, bool enable)
{
    // The prefix names the direction. For example, enable false yields "Failed to disable
    // autostart: " followed by the plug-in's text.
    std::string prefix = enable ? "Failed to enable autostart: " : "Failed to disable autostart: ";
    if (!autostart)
        return fail(prefix + "the autostart plug-in is not running");
    auto switched = enable ? autostart->enable() : autostart->disable();
    if (!switched)
        return fail(prefix + switched.error().text());
    return {};
}

} // namespace

shell::Shortcut fallback_quick_ask_shortcut()
{
    return shell::Shortcut { shell::Shortcut::Control, "L" };
}

// When signed out, the account part stays at the AccountSettings defaults. A load error from
// either file is returned unchanged.
Result<core::Json> get_app_settings(const account::ActiveAccount& active)
{
    auto device = TRY(load_app_settings());
    AccountSettings account_settings;
    if (auto account = account::active_account_id(active))
        account_settings = TRY(load_account_settings(*account));
    AppSettings settings;
    settings.search_shortcut = std::move(device.search_shortcut);
    settings.search_shortcut_enabled = device.search_shortcut_enabled;
    settings.launch_at_startup = device.launch_at_startup;
    settings.settings_hotkey_enabled = device.settings_hotkey_enabled;
    set_account_part(settings, std::move(account_settings));
    return app_settings_to_json(settings);
}

core::Task<Result<core::Json>> save_app_settings(shell::App app, std::shared_ptr<account::ActiveAccount> active,
    AppSettings settings, LocalConnectorsRebuild rebuild_local_connectors)
{
    // The guard lives until the coroutine returns, so every co_return below releases the lock.
    auto serialised = co_await save_mutex().lock();

    // 1. The new hot key.
    auto parsed = shell::parse_shortcut(settings.search_shortcut);
    // The text is parsed even when the hot key is switched off, so a bad text never reaches the
    // device file.
    if (!parsed)
        co_return fail("Invalid shortcut: " + parsed.error().text());
    std::optional<shell::Shortcut> wanted;
    if (settings.search_shortcut_enabled)
        wanted = std::move(*parsed);

    // 2–3. What is stored, and so registered now.
    auto load = [] { return load_app_settings(); };
    auto loaded = co_await core::spawn_blocking(std::move(load));
    const DeviceSettings stored = CO_TRY(loaded);
    const StoredHotkey current = stored_hotkey(stored);

    // 4. The hot key. Only an unparsable stored text needs the plug-in to tell what is current.
    if (current.unparsable || wanted != current.shortcut) {
        // An unparsable stored text always reaches the main thread, because only the plug-in can
        // tell whether the fallback is registered.
        auto job = [app, wanted, current] { return switch_quick_ask_hotkey(app, wanted, current); };
        auto switched = co_await app.on_main(std::move(job));
        CO_TRY(switched);
    }

    // 5. Start at login.
    if (settings.launch_at_startup != stored.launch_at_startup) {
        // The plug-in is looked up before the job leaves this thread. A null pointer becomes the
        // "not running" error in switch_autostart.
        auto job = [autostart = app.plugin<shell::AutostartPlugin>(), enable = settings.launch_at_startup] {
            return switch_autostart(autostart, enable);
        };
        auto switched = co_await core::spawn_blocking(std::move(job));
        CO_TRY(switched);
    }

    // 6. The device file.
    DeviceSettings device;
    device.search_shortcut = settings.search_shortcut;
    device.search_shortcut_enabled = settings.search_shortcut_enabled;
    device.launch_at_startup = settings.launch_at_startup;
    device.settings_hotkey_enabled = settings.settings_hotkey_enabled;
    auto save_device = [device = std::move(device)] { return save_device_settings(device); };
    auto device_saved = co_await core::spawn_blocking(std::move(save_device));
    CO_TRY(device_saved);

    // 7. Signed out: the account part has no home.
    auto account = account::active_account_id(*active);
    // The account is read only after the device file is written, so an account signed out during
    // the earlier awaits gets device settings only.
    if (!account) {
        log::info(kLogTarget, "signed out; kept device settings only");
        co_return core::Json(nullptr);
    }

    // 8. The account file.
    AccountSettings account_settings = account_part(std::move(settings));
    // settings is moved from at this point. The account part is copied into the save job and later
    // moved into the rebuild.
    auto save_account = [id = *account, account_settings] { return save_account_settings(id, account_settings); };
    auto account_saved = co_await core::spawn_blocking(std::move(save_account));
    CO_TRY(account_saved);

    // 9. The connectors made from the account settings, from those just written.
    co_await rebuild_local_connectors(*account, std::move(account_settings));
    co_return core::Json(nullptr);
}

} // namespace zelvo::settings
