#include "shell/gtk/desktop_launch.h"

#include "core/url.h"
#include "shell/gtk/spawn.h"

#include <glib.h>

namespace zelvo::shell::gtk {

Result<void> XdgBrowserOpener::open(const std::string& url)
{
    // Only a whole http(s) URL reaches the opener: it could not be taken for one of its options.
    auto parsed = core::parse_absolute_url(url);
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
    for (const auto& panel : panels) {
        char* found = g_find_program_in_path(panel.program);
        if (!found)
            continue;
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

} // namespace zelvo::shell::gtk
