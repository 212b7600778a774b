/*
 * Loads libnotify, keybinder and the Ayatana app-indicator library only on demand and defines the
 * functions the backend calls from them. Each library sits behind an accessor holding a
 * function-local static LazyLibrary. The load functions hand back that object's load result, and
 * the forward macros bind each function to its library's accessor.
 */
#include "shell/gtk/desktop_libraries.h"

#include "core/lazy_library.h"

#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

namespace zelvo::shell::gtk {

namespace {

// A function-local static: C++ initialises it once, even when threads reach it together, and never
// if the accessor is never called.
const core::LazyLibrary& notification_library()
{
    static const core::LazyLibrary library("libnotify.so.4", "libnotify");
    return library;
}

const core::LazyLibrary& hot_key_library()
{
    static const core::LazyLibrary library("libkeybinder-3.0.so.0", "keybinder");
    return library;
}

const core::LazyLibrary& tray_library()
{
    static const core::LazyLibrary library("libayatana-appindicator3.so.1", "libayatana-appindicator3");
    return library;
}

} // namespace

// Every call reaches the same static object and returns its load result unchanged.
Result<void> load_notification_library()
{
    return notification_library().load();
}

Result<void> load_hot_key_library()
{
    return hot_key_library().load();
}

Result<void> load_tray_library()
{
    return tray_library().load();
}

} // namespace zelvo::shell::gtk

// The functions the backend calls, in the declarations of the libraries' headers.
#define ZV_NOTIFY_FORWARD(result, name, parameters, arguments)                                                         \
    ZV_LAZY_FORWARD(zelvo::shell::gtk::notification_library, result, name, parameters, arguments)
// The three macros differ only in the accessor they pass, which picks the library a forwarded
// function belongs to.
#define ZV_KEYBINDER_FORWARD(result, name, parameters, arguments)                                                      \
    ZV_LAZY_FORWARD(zelvo::shell::gtk::hot_key_library, result, name, parameters, arguments)
#define ZV_INDICATOR_FORWARD(result, name, parameters, arguments)                                                      \
    ZV_LAZY_FORWARD(zelvo::shell::gtk::tray_library, result, name, parameters, arguments)

// Each entry gives the return type, the name, the parameters as the library's header declares them
// and the argument list that passes those parameters on unchanged.
ZV_NOTIFY_FORWARD(gboolean, notify_init, (const char* app_name), (app_name))
ZV_NOTIFY_FORWARD(GList*, notify_get_server_caps, (void), ())
ZV_NOTIFY_FORWARD(gboolean, notify_get_server_info,
    (char** ret_name, char** ret_vendor, char** ret_version, char** ret_spec_version),
    (ret_name, ret_vendor, ret_version, ret_spec_version))
ZV_NOTIFY_FORWARD(NotifyNotification*, notify_notification_new,
    (const char* summary, const char* body, const char* icon), (summary, body, icon))
ZV_NOTIFY_FORWARD(void, notify_notification_set_hint,
    (NotifyNotification * notification, const char* key, GVariant* value), (notification, key, value))
ZV_NOTIFY_FORWARD(
    gboolean, notify_notification_show, (NotifyNotification * notification, GError** error), (notification, error))

ZV_KEYBINDER_FORWARD(void, keybinder_init, (void), ())
ZV_KEYBINDER_FORWARD(gboolean, keybinder_bind, (const char* keystring, KeybinderHandler handler, void* user_data),
    (keystring, handler, user_data))
ZV_KEYBINDER_FORWARD(void, keybinder_unbind, (const char* keystring, KeybinderHandler handler), (keystring, handler))

ZV_INDICATOR_FORWARD(AppIndicator*, app_indicator_new_with_path,
    (const gchar* id, const gchar* icon_name, AppIndicatorCategory category, const gchar* icon_theme_path),
    (id, icon_name, category, icon_theme_path))
ZV_INDICATOR_FORWARD(void, app_indicator_set_icon_full,
    (AppIndicator * self, const gchar* icon_name, const gchar* icon_desc), (self, icon_name, icon_desc))
ZV_INDICATOR_FORWARD(void, app_indicator_set_menu, (AppIndicator * self, GtkMenu* menu), (self, menu))
ZV_INDICATOR_FORWARD(void, app_indicator_set_status, (AppIndicator * self, AppIndicatorStatus status), (self, status))
