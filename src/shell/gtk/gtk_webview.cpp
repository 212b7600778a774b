#include "shell/gtk/gtk_webview.h"

#include "core/debug_quote.h"
#include "core/json.h"
#include "core/log.h"
#include "core/url.h"
#include "shell/app.h"
#include "shell/app_inner.h"
#include "shell/gtk/bridge_protocol.h"
#include "shell/gtk/gobject_ref.h"
#include "shell/gtk/gtk_window.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/page_interface_script.h"
#include "shell/gtk/print.h"
#include "shell/gtk/web_context.h"
#include "shell/gtk/webview_state.h"
#include "shell/local_pages.h"
#include "shell/log_target.h"
#include "shell/services.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace zelvo::shell::gtk {

namespace {

constexpr const char* kWebviewStateKey = "zelvo-webview-state";
constexpr const char* kDownloadKey = "zelvo-download";

// Text that GVariant and the page can carry: invalid UTF-8 is replaced, never passed on.
std::string valid_utf8(std::string text)
{
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text;
    char* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

// The URLs a web view may be pointed at by its owner.
Result<std::string> loadable_url(std::string_view url_or_path)
{
    std::string url = resolve_page_url(url_or_path);
    auto parsed = core::parse_absolute_url(url);
    if (!parsed)
        return fail(parsed.error().with_context("invalid URL"));
    auto scheme = parsed->scheme();
    if (scheme != kLocalScheme && scheme != "https" && scheme != "http" && url != "about:blank")
        return fail("a web view does not load " + std::string(scheme) + " URLs");
    return url;
}

// ---- the page bridge: a call from a frame, and its one reply ----

void unref_on_main(WebKitUserMessage* message)
{
    if (on_main_thread())
        g_object_unref(message);
    else
        g_idle_add(
            [](gpointer data) -> gboolean {
                g_object_unref(data);
                return G_SOURCE_REMOVE;
            },
            message);
}

// The responder's sink: the reply goes back as the reply to the extension's message, on the main thread, whatever
// thread the command answered on.
Responder::Sink reply_sink(WebKitUserMessage* message)
{
    std::shared_ptr<WebKitUserMessage> held(static_cast<WebKitUserMessage*>(g_object_ref(message)), unref_on_main);
    return [held](bool ok, std::string payload) {
        auto send = [held, ok, payload = valid_utf8(std::move(payload))] {
            webkit_user_message_send_reply(held.get(),
                webkit_user_message_new(
                    bridge::kReply, g_variant_new(bridge::kReplyType, ok ? TRUE : FALSE, payload.c_str())));
        };
        if (on_main_thread())
            send();
        else
            post_to_main(std::move(send));
    };
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data)
{
    if (g_strcmp0(webkit_user_message_get_name(message), bridge::kInvoke) != 0)
        return FALSE;
    auto* state = static_cast<WebviewState*>(data);
    guarded("page call", [&] {
        Responder responder(reply_sink(message));
        GVariant* params = webkit_user_message_get_parameters(message);
        if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kInvokeType))) {
            responder.reply_error("invalid command message");
            return;
        }
        const char* command = nullptr;
        const char* args_json = nullptr;
        const char* frame_uri = nullptr;
        gboolean main_frame = FALSE;
        g_variant_get(params, "(&s&s&sb)", &command, &args_json, &frame_uri, &main_frame);
        auto app = state->app.lock();
        if (!app) {
            responder.reply_error("the application is ending");
            return;
        }
        auto args = core::parse_strict_json(args_json);
        if (!args) {
            responder.reply_error("invalid command arguments: " + args.error().text());
            return;
        }
        // Who calls comes from the view the message arrived on and the frame the extension saw, never from
        // the page's own data.
        InvokeRequest request;
        request.command = command;
        request.args = std::move(*args);
        request.caller.webview_label = state->label;
        request.caller.window_label = state->window_label;
        request.caller.source.url = frame_uri;
        request.caller.source.main_frame = main_frame != FALSE;
        request.caller.source.local = is_local_caller(frame_uri, request.caller.source.main_frame);
        if (!request.caller.source.local)
            request.caller.source.origin = state->origins.origin_of(frame_uri);
        request.responder = std::move(responder);
        App(app).dispatch_invoke(std::move(request));
    });
    return TRUE;
}

