#pragma once
// The per-user install that updates replace, below <local data>/app:
//   <version>/        one install tree per version (bin/<program>, lib/zelvo-desktop/…, share/…, VERSION)
//   current           a link to the folder of the version that runs
//   <program>         the launcher: runs current/bin/<program> with its arguments
// The desktop entry and the start-at-login entry name the launcher, never a version folder, so they survive
// every update. An update unpacks into a new version folder, switches "current" in one rename, keeps the
// previous version's folder and removes older ones; the restart then goes through the launcher.
//
// A package is a .tar.gz of one install tree with a VERSION file and its program, bin/<program>. Its members are
// checked before anything is written (package_members.h): only folders, regular files and links inside the tree,
// with UTF-8 names; no absolute names, no "..", no link that leads out of the tree, also through another link.

#include "core/result.h"
#include "core/unique_fd.h"
#include "updater/semver.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::updater {

// The install folder's own passing entries, each a prefix followed by a version-4 UUID in its text form:
//   .download-<uuid>    a regular file: the package while it downloads and is checked
//   .unpacking-<uuid>   a folder: the new version while it unpacks
//   .current-<uuid>     a symbolic link: the new "current" before it is renamed over the old one
// An installation makes each under an InstallHold and removes it before it ends; a killed one leaves them.
inline constexpr std::string_view kDownloadPrefix = ".download-";
inline constexpr std::string_view kUnpackingPrefix = ".unpacking-";
inline constexpr std::string_view kSwitchPrefix = ".current-";

// One installation at a time per install folder, across processes: an exclusive flock(2) lock on the folder,
// held from the download to the switch, and by the removal of leftovers. Released when the hold goes. Move-only.
class InstallHold {
public:
    // Waits while another installation or removal holds the folder. On a file system without flock locks the
    // hold cannot be marked and is taken unmarked (one process installs at a time: the program runs once per
    // user). The error is the folder's (it cannot be opened).
    static Result<InstallHold> take(const std::filesystem::path& root);
    // Without waiting: none while another holds the folder or when it cannot be opened; where the file system
    // cannot lock, taken unmarked as take() does.
    static std::optional<InstallHold> try_take(const std::filesystem::path& root);

private:
    explicit InstallHold(core::UniqueFd folder)
        : m_folder(std::move(folder))
    {
    }
    core::UniqueFd m_folder;
};

// Whether the entry `name` of the install folder is one of the passing entries above of the type it is made as
// (`is_file`, `is_folder`, `is_link` from the entry's own metadata, a link not followed). Nothing else, a version
// folder, "current" or the launcher, ever is.
bool is_install_leftover(std::string_view name, bool is_file, bool is_folder, bool is_link);

// Removes the passing entries that interrupted installations left in `root` (the install folder), whatever the
// modes of their folders. The caller holds `root`: every passing entry there is then stale. Returns how many were
// removed; a missing folder removes none. An entry that cannot be removed is an error after the rest (kind Io, the
// system's text). Blocking file I/O.
Result<std::size_t> remove_install_leftovers(const std::filesystem::path& root, const InstallHold& hold);

struct InstallLayout {
    // <local data>/app
    std::filesystem::path root;
    // The executable's file name ("zelvo-desktop"; "zelvo-headless" for tests).
    std::string program;

    std::filesystem::path launcher() const { return root / program; }
    std::filesystem::path current() const { return root / "current"; }
};

// The install this program runs from: /proc/self/exe must be <root>/<version>/bin/<program>, with `root` the
// per-user install folder of `local_data` (its "app" folder), and the launcher must be there. A copy installed
// otherwise (package-managed, or a development build) gets an error saying it cannot update itself.
Result<InstallLayout> running_install(const std::filesystem::path& local_data);

// The version whose folder "current" leads to: a folder of the install folder named by its version (`layout.root` is
// canonical, as running_install makes it); none when "current" leads to anything else or nowhere. Asked under an
// InstallHold, it tells what another instance of the program installed meanwhile. Blocking file I/O.
std::optional<SemVer> current_version(const InstallLayout& layout);

// Unpacks the package at `package` (already verified) into <root>/<version>, checks that its VERSION file holds
// `version` and that the tree holds bin/<program> as an executable regular file in a real folder (no link: the
// launcher starts it, and a program run through a link could not find its install to update it again) that begins
// as an ELF file or a script ("#!") does, switches "current" to it and removes version folders older than the
// previous one. Member names are read as UTF-8 whatever the process's locale; one that is not UTF-8 is refused.
// Every folder is unpacked with at least u+rwx, whatever its mode in the package, and the program's trees in the
// install folder are removed whatever their folders' modes (core::FolderModes::OpenToOwner). On any failure nothing
// of the install changes (a half-unpacked folder is removed).
Result<void> install_package(
    const InstallLayout& layout, const std::filesystem::path& package, std::string_view version);

} // namespace zelvo::updater
