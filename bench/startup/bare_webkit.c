/* The yardstick of the start-up benchmark: the smallest WebKitGTK program that makes the product's two loads at
   start. It serves the page files from a folder (the product's dist/) under the same custom scheme, in a window of
   the main window's size, with the engine's default context, and loads the sign-in page; once the engine asks
   whether it may navigate there, it allows it and, from the main loop, loads the web application at WEB_APP_URL
   (the product does the same from its navigation policy). Above the web view, as in the product's main window, a
   menu bar with the one top item "Zelvo". No page interface, no web-process extension, no set-up: what is left is
   the cost of GTK and WebKit themselves.

   Usage: bench_bare_webkit DIST_FOLDER WEB_APP_URL */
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

static const char* web_app_url;

static gboolean load_web_app(gpointer view)
{
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), web_app_url);
    return G_SOURCE_REMOVE;
}

/* The first navigation to the sign-in page starts the web application's load, as the product's policy does. */
static gboolean decide(
    WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    static gboolean asked;
    (void)data;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || asked)
        return FALSE;
    WebKitNavigationAction* action
        = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!g_str_has_prefix(uri, "zelvo://localhost/"))
        return FALSE;
    asked = TRUE;
    webkit_policy_decision_use(decision);
    g_idle_add(load_web_app, view);
    return TRUE;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        g_printerr("usage: %s DIST_FOLDER WEB_APP_URL\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    web_app_url = argv[2];
    const char* page = "zelvo://localhost/login.html";
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "zelvo", serve, argv[1], NULL);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "zelvo");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), content);
    GtkWidget* menu_bar = gtk_menu_bar_new();
    GtkWidget* top = gtk_menu_item_new_with_label("Zelvo");
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Quit"));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar), top);
    gtk_box_pack_start(GTK_BOX(content), menu_bar, FALSE, FALSE, 0);
    GtkWidget* view = webkit_web_view_new();
    gtk_box_pack_end(GTK_BOX(content), view, TRUE, TRUE, 0);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
