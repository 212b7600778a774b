/* The smallest WebKitGTK program that shows the benchmark page from a custom scheme: the yardstick for the shell's
   start-up time and memory. */
#include "bench_measure.h"
#include "bench_page.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void serve(WebKitURISchemeRequest* request, gpointer data)
{
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    int script = path && strcmp(path, "/paint.js") == 0;
    const char* body = script ? kBenchPaintJs : kBenchIndexHtml;
    GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)strlen(body), NULL);
    webkit_uri_scheme_request_finish(request, stream, (gint64)strlen(body), script ? "text/javascript" : "text/html");
    g_object_unref(stream);
}

static void on_title(WebKitWebView* view, GParamSpec* property, gpointer data)
{
    (void)property;
    (void)data;
    if (g_strcmp0(webkit_web_view_get_title(view), "painted") == 0)
        bench_report_and_exit(bench_elapsed_ms());
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "zelvo", serve, NULL, NULL);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "zelvo");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zelvo://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
