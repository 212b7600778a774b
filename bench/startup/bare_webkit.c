/* The yardstick of the start-up benchmark: the smallest WebKitGTK program that shows the sign-in page. It serves
   the page files from a folder (the product's dist/) under the same custom scheme, in a window of the main
   window's size, with the engine's default context. No page interface, no web-process extension, no set-up:
   what is left is the cost of GTK and WebKit themselves.

   Usage: bench_bare_webkit DIST_FOLDER [PAGE]      (PAGE defaults to /login.html) */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* content_type(const char* path)
{
    const char* dot = strrchr(path, '.');
    if (!dot)
        return "application/octet-stream";
    if (strcmp(dot, ".html") == 0)
        return "text/html";
    if (strcmp(dot, ".js") == 0)
        return "text/javascript";
    if (strcmp(dot, ".css") == 0)
        return "text/css";
    if (strcmp(dot, ".svg") == 0)
        return "image/svg+xml";
    return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer folder)
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    gchar* contents = NULL;
    gsize length = 0;
    GError* error = NULL;
    if (!path || strstr(path, "..")) {
        error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    } else {
        gchar* file = g_build_filename((const char*)folder, path, NULL);
        g_file_get_contents(file, &contents, &length, &error);
        g_free(file);
    }
    if (error) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, content_type(path));
    g_object_unref(stream);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        g_printerr("usage: %s DIST_FOLDER [PAGE]\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    gchar* page = g_strconcat("zelvo://localhost", argc > 2 ? argv[2] : "/login.html", NULL);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "zelvo", serve, argv[1], NULL);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "zelvo");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page);
    g_free(page);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
