#include "pdf_export/pdf_export.h"

#include "core/file_names.h"
#include "core/files.h"
#include "core/log.h"
#include "core/oneshot.h"
#include "core/text.h"
#include "core/url.h"
#include "core/uuid.h"
#include "shell/backend.h"
#include "shell/services.h"

#include <optional>
#include <utility>
#include <vector>

namespace zelvo::pdf_export {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMainWebview = "zelvo-window";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kTemporaryPrefix = "zelvo-pdf-export-";

core::Json status(std::string_view value)
{
    return core::Json { { "status", value } };
}

// The path of a save-dialog choice: an absolute path as it is, a file URL of this machine as its path; none for
// anything else.
std::optional<fs::path> local_path_of(const std::string& choice)
{
    if (!choice.empty() && choice.front() == '/')
        return fs::path(choice);
    auto url = core::parse_absolute_url(choice);
    if (!url || url->scheme() != "file")
        return std::nullopt;
    auto host = url->encoded_host();
    if (!host.empty() && core::ascii_lower(host) != "localhost")
        return std::nullopt;
    std::string path = url->path();
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    return fs::path(path);
}

// Writes the prepared document to a new file of its own in the temporary folder (created exclusively, readable by
// the user alone). The system's error text on failure (nothing is left behind then).
Result<fs::path> write_temporary_document(const std::string& content)
{
    auto id = TRY(core::uuid_v4());
    std::error_code error;
    auto folder = fs::temp_directory_path(error);
    if (error)
        return fail(Error::from_error_code(error));
    auto path = folder / (std::string(kTemporaryPrefix) + id + ".html");
    TRY(core::write_new_file(path, content));
    return path;
}

// Hands the render to the shell and waits for its outcome until the deadline. A render still running then is
// abandoned: it never puts its file in place.
core::Task<Result<void>> render_with_deadline(shell::App app, shell::PdfRenderJob job, PdfExportTiming timing)
{
    auto gate = std::make_shared<shell::PdfRenderGate>();
    auto [tx, rx] = core::make_oneshot<Result<void>>();
    auto sender = std::make_shared<core::OneshotSender<Result<void>>>(std::move(tx));
    app.backend().pdf_renderer().render(
        std::move(job), gate, [sender](Result<void> outcome) { sender->send(std::move(outcome)); });
    // Built as a local: a non-trivial temporary inside a co_await expression is miscompiled by g++ 12.
    auto timed = core::with_timeout(rx.recv(), timing.render_deadline);
    auto waited = co_await std::move(timed);
    if (!waited && waited.error().kind() == ErrorKind::Timeout) {
        if (gate->abandon())
            co_return fail("PDF rendering timed out");
        // The render put its file in place just before the deadline: its outcome is on its way.
        waited = co_await rx.recv();
    }
    if (!waited) {
        if (waited.error().kind() == ErrorKind::Closed)
            co_return fail("PDF renderer stopped without a result");
        co_return fail(waited.error());
    }
    co_return std::move(*waited);
}

} // namespace

std::string sanitize_pdf_file_name(std::string_view file_name)
{
    return core::clean_file_name(
        file_name, { .also_replaced = "/:\\", .fallback = "Document", .required_ending = ".pdf" });
}

std::string prepare_pdf_document(std::string_view html)
{
    auto trimmed = core::trim_unicode_white_space(html);
    std::size_t start = trimmed.empty() ? html.size() : static_cast<std::size_t>(trimmed.data() - html.data());
    std::size_t insert_at = 0;
    auto rest = html.substr(start);
    if (rest.size() >= 9 && core::ascii_lower(rest.substr(0, 9)) == "<!doctype") {
        auto close = html.find('>', start);
        insert_at = close == std::string_view::npos ? 0 : close + 1;
    }
    std::string meta
        = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kPdfContentSecurityPolicy) + "\">";
    std::string document;
    document.reserve(html.size() + meta.size());
    document.append(html.substr(0, insert_at)).append(meta).append(html.substr(insert_at));
    return document;
}

core::Task<Result<core::Json>> export_pdf(shell::App app, std::string caller_label, std::string html,
    std::string file_name, std::shared_ptr<downloads::Downloads> downloads, PdfExportTiming timing)
{
    if (caller_label != kMainWebview)
        co_return fail(std::string(kWebviewError));
    if (html.size() > kMaxPdfHtmlBytes)
        co_return fail(std::string(kTooLargeError));

    shell::FileDialog dialog;
    dialog.save = true;
    dialog.default_path = sanitize_pdf_file_name(file_name);
    dialog.filters = { { "PDF", { "pdf" } } };
    auto [picked_tx, picked_rx] = core::make_oneshot<std::vector<std::string>>();
    auto picked_sender = std::make_shared<core::OneshotSender<std::vector<std::string>>>(std::move(picked_tx));
    app.backend().dialogs().pick_files(
        std::move(dialog), [picked_sender](std::vector<std::string> paths) { picked_sender->send(std::move(paths)); });
    picked_sender.reset();
    auto picked = co_await picked_rx.recv();
    if (!picked)
        co_return fail(std::string(kDialogError));
    if (picked->empty())
        co_return status("cancelled");
    auto output = local_path_of(picked->front());
    if (!output)
        co_return fail(std::string(kUnsupportedLocationError));

    Result<void> rendered;
    auto document = write_temporary_document(std::string(kByteOrderMark) + prepare_pdf_document(html));
    html.clear();
    if (!document) {
        rendered = fail(document.error().with_context("Could not prepare the PDF renderer"));
    } else {
        auto render = render_with_deadline(app, shell::PdfRenderJob { *document, *output }, timing);
        rendered = co_await std::move(render);
        std::error_code ignored;
        fs::remove(*document, ignored);
    }
    if (!rendered) {
        // The renderer removes only what it made: a file the user had at the chosen path stays as it was.
        log::warn(kLogTarget, "PDF export failed: {}", rendered.error().text());
        co_return status("failed");
    }

    std::optional<downloads::RecordedDownload> recorded;
    if (downloads) {
        if (auto id = downloads->record_download(*output))
            recorded = downloads::RecordedDownload { *id, *output };
        else
            log::warn(kLogTarget, "a saved PDF could not be recorded: {}", id.error().text());
    }
    auto feedback = [app, label = std::move(caller_label), recorded] {
        downloads::send_download_feedback(app, label, recorded, true);
    };
    co_await app.on_main(std::move(feedback));
    co_return status("saved");
}

} // namespace zelvo::pdf_export