// ---- the owner's hooks ----

// The answer to a response: the response of a frame's or the top frame's main resource (never a sub-resource,
// which WebKit does not ask about). A local page in a frame is refused in every view, whatever its owner's hook
// would say: the response is the first moment WebKit tells a frame's load from the top frame's, and our scheme's
// handler is never told which frame asks.
bool decide_response(WebviewState* state, WebKitResponsePolicyDecision* decision)
{
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
    NavigationRequest request;
    request.url = uri ? uri : "";
    request.main_frame = webkit_response_policy_decision_is_main_frame_main_resource(decision) != FALSE;
    if (is_local_page_in_frame(request.url, request.main_frame)) {
        log::warn(kLogTarget, "the web view {} refused a local page in a frame: {}", state->label,
            core::quote_text(request.url));
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        return true;
    }
    if (!state->options.on_response)
        return false;
    if (state->options.on_response(request) == NavigationDecision::Allow)
        return false; // WebKit's own handling: show it, or download what it cannot show
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return true;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* state = static_cast<WebviewState*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        bool handled = false;
        bool failed = true;
        guarded("response decision", [&] {
            handled = decide_response(state, WEBKIT_RESPONSE_POLICY_DECISION(decision));
            failed = false;
        });
        if (failed) {
            // The decision failed: refuse rather than show what was not decided.
            webkit_policy_decision_ignore(decision);
            handled = true;
        }
        return handled ? TRUE : FALSE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    bool handled = false;
    guarded("navigation decision", [&] {
        WebKitNavigationAction* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string url = uri ? uri : "";
        // Pages never reach the user's files, whatever the owner's policy says.
        if (url.size() >= 5 && g_ascii_strncasecmp(url.c_str(), "file:", 5) == 0) {
            webkit_policy_decision_ignore(decision);
            handled = true;
            return;
        }
        if (!state->options.on_navigation)
            return;
        NavigationRequest request;
        request.url = url;
        request.main_frame = true;
        request.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
        if (state->options.on_navigation(request) == NavigationDecision::Allow)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        handled = true;
    });
    if (!handled && state->options.on_navigation) {
        // The owner's policy failed: refuse rather than allow what it did not decide.
        webkit_policy_decision_ignore(decision);
        handled = true;
    }
    return handled ? TRUE : FALSE;
}

// window.open and links with a target: never a native window; the owner's hook gets the URL.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
{
    auto* state = static_cast<WebviewState*>(data);
    guarded("new window request", [&] {
        if (!state->options.on_new_window)
            return;
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        state->options.on_new_window(NewWindowRequest { uri ? uri : "" });
    });
    return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    auto* state = static_cast<WebviewState*>(data);
    guarded("page loaded", [&] {
        if (!state->options.on_page_loaded)
            return;
        const char* uri = webkit_web_view_get_uri(view);
        state->options.on_page_loaded(uri ? uri : "");
    });
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer)
{
    if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
        return FALSE; // WebKit's default: refused
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && is_local_page_url(uri))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data)
{
    auto* state = static_cast<WebviewState*>(data);
    guarded("page notification", [&] {
        const char* title = webkit_notification_get_title(notification);
        const char* body = webkit_notification_get_body(notification);
        auto shown
            = state->notifications->show(bounded_notification(Notification { title ? title : "", body ? body : "" }));
        if (!shown)
            log::warn(kLogTarget, "a page notification could not be shown: {}", shown.error().text());
    });
    return TRUE;
}

// How long after a reload that followed the end of its web process a view waits before it reloads again.
constexpr auto kReloadPause = std::chrono::seconds(10);

// The view reloads its page: the engine starts a new web process for it. The pause begins again.
void reload_after_process_end(WebKitWebView* view, WebviewState* state, std::string_view when)
{
    state->reloaded_after_process_end = std::chrono::steady_clock::now();
    log::info(kLogTarget, "the web view {} reloads its page{}", state->label, when);
    webkit_web_view_reload(view);
}

