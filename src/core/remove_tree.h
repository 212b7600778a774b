#pragma once
// Removing a folder tree without ever following a symbolic link.
//
// The entry named by `path` is examined with its own metadata (a link is a link, not its target):
// - missing: success, nothing is done;
// - a directory that is not a link: everything below it is removed the same way, then the directory itself;
// - anything else (a file, a symbolic link to a file or to a directory, a socket...): the entry itself is
//   unlinked; the target of a link is never opened, entered or emptied.
// Every step works relative to an open descriptor of the folder that holds the entry (openat, fstatat with
// AT_SYMLINK_NOFOLLOW, unlinkat, and O_NOFOLLOW|O_DIRECTORY to enter a folder), so a directory that is swapped
// for a link while the removal runs is refused by the kernel instead of followed.
// The links in the folders leading to `path` itself are followed as for any path; only `path` and what lies
// below it are treated this way.
//
// Folders nested more than kMaxRemoveDepth levels below `path` are refused, so a hostile tree cannot exhaust the
// process's descriptors or stack. A failure stops the removal at once and leaves what was not yet removed;
// the error has kind Io and the system's text (e.g. "Permission denied", "Directory not empty").
// Thread-safe: no shared state; concurrent removals of overlapping trees may fail where they meet.

#include "core/result.h"

#include <filesystem>

namespace zelvo::core {

inline constexpr int kMaxRemoveDepth = 128;

// What the removal does with a folder whose modes keep its owner out (no right to read, change or enter it).
enum class FolderModes {
    // Leaves them: such a folder stops the removal ("Permission denied").
    Keep,
    // Gives each folder u+rwx before going into it, so that a tree the program made for itself goes whatever modes
    // its folders were given (an update's unpacked tree, whose folders a download named 000). The change is made
    // relative to the folder that holds the entry and never through a link (fchmodat with AT_SYMLINK_NOFOLLOW); a
    // folder of another user still stops the removal.
    OpenToOwner,
};

Result<void> remove_tree(const std::filesystem::path& path, FolderModes modes = FolderModes::Keep);

} // namespace zelvo::core
