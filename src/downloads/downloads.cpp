/*
 * Tracks the web view's downloads from start to finish and turns each finished file into a record
 * the page can show and the file manager can reveal. The download hook reserves an empty file with
 * reserve_destination and remembers it in the started map under the shell's id. The finished hook
 * takes that entry back. On failure it deletes the file; on success it records the final path
 * under a fresh random id. Either way it then sends the page its feedback. All shared state sits
 * behind one guard, and each method takes it once.
 */
#include "downloads/downloads.h"

#include "core/file_names.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "paths/paths.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::downloads {

namespace fs = std::filesystem;
using core::Json;

void Downloads::started(const std::string& download_id, fs::path destination)
{
    m_state.with([&](State& state) { state.started[download_id] = std::move(destination); });
}

std::optional<fs::path> Downloads::take_started(const std::string& download_id)
{
    // Finding and erasing happen in one locked step, so when two finish callbacks race for the
    // same id, only one of them receives the path.
    return m_state.with([&](State& state) -> std::optional<fs::path> {
        auto found = state.started.find(download_id);
        if (found == state.started.end())
            return std::nullopt;
        auto path = std::move(found->second);
        state.started.erase(found);
        return path;
    });
}

std::size_t Downloads::running() const
{
    return m_state.with([](const State& state) { return state.started.size(); });
}

Result<std::string> Downloads::record_download(fs::path path)
{
    // The id is made before the lock is taken; when the random source fails, TRY returns its error
    // and the record list stays untouched.
    auto id = TRY(core::uuid_v4());
    m_state.with([&](State& state) {
        state.recent.push_back(RecordedDownload { id, std::move(path) });
        // Newest records go to the back and the front is dropped, so with a limit of 100 the 101st
        // record evicts the first one recorded.
        while (state.recent.size() > kMaxRecentDownloads)
            state.recent.pop_front();
    });
    return id;
}

std::optional<fs::path> Downloads::find(std::string_view id) const
{
    return m_state.with([&](const State& state) -> std::optional<fs::path> {
        for (const auto& download : state.recent) {
            if (download.id == id)
                return download.path;
        }
        return std::nullopt;
    });
}

std::vector<RecordedDownload> Downloads::records() const
{
    return m_state.with(
        [](const State& state) { return std::vector<RecordedDownload>(state.recent.begin(), state.recent.end()); });
}

namespace {

// Bounds the search for a free name; a folder holding this many copies of one name is not ours to fill further.
constexpr int kMaxNameAttempts = 10000;

// The suggested name's last component, cleaned as every name from outside is (core::clean_file_name).
std::string safe_name(std::string_view suggested)
{
    // Only '/' splits components: for "a/b/report.pdf" the cleaned name is "report.pdf", and a
    // name ending in '/' leaves an empty string for the "download" fallback.
    auto slash = suggested.find_last_of('/');
    return core::clean_file_name(
        slash == std::string_view::npos ? suggested : suggested.substr(slash + 1), { .fallback = "download" });
}

// "name.ext" → "name (n).ext" (a cleaned name never begins with a dot). A name that would then pass the file
// systems' limit loses characters before its extension instead (core::fit_file_name).
std::string numbered(const std::string& name, int n)
{
    const std::string suffix = " (" + std::to_string(n) + ")";
    auto dot = name.find_last_of('.');
    std::string_view stem = name;
    std::string_view extension;
    // With name "report.pdf" and n = 2, the stem is "report", the extension ".pdf" and the result
    // "report (2).pdf"; with no dot, the suffix goes at the very end.
    if (dot != std::string::npos) {
        stem = stem.substr(0, dot);
        extension = std::string_view(name).substr(dot);
    }
    // When the parts together pass the limit, the stem becomes everything before
    // core::file_name_extension's extension, so fit_file_name shortens the stem and keeps suffix
    // and extension.
    if (stem.size() + suffix.size() + extension.size() > core::kMaxFileNameBytes) {
        extension = core::file_name_extension(name);
        stem = std::string_view(name).substr(0, name.size() - extension.size());
    }
    return core::fit_file_name(stem, suffix + std::string(extension));
}

} // namespace

