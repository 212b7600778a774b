#pragma once
// The permission catalog of the application: the program's own permissions (from kOwnCommands) and the
// permissions and default sets of the shell core and of the plug-ins.
//
// Shell and plug-in commands are keyed "<plugin>.<command>" ("dialog.open", "core.window.close"); their
// permissions are "<plugin>:allow-<command with '-' for '_'>" ("dialog:allow-open", "core:window:allow-close").
// Every group below has a default set "<group>:default" holding the permissions marked `in_default` (possibly
// none); "core:default" is the default sets of the "core:" groups, in the order of kPermissionGroups.

#include "shell/permissions.h"

#include <array>
#include <string_view>

namespace zelvo::app_config {

struct ShellCommandPermission {
    std::string_view permission; // "dialog:allow-open"
    std::string_view command; // "dialog.open"
    bool in_default; // member of the group's default set
};

inline constexpr std::array<std::string_view, 16> kPermissionGroups { {
    "core:path",
    "core:event",
    "core:window",
    "core:webview",
    "core:app",
    "core:image",
    "core:resources",
    "core:menu",
    "core:tray",
    "global-shortcut",
    "autostart",
    "dialog",
    "log",
    "deep-link",
    "notification",
    "updater",
} };

// One row per shell or plug-in command that a page could be granted.
inline constexpr std::array<ShellCommandPermission, 43> kShellCommandPermissions { {
    { "core:app:allow-name", "core.app.name", true },
    { "core:app:allow-version", "core.app.version", true },
    { "core:app:allow-identifier", "core.app.identifier", true },
    { "core:app:allow-exit", "core.app.exit", false },
    { "core:app:allow-restart", "core.app.restart", false },
    { "core:app:allow-show", "core.app.show", false },
    { "core:app:allow-hide", "core.app.hide", false },

    { "core:event:allow-listen", "core.event.listen", true },
    { "core:event:allow-unlisten", "core.event.unlisten", true },
    { "core:event:allow-emit", "core.event.emit", true },
    { "core:event:allow-emit-to", "core.event.emit_to", true },

    { "core:window:allow-is-visible", "core.window.is_visible", true },
    { "core:window:allow-is-minimized", "core.window.is_minimized", true },
    { "core:window:allow-is-focused", "core.window.is_focused", true },
    { "core:window:allow-close", "core.window.close", false },
    { "core:window:allow-hide", "core.window.hide", false },
    { "core:window:allow-show", "core.window.show", false },
    { "core:window:allow-set-focus", "core.window.set_focus", false },
    { "core:window:allow-set-size", "core.window.set_size", false },

    { "core:webview:allow-url", "core.webview.url", true },

    { "global-shortcut:allow-register", "global-shortcut.register", false },
    { "global-shortcut:allow-unregister", "global-shortcut.unregister", false },
    { "global-shortcut:allow-is-registered", "global-shortcut.is_registered", false },
    { "global-shortcut:allow-register-all", "global-shortcut.register_all", false },
    { "global-shortcut:allow-unregister-all", "global-shortcut.unregister_all", false },

    { "autostart:allow-enable", "autostart.enable", false },
    { "autostart:allow-disable", "autostart.disable", false },
    { "autostart:allow-is-enabled", "autostart.is_enabled", false },

    { "dialog:allow-message", "dialog.message", true },
    { "dialog:allow-ask", "dialog.ask", true },
    { "dialog:allow-confirm", "dialog.confirm", true },
    { "dialog:allow-open", "dialog.open", true },
    { "dialog:allow-save", "dialog.save", true },

    { "log:allow-write", "log.write", true },

    { "deep-link:allow-get-current", "deep-link.get_current", true },
    { "deep-link:allow-register", "deep-link.register", false },
    { "deep-link:allow-unregister", "deep-link.unregister", false },
    { "deep-link:allow-is-registered", "deep-link.is_registered", false },

    { "notification:allow-notify", "notification.notify", true },
    { "notification:allow-is-permission-granted", "notification.is_permission_granted", true },
    { "notification:allow-request-permission", "notification.request_permission", true },

    { "updater:allow-check", "updater.check", true },
    { "updater:allow-download-and-install", "updater.download_and_install", true },
} };

// The whole catalog: 45 own permissions, the shell and plug-in permissions above, their default sets and
// "core:default".
shell::PermissionCatalog permission_catalog();

} // namespace zelvo::app_config
