// Our side of the PDF export benchmark: the GTK backend's hidden PDF renderer (the one export_pdf hands its documents
// to), driven like the bare yardstick: each input line "<html file>\t<pdf file>" is rendered, then "done" (or
// "failed: <why>") is written on its own line.
#include "shell/gtk/main_thread.h"
#include "shell/gtk/pdf_renderer.h"
#include "shell/gtk/toolkit.h"

#include <cstdio>
#include <string>

#include <gtk/gtk.h>

namespace {

zelvo::shell::gtk::WebkitPdfRenderer* g_renderer = nullptr;

gboolean line_ready(GIOChannel* input, GIOCondition, gpointer)
{
    gchar* line = nullptr;
    if (g_io_channel_read_line(input, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    std::string text(g_strchomp(line));
    g_free(line);
    auto tab = text.find('\t');
    zelvo::shell::PdfRenderJob job { text.substr(0, tab), text.substr(tab + 1) };
    g_renderer->render(std::move(job), std::make_shared<zelvo::shell::PdfRenderGate>(), [](zelvo::Result<void> done) {
        std::printf("%s\n", done ? "done" : ("failed: " + done.error().text()).c_str());
        std::fflush(stdout);
    });
    return TRUE;
}

} // namespace

int main()
{
    zelvo::shell::gtk::set_main_thread();
    if (auto started = zelvo::shell::gtk::ensure_toolkit(); !started) {
        std::fprintf(stderr, "%s\n", started.error().text().c_str());
        return 1;
    }
    zelvo::shell::gtk::WebkitPdfRenderer renderer;
    g_renderer = &renderer;
    g_io_add_watch(g_io_channel_unix_new(0), GIOCondition(G_IO_IN | G_IO_HUP), line_ready, nullptr);
    gtk_main();
    return 0;
}
