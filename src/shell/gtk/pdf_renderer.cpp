/*
 * Renders a local document to PDF with WebKit, doing all WebKit work on the main thread. render()
 * builds a Render, posts it to the main thread into Shared::running, and with_filter first
 * compiles the blocking rules once into a temporary filter store, then start() builds a hidden
 * offscreen view that loads the document. The view's signal handlers move the render along: load
 * finish hands the view to print_view_to_pdf, while load failure, web-process termination,
 * abandonment or the print's end reach finish(), which reports at most once and removes the view.
 * Shared keeps the context, filter and compile queue across renders and lives on while callbacks
 * hold it.
 */
#include "shell/gtk/pdf_renderer.h"

#include "shell/gtk/main_thread.h"
#include "shell/gtk/print.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zelvo::shell::gtk {

namespace {

// Page margins in millimetres passed to print_view_to_pdf for every render; top and bottom share
// one value, left and right the other.
constexpr double kTopBottomMarginMm = 18;
constexpr double kLeftRightMarginMm = 16;
// Default size of the offscreen window that each render's view is placed in.
constexpr int kViewWidth = 1024;
constexpr int kViewHeight = 768;
// Identifier under which the compiled rules are saved in this renderer's filter store.
constexpr const char* kFilterId = "zelvo-pdf-export";
// Every network load, and every file: load that is not a top document (the document itself is the only one the
// navigation policy lets through). The rules' patterns know no disjunction: one rule per scheme.
constexpr const char* kFilterRules = R"([
  {"trigger": {"url-filter": "^https?:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^wss?:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^ftp:"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^file:",
               "resource-type": ["image", "style-sheet", "script", "font", "raw", "svg-document", "media", "popup"]},
   "action": {"type": "block"}}
])";

} // namespace

// State shared by the renders of one renderer, held through shared_ptr by pending callbacks so it
// can outlive the WebkitPdfRenderer; touched on the main thread only.
struct WebkitPdfRenderer::Shared {
    struct Render;

    // Ephemeral context made by the first start() and reused by every later view of this renderer.
    WebKitWebContext* context { nullptr };
    WebKitUserContentFilterStore* store { nullptr };
    // Set by on_filter_saved; once compiling ends, either filter or filter_error is set, and
    // with_filter relies on that to run later renders at once.
    WebKitUserContentFilter* filter { nullptr };
    // Temporary folder holding the store; removed with its contents when Shared is destroyed.
    std::filesystem::path filter_dir;
    std::optional<std::string> filter_error;
    // True while a save is in flight, so later renders only queue instead of starting a second
    // compilation.
    bool compiling { false };
    // Renders waiting for the filter to be compiled.
    std::vector<std::function<void()>> waiting;
    // Each render until it has finished; signal handlers reach it by its address.
    std::map<Render*, std::shared_ptr<Render>> running;

    // Releases the filter, store and context it holds, then deletes the temporary folder; a failed
    // removal is ignored.
    ~Shared()
    {
        if (filter)
            webkit_user_content_filter_unref(filter);
        if (store)
            g_object_unref(store);
        if (context)
            g_object_unref(context);
        if (!filter_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(filter_dir, ignored);
        }
    }
};

// One render's state, owned by shared->running until finish() extracts it and then by the posted
// destroy task; signal handlers hold it by raw pointer.
struct WebkitPdfRenderer::Shared::Render {
    std::shared_ptr<Shared> shared;
    PdfRenderJob job;
    std::shared_ptr<PdfRenderGate> gate;
    std::function<void(Result<void>)> done;
    GtkWidget* window { nullptr };
    WebKitWebView* view { nullptr };
    // Lets only the first navigation decision through; see on_render_decide_policy.
    bool first_navigation_seen { false };
    // Set once the load has finished or failed, so later load or process signals start no second
    // print or finish, and the abandon hook leaves a view that is printing alone.
    bool printing { false };
    // Guards finish() so the outcome is reported at most once.
    bool finished { false };
};