// The timer of a reload put off until the pause has passed. It holds the view weakly: a view gone before it fires
// (GTK clears weak references when it disposes of the view) reloads nothing.
gboolean on_reload_pause_over(gpointer data)
{
    auto view = strong_from<WebKitWebView>(*static_cast<GWeakRef*>(data));
    if (!view)
        return G_SOURCE_REMOVE;
    auto* state = webview_state(view.get());
    if (!state)
        return G_SOURCE_REMOVE;
    state->deferred_reload = 0;
    guarded("reload after the pause",
        [&] { reload_after_process_end(view.get(), state, " now that the pause has passed"); });
    return G_SOURCE_REMOVE;
}

// A view that waits for its reload and is shown (its window shown, or the view itself) reloads at once.
void on_view_mapped(GtkWidget* widget, gpointer data)
{
    auto* state = static_cast<WebviewState*>(data);
    if (!state->deferred_reload)
        return;
    g_source_remove(std::exchange(state->deferred_reload, 0));
    guarded("reload as shown", [&] { reload_after_process_end(WEBKIT_WEB_VIEW(widget), state, " as it is shown"); });
}

// WebKit leaves a view whose web process ended without a page, and tells each view the process served: each
// reloads its own page. A view whose process ends again within the pause after such a reload waits until the pause
// has passed, or until it is shown, whichever comes first, so that a page that ends its process at every load is
// reloaded once a pause and never in a loop, yet no view stays without a page for good.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* state = static_cast<WebviewState*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED   ? "crashed"
        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                             : "was ended";
    log::warn(kLogTarget, "the web process of the web view {} {}", state->label, why);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || state->deferred_reload)
        return; // the program ended it on purpose, or the view waits for its reload already
    guarded("web process end", [&] {
        auto now = std::chrono::steady_clock::now();
        if (!state->reloaded_after_process_end || now - *state->reloaded_after_process_end >= kReloadPause) {
            reload_after_process_end(view, state, "");
            return;
        }
        log::warn(kLogTarget,
            "the web view {} lost its web process again within {} s of reloading: it reloads once the pause has "
            "passed, or when it is shown",
            state->label, kReloadPause.count());
        auto left
            = std::chrono::ceil<std::chrono::milliseconds>(*state->reloaded_after_process_end + kReloadPause - now);
        auto* weak = new GWeakRef;
        g_weak_ref_init(weak, view);
        state->deferred_reload = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(left.count()), on_reload_pause_over, weak, [](gpointer data) {
                g_weak_ref_clear(static_cast<GWeakRef*>(data));
                delete static_cast<GWeakRef*>(data);
            });
    });
}

// ---- downloads ----

struct DownloadState {
    std::string id;
    std::string url;
    std::string path; // empty until the owner chose a destination
    bool failed { false };
    std::string error;
    std::function<DownloadDecision(const DownloadRequest&)> on_download;
    std::function<void(const DownloadFinished&)> on_finished;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_file_name, gpointer data)
{
    auto* state = static_cast<DownloadState*>(data);
    bool chosen = false;
    guarded("download destination", [&] {
        auto decision = state->on_download(
            DownloadRequest { state->id, state->url, suggested_file_name ? suggested_file_name : "" });
        if (!decision || decision->empty())
            return;
        char* uri = g_filename_to_uri(decision->c_str(), nullptr, nullptr);
        if (!uri)
            return;
        state->path = *decision;
        // The owner made the destination file for this download; WebKit would otherwise refuse to write over it.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, uri);
        g_free(uri);
        chosen = true;
    });
    if (!chosen)
        webkit_download_cancel(download);
    return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data)
{
    auto* state = static_cast<DownloadState*>(data);
    state->failed = true;
    state->error = error && error->message ? error->message : "the download failed";
}

void on_download_finished(WebKitDownload*, gpointer data)
{
    auto* state = static_cast<DownloadState*>(data);
    // A download the owner declined (or that never got a destination) is not the owner's to hear about.
    if (state->path.empty() || !state->on_finished)
        return;
    guarded("download finished", [&] {
        state->on_finished(
            DownloadFinished { state->id, state->url, state->path, !state->failed, state->failed ? state->error : "" });
    });
}

