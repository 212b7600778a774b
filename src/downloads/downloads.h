#pragma once
// The downloads of this run, as managed state, and what the main web view does around them: where a download goes,
// the record of each finished one under a random id (the 100 most recent), the feedback the page shows for it, and
// revealing a recorded file in the desktop's file manager.
//
// Nothing is written to disk but the downloads themselves; every start begins with no records.

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "shell/app.h"
#include "shell/services.h"
#include "shell/window.h"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::downloads {

inline constexpr std::string_view kLogTarget = "zelvo_lib::downloads";
// How many finished downloads stay revealable.
inline constexpr std::size_t kMaxRecentDownloads = 100;

inline constexpr std::string_view kWebviewError = "Downloads require the main webview";
inline constexpr std::string_view kStateUnavailableError = "Download state unavailable";
inline constexpr std::string_view kNoLongerAvailableError = "Download is no longer available";
inline constexpr std::string_view kCouldNotShowError = "Could not show downloaded file";
inline constexpr std::string_view kMovedError = "The downloaded file has moved or was removed";
inline constexpr std::string_view kFolderError = "Could not open the download folder";

struct RecordedDownload {
    std::string id;
    std::filesystem::path path;
};

// Thread-safe: each operation is one short locked step; nothing slow happens under the lock.
class Downloads {
public:
    static constexpr std::string_view kStateName = "Downloads";

    // A download the web view started (`download_id` is the shell's id of it) is going to `destination`.
    void started(const std::string& download_id, std::filesystem::path destination);
    // The destination remembered for the download, forgotten by this call; none when it was never started here.
    std::optional<std::filesystem::path> take_started(const std::string& download_id);
    // How many started downloads have not finished.
    std::size_t running() const;

    // Remembers a finished file under a new random id, dropping the oldest record beyond kMaxRecentDownloads.
    // The random source's error when no id could be made (nothing is recorded then).
    Result<std::string> record_download(std::filesystem::path path);
    // The path recorded under `id` (exact comparison), if it is still among the recent ones.
    std::optional<std::filesystem::path> find(std::string_view id) const;
    // A copy of the recent records, oldest first.
    std::vector<RecordedDownload> records() const;

private:
    struct State {
        std::deque<RecordedDownload> recent;
        std::map<std::string, std::filesystem::path, std::less<>> started;
    };
    core::Guarded<State> m_state;
};

// Where a download the page starts is saved: in `folder`, under the last component of `suggested_name` cleaned by
// core::clean_file_name (control, bidirectional and invisible characters become '-'; white space at both ends and
// leading dots are removed, so that no download becomes a hidden file such as ".bash_profile" where the download
// folder is the home folder; a name over 255 bytes is cut before its extension, on a character boundary; a name
// left empty or with nothing visible becomes "download"); when that name is taken, "name (1).ext", "name (2).ext" and
// so on, cut the same way. The file is created here, exclusively, so no existing file is overwritten and two downloads
// never share a name; the web view then writes over it. The folder is created when missing. The error says why nothing
// could be made.
Result<std::filesystem::path> reserve_destination(const std::filesystem::path& folder, std::string_view suggested_name);

// The page's record of a finished download: {id, name, success, mac}; id and name are null without a record (and
// the name when the path has no final component or it is not valid UTF-8); mac is always false here.
core::Json download_feedback(const std::optional<RecordedDownload>& download, bool success);
// Shows that record in the web view `webview_label` through the page's window.__zelvoDownloadFeedback, without
// waiting for the page. When the script cannot be started, logs "Could not display download feedback". Main thread.
void send_download_feedback(const shell::App& app, std::string_view webview_label,
    const std::optional<RecordedDownload>& download, bool success);

// The main web view's download hooks over `downloads`: each download goes to reserve_destination in the user's
// download folder; its end records the file and sends the feedback to that view. Main thread.
void install_download_hooks(shell::WebviewSpec& spec, const shell::App& app, std::shared_ptr<Downloads> downloads);

// Shows the recorded file `path` in the desktop's file manager: kMovedError when it is not an existing regular file
// (links followed; any error reading it counts as not a file), kFolderError when the launcher fails. Blocking: run
// it on the blocking pool.
Result<void> reveal_in_file_manager(shell::SystemLauncher& launcher, const std::filesystem::path& path);

} // namespace zelvo::downloads
