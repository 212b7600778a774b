/*
 * Prints a web view into a PDF with WebKitPrintOperation and no dialog. print_view_to_pdf reserves
 * a temporary file beside the output, points GTK's "Print to File" printer at it, and attaches a
 * heap PrintJob to the operation's signals. on_print_failed only stores the message;
 * on_print_finished then decides the outcome, settles or discards the temporary file through the
 * gate, calls done and frees the job and operation.
 */
#include "shell/gtk/print.h"

#include "shell/gtk/main_thread.h"

#include <string>

#include <gtk/gtk.h>

namespace zelvo::shell::gtk {

namespace {

// Lives from print start until on_print_finished deletes it; error stays empty unless the failed
// signal came.
struct PrintJob {
    core::FileReplacement replacement;
    std::shared_ptr<PdfRenderGate> gate;
    std::function<void(Result<void>)> done;
    std::optional<std::string> error;
};

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data)
{
    auto* job = static_cast<PrintJob*>(data);
    // Only records the message; reporting waits for the finished signal WebKit emits after this
    // one.
    job->error = error && error->message ? error->message : "The print operation did not complete";
}

void on_print_finished(WebKitPrintOperation* operation, gpointer data)
{
    auto* job = static_cast<PrintJob*>(data);
    guarded("print finished", [&] {
        Result<void> outcome;
        std::error_code error;
        if (job->error) {
            outcome = fail(*job->error);
        } else if (std::filesystem::file_size(job->replacement.temporary(), error) == 0 || error) {
            outcome = fail("The print operation did not complete");
        } else {
            outcome = settle_pdf_output(job->replacement, *job->gate);
        }
        // On any failure, settling included, the temporary file is discarded before done hears the
        // outcome.
        if (!outcome)
            job->replacement.discard();
        job->done(std::move(outcome));
    });
    delete job;
    // Drops the reference from webkit_print_operation_new, ending the operation here.
    g_object_unref(operation);
}

} // namespace

void print_view_to_pdf(WebKitWebView* view, const std::filesystem::path& output, std::optional<PrintMargins> margins,
    std::shared_ptr<PdfRenderGate> gate, std::function<void(Result<void>)> done)
{
    // Early failures are posted, not reported inline, so done never runs before this function
    // returns.
    auto answer = [&done](Result<void> outcome) {
        post_to_main([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
    };
    auto temporary = reserve_pdf_temporary(output);
    if (!temporary)
        return answer(fail(temporary.error()));
    char* uri = g_filename_to_uri(temporary->temporary().c_str(), nullptr, nullptr);
    if (!uri)
        return answer(fail("cannot print to " + output.string() + ": not a usable file name"));
    GtkPrintSettings* settings = gtk_print_settings_new();
    // GTK's file printer; with the output format and URI set, the print needs no dialog.
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);

    WebKitPrintOperation* operation = webkit_print_operation_new(view);
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    if (margins) {
        GtkPageSetup* setup = gtk_page_setup_new();
        gtk_page_setup_set_top_margin(setup, margins->top_mm, GTK_UNIT_MM);
        gtk_page_setup_set_bottom_margin(setup, margins->bottom_mm, GTK_UNIT_MM);
        gtk_page_setup_set_left_margin(setup, margins->left_mm, GTK_UNIT_MM);
        gtk_page_setup_set_right_margin(setup, margins->right_mm, GTK_UNIT_MM);
        webkit_print_operation_set_page_setup(operation, setup);
        g_object_unref(setup);
    }
    // The job takes the temporary file, gate and callback; both signals get its address and
    // on_print_finished frees it.
    auto* job = new PrintJob { std::move(*temporary), std::move(gate), std::move(done), std::nullopt };
    g_signal_connect(operation, "failed", G_CALLBACK(on_print_failed), job);
    g_signal_connect(operation, "finished", G_CALLBACK(on_print_finished), job);
    webkit_print_operation_print(operation);
}

} // namespace zelvo::shell::gtk
