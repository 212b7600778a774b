#pragma once
// The GTK + WebKitGTK backend: the GTK main loop on the main thread, native windows holding WebKit web views,
// the embedded local pages under our own scheme, the page bridge through the web-process extension, and the
// desktop services (GTK dialogs, libnotify, keybinder hot keys, the default browser).
//
// The backend must be made on the thread that will call run(): that thread becomes the main thread.

#include "core/build_info.h"
#include "shell/backend.h"

#include <filesystem>
#include <memory>
#include <string>

namespace zelvo::shell::gtk {

struct GtkOptions {
    // The folder that holds the web-process extension (libzelvo_web_extension.so). Empty: the folder
    // "zelvo-web-extension" beside the running program (/proc/self/exe), else "../lib/zelvo-desktop/web-extension"
    // from the program's folder (an installed program).
    std::filesystem::path web_extension_dir;
    // Where web views keep cookies, local storage and caches: data_dir and cache_dir when given, else
    // "<local data dir>/webview" and its folder "cache" (paths::local_data_dir). An ephemeral session keeps
    // nothing on disk and ignores both.
    bool ephemeral { false };
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    // The web inspector in the web views' context menu.
    bool developer_tools { false };
    // Pages' console messages on standard output (for tests and development).
    bool console_to_stdout { false };
    // The application name that desktop notifications carry.
    std::string notification_app_name { "Zelvo" };
    // The application identifier of the "desktop-entry" hint and of the desktop's notification switch for us.
    std::string notification_desktop_entry { build::kAppIdentifier };
};

// Makes the backend; does no I/O (GTK connects to the display when run() or the first window needs it).
// Records the calling thread as the main thread.
std::unique_ptr<Backend> make_gtk_backend(GtkOptions options);

} // namespace zelvo::shell::gtk
