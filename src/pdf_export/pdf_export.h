#pragma once
// Saving a document of the web app as a PDF file: the user picks where in the save dialog, the shell's hidden
// renderer prints the document there, and the file is remembered as a download with its feedback card.
//
// The document never reaches the network or another local file: it is written to a private temporary file with a
// content security policy of its own, and the renderer loads nothing but data: images and fonts and inline styles.

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "downloads/downloads.h"
#include "shell/app.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zelvo::pdf_export {

inline constexpr std::string_view kLogTarget = "zelvo_lib::pdf_export";

// The largest document, in bytes of its UTF-8 text.
inline constexpr std::size_t kMaxPdfHtmlBytes = 64 * 1024 * 1024;
// The policy put into every rendered document.
inline constexpr std::string_view kPdfContentSecurityPolicy
    = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:";

inline constexpr std::string_view kWebviewError = "PDF export requires the main webview";
inline constexpr std::string_view kTooLargeError = "The document is too large to export";
inline constexpr std::string_view kDialogError = "Could not open the save dialog";
inline constexpr std::string_view kUnsupportedLocationError = "Unsupported save location";

// How long an export waits for the renderer, counted from the moment the render was handed to it. A test program
// shortens it through the set-up options; the product keeps the default.
struct PdfExportTiming {
    static constexpr std::string_view kStateName = "PdfExportTiming";
    std::chrono::steady_clock::duration render_deadline { std::chrono::seconds(120) };
};

// The file name the save dialog suggests for the page's `file_name`, cleaned as every name from outside is
// (core::clean_file_name: control, bidirectional and invisible characters become '-', white space at both ends and
// leading dots are removed, a name longer than a file system takes is cut before its extension), with '/', ':' and
// '\' also made '-', "Document" for a name left empty or with nothing visible, and ".pdf" appended unless the name
// already ends with it (in any case).
std::string sanitize_pdf_file_name(std::string_view file_name);

// The document as rendered: `html` with the policy's meta element inserted right after a leading doctype, or at
// the very start.
std::string prepare_pdf_document(std::string_view html);

// The command: checks the caller and the size, asks where to save, renders, records and feeds back. The answer is
// {"status": "saved" | "cancelled" | "failed"}; the rejections are the texts above. `downloads` may be null (the
// file is then fed back without a record). Runs as a task.
core::Task<Result<core::Json>> export_pdf(shell::App app, std::string caller_label, std::string html,
    std::string file_name, std::shared_ptr<downloads::Downloads> downloads, PdfExportTiming timing);

} // namespace zelvo::pdf_export
