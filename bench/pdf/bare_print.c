/* The yardstick of the PDF export benchmark: a bare WebKitGTK program that prints HTML files to PDF. Each input line
 * "<html file>\t<pdf file>" is loaded in a new web view in an offscreen window and printed to the PDF file; then
 * "done" (or "failed") is written on its own line. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void printed(WebKitPrintOperation* operation, gpointer window)
{
    puts("done");
    fflush(stdout);
    g_object_unref(operation);
    gtk_widget_destroy(GTK_WIDGET(window));
}

static void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer output_uri)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, output_uri);
    WebKitPrintOperation* operation = webkit_print_operation_new(view);
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    g_signal_connect(operation, "finished", G_CALLBACK(printed), gtk_widget_get_toplevel(GTK_WIDGET(view)));
    webkit_print_operation_print(operation);
}

static void free_uri(gpointer uri, GClosure* closure)
{
    (void)closure;
    g_free(uri);
}

static gboolean line_ready(GIOChannel* input, GIOCondition condition, gpointer data)
{
    (void)condition;
    (void)data;
    gchar* line = NULL;
    if (g_io_channel_read_line(input, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    g_strchomp(line);
    gchar** parts = g_strsplit(line, "\t", 2);
    GtkWidget* window = gtk_offscreen_window_new();
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(loaded), g_filename_to_uri(parts[1], NULL, NULL), free_uri, 0);
    gchar* uri = g_filename_to_uri(parts[0], NULL, NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    g_strfreev(parts);
    g_free(line);
    return TRUE;
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    g_io_add_watch(g_io_channel_unix_new(0), G_IO_IN | G_IO_HUP, line_ready, NULL);
    gtk_main();
    return 0;
}