// ---- placement inside the window's overlay ----

void place(GtkWidget* view, const std::optional<Bounds>& bounds)
{
    if (bounds) {
        gtk_widget_set_halign(view, GTK_ALIGN_START);
        gtk_widget_set_valign(view, GTK_ALIGN_START);
        gtk_widget_set_margin_start(view, bounds->x);
        gtk_widget_set_margin_top(view, bounds->y);
        gtk_widget_set_size_request(view, bounds->width, bounds->height);
    } else {
        gtk_widget_set_halign(view, GTK_ALIGN_FILL);
        gtk_widget_set_valign(view, GTK_ALIGN_FILL);
        gtk_widget_set_margin_start(view, 0);
        gtk_widget_set_margin_top(view, 0);
        gtk_widget_set_size_request(view, -1, -1);
    }
}

} // namespace

WebviewState* webview_state(WebKitWebView* view)
{
    return static_cast<WebviewState*>(g_object_get_data(G_OBJECT(view), kWebviewStateKey));
}

void attach_webview_state(WebKitWebView* view, WebviewState* state)
{
    g_object_set_data_full(
        G_OBJECT(view), kWebviewStateKey, state, [](gpointer data) { delete static_cast<WebviewState*>(data); });
}

void handle_download(WebKitDownload* download)
{
    WebKitWebView* view = webkit_download_get_web_view(download);
    WebviewState* owner = view ? webview_state(view) : nullptr;
    if (!owner || !owner->options.on_download) {
        // Nobody decides where it goes: it goes nowhere.
        webkit_download_cancel(download);
        return;
    }
    static std::atomic<std::uint64_t> last_download_id { 0 };
    auto* state = new DownloadState;
    state->id = "download-" + std::to_string(++last_download_id);
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    state->url = uri ? uri : "";
    state->on_download = owner->options.on_download;
    state->on_finished = owner->options.on_download_finished;
    g_object_set_data_full(
        G_OBJECT(download), kDownloadKey, state, [](gpointer data) { delete static_cast<DownloadState*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

GtkShellWebview::GtkShellWebview(std::string label, std::string window_label)
    : m_label(std::move(label))
    , m_window_label(std::move(window_label))
{
    g_weak_ref_init(&m_view, nullptr);
}

GtkShellWebview::~GtkShellWebview()
{
    g_weak_ref_clear(&m_view);
}

Result<std::shared_ptr<GtkShellWebview>> GtkShellWebview::create(const std::shared_ptr<AppInner>& app,
    GtkShellWindow& window, const WebviewSpec& spec, WebContext& context, NotificationService& notifications,
    const GtkShellWebview* process_of)
{
    auto overlay = TRY(window.overlay());
    std::string url = TRY(loadable_url(spec.url));

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string interface_script(kPageInterfaceScript);
    WebKitUserScript* script = webkit_user_script_new(interface_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    for (const auto& source : spec.init_scripts) {
        WebKitUserScript* init = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, init);
        webkit_user_script_unref(init);
    }

    // A related view is made in the process of the view it names, and takes that view's context (ours too): WebKit
    // starts no process for it. Only its first process: one that replaces it later is its own.
    auto related = process_of ? strong_from<WebKitWebView>(process_of->m_view) : GObjectRef<WebKitWebView>();
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, //
        related ? "related-view" : "web-context", related ? G_OBJECT(related.get()) : G_OBJECT(context.native()), //
        "user-content-manager", content, //
        "settings", context.settings(), //
        nullptr));
    g_object_unref(content);
    WebKitWebView* web_view = WEBKIT_WEB_VIEW(view);
    if (spec.transparent) {
        GdkRGBA clear { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(web_view, &clear);
    }

    auto* state = new WebviewState { spec.label, window.label(), spec, app, &notifications };
    attach_webview_state(web_view, state);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), state);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
    g_signal_connect(view, "create", G_CALLBACK(on_create), state);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), state);
    g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), state);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state);
    g_signal_connect(view, "map", G_CALLBACK(on_view_mapped), state);

    GtkOverlay* container = overlay.get();
    if (!spec.bounds && !gtk_bin_get_child(GTK_BIN(container))) {
        gtk_container_add(GTK_CONTAINER(container), view);
    } else {
        gtk_overlay_add_overlay(container, view);
        place(view, spec.bounds);
    }
    if (spec.visible)
        gtk_widget_show(view);
    else
        gtk_widget_set_no_show_all(view, TRUE);

    std::shared_ptr<GtkShellWebview> handle(new GtkShellWebview(spec.label, window.label()));
    g_weak_ref_set(&handle->m_view, view);
    webkit_web_view_load_uri(web_view, url.c_str());
    return handle;
}