namespace {

using Shared = WebkitPdfRenderer::Shared;
using Render = Shared::Render;

// Ends a render once: its view goes (after the current signal emission), and the owner hears the outcome unless it
// gave up.
void finish(Render& render, Result<void> outcome)
{
    if (render.finished)
        return;
    render.finished = true;
    // Disconnecting by the Render's address stops every later signal of the view from reaching
    // this Render.
    if (render.view)
        g_signal_handlers_disconnect_by_data(render.view, &render);
    GtkWidget* window = render.window;
    render.window = nullptr;
    render.view = nullptr;
    std::shared_ptr<Render> self;
    // Moves the owning pointer out of running; when the render is not there, self stays empty.
    if (auto node = render.shared->running.extract(&render); !node.empty())
        self = std::move(node.mapped());
    auto done = std::move(render.done);
    // Read now: an owner that gave up is not called, but the view is still destroyed.
    bool abandoned = render.gate->abandoned();
    // The render itself lives until its view is gone, after the signal that finished it.
    post_to_main([window, self] {
        if (window)
            gtk_widget_destroy(window);
    });
    if (done && !abandoned)
        done(std::move(outcome));
}

// The callback reaches finish() by raw pointer; nothing else finishes a render once printing is
// set, so it is still in running when the print ends.
void print_loaded_document(Render& render)
{
    auto* raw = &render;
    print_view_to_pdf(render.view, render.job.output,
        PrintMargins { kTopBottomMarginMm, kTopBottomMarginMm, kLeftRightMarginMm, kLeftRightMarginMm }, render.gate,
        [raw](Result<void> printed) { finish(*raw, std::move(printed)); });
}

// Response decisions go to WebKit's default handling; of navigation decisions only the first is
// used and every other navigation or new-window decision is ignored. Returning TRUE tells WebKit
// the decision was made here.
gboolean on_render_decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* render = static_cast<Render*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    // The document's own load is the first navigation; frames, refreshes, links and new windows come later.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !render->first_navigation_seen) {
        render->first_navigation_seen = true;
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void on_render_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto* render = static_cast<Render*>(data);
    // Only WEBKIT_LOAD_FINISHED counts, and only once; printing stays set from here on.
    if (event != WEBKIT_LOAD_FINISHED || render->printing || render->finished)
        return;
    render->printing = true;
    guarded("PDF document loaded", [&] {
        // An owner that gave up during the load is finished without a print.
        if (render->gate->abandoned())
            finish(*render, fail("the PDF render was abandoned"));
        else
            print_loaded_document(*render);
    });
}

// Returns TRUE to mark the failure handled; once printing or finished it returns FALSE and leaves
// the failure to WebKit.
gboolean on_render_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data)
{
    auto* render = static_cast<Render*>(data);
    if (render->printing || render->finished)
        return FALSE;
    // Also stops the LOAD_FINISHED that follows a failed load from starting a print.
    render->printing = true;
    guarded("PDF document failed", [&] { finish(*render, fail("The document could not be loaded")); });
    return TRUE;
}

void on_render_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data)
{
    auto* render = static_cast<Render*>(data);
    // While printing, the print operation reports the failure itself.
    if (!render->printing)
        guarded("PDF renderer ended", [&] { finish(*render, fail("PDF renderer stopped without a result")); });
}

// Runs once the filter question is settled: a filter error or a closed gate ends the render at
// once, otherwise the view is built and loads the document.
void start(Render& render)
{
    Shared& shared = *render.shared;
    if (shared.filter_error)
        return finish(render, fail(*shared.filter_error));
    if (render.gate->abandoned())
        return finish(render, fail("the PDF render was abandoned"));
    // g_filename_to_uri returns null for a relative path, so job.document must be absolute.
    char* document_uri = g_filename_to_uri(render.job.document.c_str(), nullptr, nullptr);
    if (!document_uri)
        return finish(render, fail("Could not prepare the PDF renderer"));
    std::string document(document_uri);
    g_free(document_uri);
    // Kept in Shared, so every view of this renderer shares one ephemeral context.
    if (!shared.context)
        shared.context = webkit_web_context_new_ephemeral();
    // These settings belong to this view alone; scripts, page cache, local storage and file-URL
    // cross access are off.
    WebKitSettings* settings = webkit_settings_new_with_settings("enable-javascript", FALSE, "enable-javascript-markup",
        FALSE, "enable-page-cache", FALSE, "enable-html5-local-storage", FALSE, "allow-file-access-from-file-urls",
        FALSE, "allow-universal-access-from-file-urls", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-developer-extras", FALSE, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // start runs only after with_filter, and with filter_error unset the filter is set here.
    webkit_user_content_manager_add_filter(content, shared.filter);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared.context, "settings", settings,
        "user-content-manager", content, nullptr));
    // The view keeps its own references, so the local ones are dropped.
    g_object_unref(settings);
    g_object_unref(content);

    render.view = view;
    // An offscreen window gives the view a size and realisation without showing anything.
    render.window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(render.window), kViewWidth, kViewHeight);
    gtk_container_add(GTK_CONTAINER(render.window), GTK_WIDGET(view));
    gtk_widget_show_all(render.window);

    // Every handler gets the Render's address; finish() disconnects them all by that address.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_render_decide_policy), &render);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_render_load_changed), &render);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_render_load_failed), &render);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_render_web_process_terminated), &render);
    webkit_web_view_load_uri(view, document.c_str());
}

