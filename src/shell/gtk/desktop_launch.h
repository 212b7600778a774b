#pragma once
// The user's default browser and the desktop's notification settings, started by argument list. Private to the
// GTK backend. Thread-safe.

#include "shell/services.h"

namespace zelvo::shell::gtk {

class XdgBrowserOpener final : public BrowserOpener {
public:
    // Runs "xdg-open <url>" for an http(s) URL; anything else is refused with "InvalidInput". The URL is never
    // logged.
    Result<void> open(const std::string& url) override;
};

class DesktopLauncher final : public SystemLauncher {
public:
    // The first notification settings panel found in PATH: GNOME's, KDE's, then Xfce's.
    Result<void> open_notification_settings() override;
    // org.freedesktop.FileManager1.ShowItems with the file's URI on the session bus; when no file manager answers,
    // the file's folder through GIO's default handler.
    Result<void> reveal_file(const std::filesystem::path& path) override;
};

} // namespace zelvo::shell::gtk
