#pragma once
// Printing a web view's page to a PDF file without a dialog, shared by the web views and the hidden PDF renderer.
// Private to the GTK backend; main thread only.

#include "core/result.h"
#include "shell/services.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <webkit2/webkit2.h>

namespace zelvo::shell::gtk {

struct PrintMargins {
    double top_mm;
    double bottom_mm;
    double left_mm;
    double right_mm;
};

// Prints `view`'s page into a temporary file of our own beside `output` (reserve_pdf_temporary: GLib's own temporary
// file of the print, too, is made in its private folder), put in place through `gate` once printing finished
// (settle_pdf_output); on failure only that temporary file is removed.
// Without `margins` the platform's apply. `done` runs once, on the main thread, never before this returns.
void print_view_to_pdf(WebKitWebView* view, const std::filesystem::path& output, std::optional<PrintMargins> margins,
    std::shared_ptr<PdfRenderGate> gate, std::function<void(Result<void>)> done);

} // namespace zelvo::shell::gtk