Result<fs::path> reserve_destination(const fs::path& folder, std::string_view suggested_name)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return fail("the download folder could not be made: " + error.message());
    const std::string name = safe_name(suggested_name);
    for (int n = 0; n < kMaxNameAttempts; ++n) {
        fs::path candidate = folder / (n == 0 ? name : numbered(name, n));
        // O_CREAT with O_EXCL fails with EEXIST on any existing entry, so each name is claimed at
        // most once; the empty file holds it until the web view writes over it.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Any error other than a taken name, such as a missing permission, ends the search at once
        // instead of trying further numbers.
        if (errno != EEXIST)
            return fail("the download file could not be made: " + std::string(std::strerror(errno)));
    }
    return fail("the download folder holds too many files of that name");
}

Json download_feedback(const std::optional<RecordedDownload>& download, bool success)
{
    Json id = nullptr;
    Json name = nullptr;
    if (download) {
        id = download->id;
        std::string last = download->path.filename().string();
        // An empty or non-UTF-8 file name leaves the name null, so the page never receives invalid
        // text.
        if (!last.empty() && core::is_valid_utf8(last))
            name = last;
    }
    return Json { { "id", id }, { "name", name }, { "success", success }, { "mac", false } };
}

void send_download_feedback(const shell::App& app, std::string_view webview_label,
    const std::optional<RecordedDownload>& download, bool success)
{
    // The optional call makes the script do nothing when the page has not defined the handler;
    // dump() embeds the record as a JSON literal.
    std::string script = "window.__zelvoDownloadFeedback?.(" + download_feedback(download, success).dump() + ");";
    auto webview = app.webview(webview_label);
    if (!webview || !webview->evaluate_script(script))
        log::warn(kLogTarget, "Could not display download feedback");
}

void install_download_hooks(shell::WebviewSpec& spec, const shell::App& app, std::shared_ptr<Downloads> downloads)
{
    spec.on_download = [downloads](const shell::DownloadRequest& request) -> shell::DownloadDecision {
        auto destination = [&]() -> Result<fs::path> {
            auto folder = TRY(paths::download_dir());
            return reserve_destination(folder, request.suggested_file_name);
        }();
        if (!destination) {
            log::warn(kLogTarget, "a download was cancelled: {}", destination.error().text());
            // Returning no destination cancels the download, and nothing is remembered in started
            // for it.
            return std::nullopt;
        }
        downloads->started(request.id, *destination);
        return destination->string();
    };
    spec.on_download_finished = [app, downloads, label = spec.label](const shell::DownloadFinished& finished) {
        // The entry is taken on every outcome, success or failure, so started keeps nothing for
        // finished downloads.
        auto destination = downloads->take_started(finished.id);
        if (!finished.success) {
            // The file made for it holds no finished download.
            if (destination) {
                std::error_code ignored;
                fs::remove(*destination, ignored);
            }
            send_download_feedback(app, label, std::nullopt, false);
            return;
        }
        std::optional<fs::path> path;
        // The path the shell reports wins; the reserved destination is used only when the shell
        // gives an empty path.
        if (!finished.path.empty())
            path = fs::path(finished.path);
        else
            path = destination;
        if (!path) {
            send_download_feedback(app, label, std::nullopt, true);
            return;
        }
        auto id = downloads->record_download(*path);
        if (!id) {
            log::warn(kLogTarget, "a download could not be recorded: {}", id.error().text());
            send_download_feedback(app, label, std::nullopt, true);
            return;
        }
        send_download_feedback(app, label, RecordedDownload { *id, *path }, true);
    };
}

Result<void> reveal_in_file_manager(shell::SystemLauncher& launcher, const fs::path& path)
{
    struct stat info { };
    // A path that now names a folder, or anything but a regular file, is reported as moved instead
    // of being handed to the launcher.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail(std::string(kMovedError));
    auto shown = launcher.reveal_file(path);
    if (!shown) {
        log::warn(kLogTarget, "the file manager could not show a download: {}", shown.error().text());
        return fail(std::string(kFolderError));
    }
    return {};
}

} // namespace zelvo::downloads
