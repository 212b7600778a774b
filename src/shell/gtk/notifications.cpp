/*
 * Shows desktop notifications through libnotify and reports whether they may appear. show and
 * read_permission both hold m_mutex and start the library on first use. show escapes the body only
 * when the server announces body markup, and it tags each notification with the desktop entry.
 * read_permission needs a server that answers, then checks the GNOME switches, global first and
 * then per application, each only when its schema is installed.
 */
#include "shell/gtk/notifications.h"

#include "shell/gtk/desktop_libraries.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <memory>

namespace zelvo::shell::gtk {

namespace {

constexpr const char* kGlobalSchema = "org.gnome.desktop.notifications";
constexpr const char* kApplicationSchema = "org.gnome.desktop.notifications.application";

// The body as text for a server that reads markup in it.
std::string escape_markup(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // Only &, < and > are replaced; for example "a<b" becomes "a&lt;b".
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

bool server_reads_body_markup()
{
    // The capability list is fetched again for every notification, and the list and its strings
    // are freed below.
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* item = caps; item; item = item->next)
        markup = markup || std::string_view(static_cast<const char*>(item->data)) == "body-markup";
    g_list_free_full(caps, g_free);
    return markup;
}

struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

// The installed schema `id`, or null when it is not installed.
SchemaPtr find_schema(const char* id)
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // TRUE searches parent sources too; a schema that is not installed gives null, and the caller
    // then skips that check.
    return SchemaPtr(source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr);
}

// The boolean `key` of `schema` at `path` (null: the schema's own path).
Result<bool> read_switch(const SchemaPtr& schema, const char* path, const char* key)
{
    // The key is checked first, so a missing key becomes a Result error rather than a read of an
    // unknown key.
    if (!g_settings_schema_has_key(schema.get(), key))
        return fail(
            std::string("the notification settings ") + g_settings_schema_get_id(schema.get()) + " have no key " + key);
    // The application schema is read at the path given; the global schema passes null and uses its
    // own path.
    GSettings* settings = g_settings_new_full(schema.get(), nullptr, path);
    bool on = g_settings_get_boolean(settings, key);
    g_object_unref(settings);
    return on;
}

} // namespace

// For example, "Org.Example_App" becomes
// "/org/gnome/desktop/notifications/application/org-example-app/".
std::string application_settings_path(std::string_view app_id)
{
    std::string path = "/org/gnome/desktop/notifications/application/";
    for (char c : app_id) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // Upper-case letters are lowered; any other character that is not a lower-case letter or
        // digit becomes '-'.
        if (c >= 'A' && c <= 'Z')
            path += char(c - 'A' + 'a');
        else
            path += kept ? c : '-';
    }
    return path + "/";
}

Result<void> LibnotifyNotifications::ensure_initialised()
{
    // A failed start leaves m_initialised false, so the next call tries again.
    if (m_initialised)
        return {};
    TRY(load_notification_library());
    if (!notify_init(m_app_name.c_str()))
        return fail("the notification library could not start");
    m_initialised = true;
    return {};
}

Result<void> LibnotifyNotifications::show(const Notification& notification)
{
    std::lock_guard lock(m_mutex);
    TRY(ensure_initialised());
    std::string body = server_reads_body_markup() ? escape_markup(notification.body) : notification.body;
    NotifyNotification* shown = notify_notification_new(notification.title.c_str(), body.c_str(), nullptr);
    // The desktop-entry hint names the entry whose per-application settings desktop_switches_allow
    // reads.
    notify_notification_set_hint(shown, "desktop-entry", g_variant_new_string(m_desktop_entry.c_str()));
    GError* error = nullptr;
    bool ok = notify_notification_show(shown, &error);
    g_object_unref(shown);
    if (!ok) {
        // Without a GError message, a generic cause is reported instead.
        std::string cause = error && error->message ? error->message : "no notification server answered";
        g_clear_error(&error);
        return fail("the notification could not be shown: " + cause);
    }
    return {};
}

Result<bool> LibnotifyNotifications::desktop_switches_allow() const
{
    if (auto global = find_schema(kGlobalSchema)) {
        // With show-banners off, nothing is allowed; a missing key fails the whole check through
        // TRY.
        if (!TRY(read_switch(global, nullptr, "show-banners")))
            return false;
    }
    if (auto application = find_schema(kApplicationSchema)) {
        std::string path = application_settings_path(m_desktop_entry);
        if (!TRY(read_switch(application, path.c_str(), "enable")))
            return false;
    }
    return true;
}

Result<bool> LibnotifyNotifications::read_permission()
{
    std::lock_guard lock(m_mutex);
    // A library that cannot start counts as no permission rather than as an error.
    if (!ensure_initialised())
        return false;
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* protocol_version = nullptr;
    // The server info only tests whether a server answers, so its strings are freed unused.
    bool answered = notify_get_server_info(&name, &vendor, &version, &protocol_version);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(protocol_version);
    if (!answered)
        return false;
    // This runs with m_mutex still held.
    return desktop_switches_allow();
}

} // namespace zelvo::shell::gtk
