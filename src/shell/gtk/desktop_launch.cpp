/*
 * Starts desktop programs and file-manager requests for the GTK backend. The browser and the
 * settings panel go through spawn_detached with an argument list. reveal_file first asks a file
 * manager with a synchronous D-Bus call on the session bus and, when that fails, opens the
 * containing folder with GIO's default handler.
 */
#include "shell/gtk/desktop_launch.h"

#include "core/url.h"
#include "shell/gtk/spawn.h"

#include <gio/gio.h>
#include <glib.h>

namespace zelvo::shell::gtk {

Result<void> XdgBrowserOpener::open(const std::string& url)
{
    // Only a whole http(s) URL reaches the opener: it could not be taken for one of its options.
    auto parsed = core::parse_absolute_url(url);
    // A URL that does not parse, has another scheme such as "file" or "mailto", or has no
    // authority is refused before anything is spawned.
    if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http") || !parsed->has_authority())
        return fail("InvalidInput");
    return spawn_detached({ "xdg-open", url });
}

Result<void> DesktopLauncher::open_notification_settings()
{
    struct Panel {
        const char* program;
        const char* argument;
    };
    static constexpr Panel panels[] = {
        { "gnome-control-center", "notifications" },
        { "systemsettings", "kcm_notifications" },
        { "xfce4-notifyd-config", nullptr },
    };
    // Only the first panel found in PATH is tried: if it is found but fails to start, its error is
    // returned without trying the next one.
    for (const auto& panel : panels) {
        char* found = g_find_program_in_path(panel.program);
        if (!found)
            continue;
        // argv[0] is the full path from the search, copied into a std::string before g_free
        // releases it.
        std::vector<std::string> argv { found };
        g_free(found);
        if (panel.argument)
            argv.emplace_back(panel.argument);
        auto started = spawn_detached(argv);
        if (!started)
            return fail("the notification settings panel could not be started (" + started.error().text() + ")");
        return {};
    }
    return fail("no notification settings panel was found on this desktop");
}

namespace {

// The file manager's answer within this long; a desktop without one answers at once that the name has no owner.
constexpr int kShowItemsTimeoutMs = 5000;

Result<void> show_items(const char* file_uri)
{
    GError* error = nullptr;
    // The bus reference from g_bus_get_sync is dropped right after the call.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string cause = error && error->message ? error->message : "no session bus";
        g_clear_error(&error);
        return fail(cause);
    }
    const gchar* uris[] = { file_uri, nullptr };
    // Blocks the calling thread for up to kShowItemsTimeoutMs; "(^ass)" packs the URI list and an
    // empty second string.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kShowItemsTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::string cause = error && error->message ? error->message : "no answer";
        g_clear_error(&error);
        return fail(cause);
    }
    g_variant_unref(reply);
    return {};
}

} // namespace

Result<void> DesktopLauncher::reveal_file(const std::filesystem::path& path)
{
    // g_filename_to_uri accepts only absolute paths, so a relative path ends here with "the file
    // has no URI".
    char* file_uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!file_uri)
        return fail("the file has no URI");
    auto shown = show_items(file_uri);
    g_free(file_uri);
    // The D-Bus error is dropped: any ShowItems failure falls back to opening the parent folder.
    if (shown)
        return {};
    char* folder_uri = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
    if (!folder_uri)
        return fail("the folder has no URI");
    GError* error = nullptr;
    bool opened = g_app_info_launch_default_for_uri(folder_uri, nullptr, &error);
    g_free(folder_uri);
    if (!opened) {
        std::string cause = error && error->message ? error->message : "no handler";
        g_clear_error(&error);
        return fail("the folder could not be opened: " + cause);
    }
    return {};
}

} // namespace zelvo::shell::gtk
