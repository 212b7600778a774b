#include "shell/gtk/web_context.h"

#include "core/log.h"
#include "paths/paths.h"
#include "shell/app_inner.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/gtk/bridge_protocol.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/webview_state.h"
#include "shell/local_pages.h"
#include "shell/log_target.h"

#include <system_error>

namespace zelvo::shell::gtk {

namespace {

// The scheme handler's data: owned by the context's scheme registration.
struct SchemeSource {
    std::weak_ptr<AppInner> app;
    std::string content_security_policy;
};

void respond(WebKitURISchemeRequest* request, int status, std::string_view mime_type, std::string_view body,
    const std::string* content_security_policy)
{
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    std::string mime(mime_type);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Serves zelvo://localhost/<path> from the embedded files. Every HTML page carries the content security policy;
// anything that is not an embedded file is a 404. Nothing here reads the disk.
void serve_local_file(WebKitURISchemeRequest* request, gpointer data)
{
    auto* source = static_cast<SchemeSource*>(data);
    bool answered = false;
    guarded("local page request", [&] {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto app = source->app.lock();
        const EmbeddedFile* file = nullptr;
        if (app && uri && path && is_local_page_url(uri))
            file = app->config.assets.find(path);
        if (!file) {
            respond(request, 404, "text/plain; charset=utf-8", "Not Found", nullptr);
            answered = true;
            return;
        }
        auto content = EmbeddedAssets::content(*file);
        if (!content) {
            log::error(kLogTarget, "cannot serve {}: {}", file->path, content.error().text());
            respond(request, 500, "text/plain; charset=utf-8", "Internal Server Error", nullptr);
            answered = true;
            return;
        }
        auto mime = mime_type_for(file->path);
        bool html = mime.starts_with("text/html");
        respond(request, 200, mime, *content, html ? &source->content_security_policy : nullptr);
        answered = true;
    });
    if (!answered) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the local file could not be served");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

void on_initialize_notification_permissions(WebKitWebContext* context, gpointer)
{
    guarded("notification permissions", [&] {
        std::string local = std::string(kLocalOrigin) + "/";
        WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(local.c_str());
        GList* allowed = g_list_append(nullptr, origin);
        webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
        g_list_free(allowed);
        webkit_security_origin_unref(origin);
    });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer)
{
    guarded("download", [&] { handle_download(download); });
}

bool has_extension(const std::filesystem::path& dir)
{
    std::error_code ignored;
    return std::filesystem::is_regular_file(dir / bridge::kExtensionFileName, ignored);
}

} // namespace

Result<std::filesystem::path> WebContext::default_extension_dir()
{
    std::error_code error;
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return fail(Error::from_error_code(error).with_context("cannot find the running program"));
    auto beside = program.parent_path() / "zelvo-web-extension";
    if (has_extension(beside))
        return beside;
    auto installed = (program.parent_path() / ".." / "lib" / "zelvo-desktop" / "web-extension").lexically_normal();
    if (has_extension(installed))
        return installed;
    return fail(
        "the web-process extension was not found (looked in " + beside.string() + " and " + installed.string() + ")");
}

Result<std::unique_ptr<WebContext>> WebContext::create(const GtkOptions& options, const std::shared_ptr<AppInner>& app)
{
    std::filesystem::path extension_dir = options.web_extension_dir;
    if (extension_dir.empty())
        extension_dir = TRY(default_extension_dir());
    else if (!has_extension(extension_dir))
        return fail("the web-process extension was not found in " + extension_dir.string());

    std::unique_ptr<WebContext> context(new WebContext);
    WebKitWebsiteDataManager* manager = nullptr;
    if (options.ephemeral) {
        manager = webkit_website_data_manager_new_ephemeral();
    } else {
        auto data_dir = options.data_dir;
        auto cache_dir = options.cache_dir;
        if (data_dir.empty() || cache_dir.empty()) {
            auto base = TRY(paths::local_data_dir()) / "webview";
            if (data_dir.empty())
                data_dir = base;
            if (cache_dir.empty())
                cache_dir = base / "cache";
        }
        manager = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    }
    // A view keeps its web process as it navigates. With the engine's swap on cross-site navigations, a view made
    // in another view's process (WebviewSpec::share_web_process_with: quick ask's local page in the main view's,
    // which shows the web application) would leave it again at its first load, the two sites differing, and every
    // such pair would cost a whole web process (some 100 MB). What the swap guards, one site's page reading
    // another's memory, is not at stake here: the main window's views navigate only among the program's own sites
    // (the local pages, the web application and its service origins; the navigation policy sends every other page
    // to the browser), quick ask's stays on its local page, and the frames a page embeds share its process either
    // way.
    context->m_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, //
        "website-data-manager", manager, //
        "process-swap-on-cross-site-navigation-enabled", FALSE, //
        nullptr));
    g_object_unref(manager);
    WebKitWebContext* native = context->m_context;
    webkit_web_context_set_web_extensions_directory(native, extension_dir.c_str());

    std::string scheme(kLocalScheme);
    auto* source = new SchemeSource { app, content_security_policy(app->config) };
    webkit_web_context_register_uri_scheme(native, scheme.c_str(), serve_local_file, source,
        [](gpointer data) { delete static_cast<SchemeSource*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(native);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    g_signal_connect(
        native, "initialize-notification-permissions", G_CALLBACK(on_initialize_notification_permissions), nullptr);
    g_signal_connect(native, "download-started", G_CALLBACK(on_download_started), nullptr);

    // Pages never reach the user's files through the engine: file URLs get no access to anything.
    context->m_settings = webkit_settings_new_with_settings( //
        "enable-developer-extras", options.developer_tools ? TRUE : FALSE, //
        "enable-write-console-messages-to-stdout", options.console_to_stdout ? TRUE : FALSE, //
        "allow-file-access-from-file-urls", FALSE, //
        "allow-universal-access-from-file-urls", FALSE, //
        "allow-top-navigation-to-data-urls", FALSE, //
        // Every window.open reaches the owner's new-window hook; no native window is ever opened for it.
        "javascript-can-open-windows-automatically", TRUE, //
        nullptr);
    return context;
}

WebContext::~WebContext()
{
    if (m_settings)
        g_object_unref(m_settings);
    if (m_context)
        g_object_unref(m_context);
}

} // namespace zelvo::shell::gtk
