#pragma once
// The per-user install that updates replace, below <local data>/app:
//   <version>/        one install tree per version (bin/<program>, lib/zelvo-desktop/…, share/…, VERSION)
//   current           a link to the folder of the version that runs
//   <program>         the launcher: runs current/bin/<program> with its arguments
// The desktop entry and the start-at-login entry name the launcher, never a version folder, so they survive
// every update. An update unpacks into a new version folder, switches "current" in one rename, keeps the
// previous version's folder and removes older ones; the restart then goes through the launcher.
//
// A package is a .tar.gz of one install tree with a VERSION file. Its members are checked before anything is
// written (package_members.h): only folders, regular files and links inside the tree; no absolute names, no "..",
// no link that leads out of the tree, also through another link.

#include "core/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo::updater {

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

// Unpacks the package at `package` (already verified) into <root>/<version>, checks that its VERSION file holds
// `version`, switches "current" to it and removes version folders older than the previous one. On any failure
// nothing of the install changes (a half-unpacked folder is removed).
Result<void> install_package(
    const InstallLayout& layout, const std::filesystem::path& package, std::string_view version);

} // namespace zelvo::updater
