#pragma once
// The one WebKit web context of the backend, shared by every web view: the web-process extension, the scheme
// that serves the embedded local pages, website data, notification permissions and downloads.
// Private to the GTK backend; main thread only.

#include "core/result.h"
#include "shell/gtk/gtk_backend.h"

#include <filesystem>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

namespace zelvo::shell {
struct AppInner;
}

namespace zelvo::shell::gtk {

class WebContext {
public:
    // Makes the context for the application's configuration. Fails when the web-process extension is not in
    // its folder: without it no page could call a command.
    static Result<std::unique_ptr<WebContext>> create(const GtkOptions& options, const std::shared_ptr<AppInner>& app);
    ~WebContext();
    WebContext(const WebContext&) = delete;
    WebContext& operator=(const WebContext&) = delete;

    WebKitWebContext* native() const { return m_context; }
    // The settings every web view starts with.
    WebKitSettings* settings() const { return m_settings; }

    // The folder the extension is loaded from when the options name none.
    static Result<std::filesystem::path> default_extension_dir();

private:
    WebContext() = default;

    WebKitWebContext* m_context { nullptr };
    WebKitSettings* m_settings { nullptr };
};

} // namespace zelvo::shell::gtk