Result<std::string> GtkShellWebview::url() const
{
    auto view = strong_from<WebKitWebView>(m_view);
    if (!view)
        return fail("the web view " + m_label + " is closed");
    const char* uri = webkit_web_view_get_uri(view.get());
    return std::string(uri ? uri : "");
}

Result<void> GtkShellWebview::navigate(std::string_view url)
{
    auto view = strong_from<WebKitWebView>(m_view);
    if (!view)
        return fail("the web view " + m_label + " is closed");
    auto target = TRY(loadable_url(url));
    webkit_web_view_load_uri(view.get(), target.c_str());
    return {};
}

Result<void> GtkShellWebview::set_visible(bool visible)
{
    auto view = strong_from<GtkWidget>(m_view);
    if (!view)
        return fail("the web view " + m_label + " is closed");
    gtk_widget_set_no_show_all(view.get(), visible ? FALSE : TRUE);
    gtk_widget_set_visible(view.get(), visible ? TRUE : FALSE);
    return {};
}

Result<void> GtkShellWebview::set_focus()
{
    auto view = strong_from<GtkWidget>(m_view);
    if (!view)
        return fail("the web view " + m_label + " is closed");
    gtk_widget_grab_focus(view.get());
    return {};
}

Result<void> GtkShellWebview::set_bounds(const Bounds& bounds)
{
    auto view = strong_from<GtkWidget>(m_view);
    if (!view)
        return fail("the web view " + m_label + " is closed");
    GtkWidget* parent = gtk_widget_get_parent(view.get());
    if (GTK_IS_BIN(parent) && gtk_bin_get_child(GTK_BIN(parent)) == view.get())
        return fail("the web view " + m_label + " fills its window and has no bounds of its own");
    place(view.get(), bounds);
    return {};
}

Result<void> GtkShellWebview::evaluate_script(std::string_view script)
{
    auto view = strong_from<WebKitWebView>(m_view);
    if (!view)
        return fail("the web view " + m_label + " is closed");
    std::string text(script);
    webkit_web_view_evaluate_javascript(
        view.get(), text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
}

void GtkShellWebview::deliver_event(std::string_view event, const std::string& payload_json)
{
    auto view = strong_from<WebKitWebView>(m_view);
    if (!view)
        return;
    std::string name = valid_utf8(std::string(event));
    std::string payload = valid_utf8(payload_json);
    WebKitUserMessage* message
        = webkit_user_message_new(bridge::kEvent, g_variant_new(bridge::kEventType, name.c_str(), payload.c_str()));
    webkit_web_view_send_message_to_page(view.get(), message, nullptr, nullptr, nullptr);
}

void GtkShellWebview::print_to_pdf(const std::filesystem::path& path, std::function<void(Result<void>)> done)
{
    auto view = strong_from<WebKitWebView>(m_view);
    if (!view) {
        auto error = fail("the web view " + m_label + " is closed");
        post_to_main([done = std::move(done), error] { done(error); });
        return;
    }
    print_view_to_pdf(view.get(), path, std::nullopt, std::make_shared<PdfRenderGate>(),
        [path, done = std::move(done)](Result<void> printed) {
            if (!printed)
                printed = fail(printed.error().with_context("printing to PDF failed"));
            done(std::move(printed));
        });
}

} // namespace zelvo::shell::gtk