// Keeps Shared alive until the asynchronous save reports back, even if the renderer is gone
// meanwhile.
struct FilterSaved {
    std::shared_ptr<Shared> shared;
};

// Records the compiled filter or the error text, then starts every queued render.
void on_filter_saved(GObject* store, GAsyncResult* result, gpointer data)
{
    auto* saved = static_cast<FilterSaved*>(data);
    Shared& shared = *saved->shared;
    GError* error = nullptr;
    shared.filter
        = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    if (!shared.filter) {
        shared.filter_error = std::string("Could not prepare the PDF renderer: ")
            + (error && error->message ? error->message : "the content filter did not compile");
    }
    if (error)
        g_error_free(error);
    shared.compiling = false;
    // The queue is moved to a local and the member cleared before running, so the loop walks a
    // list no waiter can change.
    auto waiting = std::move(shared.waiting);
    shared.waiting.clear();
    for (auto& next : waiting)
        guarded("PDF render start", next);
    // Drops the reference to Shared that the save held.
    delete saved;
}

// Runs `next` once the content filter is compiled (or could not be); compiles it on first use. Main thread.
void with_filter(const std::shared_ptr<Shared>& shared, std::function<void()> next)
{
    // Already settled either way: run at once, and start then reports any error.
    if (shared->filter || shared->filter_error)
        return next();
    shared->waiting.push_back(std::move(next));
    // A compile is in flight; on_filter_saved will run this waiter.
    if (shared->compiling)
        return;
    shared->compiling = true;
    GError* error = nullptr;
    // GLib replaces the XXXXXX to make a unique folder.
    char* dir = g_dir_make_tmp("zelvo-pdf-filter-XXXXXX", &error);
    // A missing folder settles the error for good: these waiters and every later render finish
    // with it.
    if (!dir) {
        shared->filter_error = std::string("Could not prepare the PDF renderer: ")
            + (error && error->message ? error->message : "no temporary folder");
        if (error)
            g_error_free(error);
        shared->compiling = false;
        auto waiting = std::move(shared->waiting);
        shared->waiting.clear();
        for (auto& waiter : waiting)
            waiter();
        return;
    }
    shared->filter_dir = dir;
    shared->store = webkit_user_content_filter_store_new(dir);
    g_free(dir);
    // The rules are a static literal, so they are wrapped without copying.
    GBytes* rules = g_bytes_new_static(kFilterRules, std::char_traits<char>::length(kFilterRules));
    webkit_user_content_filter_store_save(
        shared->store, kFilterId, rules, nullptr, on_filter_saved, new FilterSaved { shared });
    g_bytes_unref(rules);
}

} // namespace

WebkitPdfRenderer::WebkitPdfRenderer()
    : m_shared(std::make_shared<Shared>())
{
}

WebkitPdfRenderer::~WebkitPdfRenderer() = default;

// Builds the Render and posts everything that touches WebKit to the main thread; the abandon hook
// holds the Render weakly, so it does nothing once finish has released it.
void WebkitPdfRenderer::render(
    PdfRenderJob job, std::shared_ptr<PdfRenderGate> gate, std::function<void(Result<void>)> done)
{
    auto render = std::make_shared<Render>();
    render->job = std::move(job);
    render->gate = gate;
    render->done = std::move(done);
    // Given up before printing: the view goes at once. While printing, the print operation still uses the view;
    // its end then finds the gate closed and removes the temporary file.
    gate->on_abandon([weak = std::weak_ptr<Render>(render)] {
        post_to_main([weak] {
            if (auto render = weak.lock(); render && !render->printing)
                finish(*render, fail("the PDF render was abandoned"));
        });
    });
    // Once in running, the render is owned there; the waiter finds it again by address, so a
    // render finished before the filter is ready is not started.
    post_to_main([shared = m_shared, render = std::move(render)]() mutable {
        render->shared = shared;
        Render* raw = render.get();
        shared->running.emplace(raw, std::move(render));
        // The waiter holds Shared weakly and returns when it is gone.
        with_filter(shared, [raw, weak = std::weak_ptr<Shared>(shared)] {
            auto shared = weak.lock();
            if (!shared)
                return;
            if (auto found = shared->running.find(raw); found != shared->running.end())
                start(*found->second);
        });
    });
}

} // namespace zelvo::shell::gtk
