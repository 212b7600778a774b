#pragma once
// Whole-file reads and writes. Files that matter are written whole: a unique temporary file in the same
// folder, fsync, then rename over the target, so a crash or a failed write leaves the old file or the new
// one, never a torn file.

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::core {

// The largest file the program reads whole unless its owner sets another bound: its configuration files,
// queues and markers are a few kilobytes.
inline constexpr std::uint64_t kMaxReadBytes = 16 * 1024 * 1024;

// The error texts of a file that is not read (kind Io): it holds more than the bound, or it is no regular file
// (a FIFO, a device, a socket; a folder gives the system's "Is a directory").
inline constexpr std::string_view kFileTooLarge = "file too large";
inline constexpr std::string_view kNotARegularFile = "not a regular file";

// Whether an error of read_file / read_file_if_exists is the bound's refusal.
bool is_file_too_large(const Error& error);

// The whole file as bytes; an error (kind Io, the system's text) when it cannot be read. The file is opened
// without blocking (a FIFO with no writer cannot hold the caller) and must be a regular file (symbolic links are
// followed) of at most `max_bytes`, which is checked from its size before anything is read and again while
// reading, so a file that grows meanwhile is refused too.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = kMaxReadBytes);

// Like read_file, but a missing file (ENOENT, or ENOTDIR on a parent) is std::nullopt, not an error.
Result<std::optional<std::string>> read_file_if_exists(
    const std::filesystem::path& path, std::uint64_t max_bytes = kMaxReadBytes);

// The writers' side of the read bound: `size` bytes for the file `name` are refused before anything is written
// when its reader would refuse them (more than `max_bytes`), so that no write leaves a file the program cannot
// read back. Error (kind Io): "<name> would hold N bytes, more than the M bytes the program reads back; the file
// was not changed".
Result<void> require_readable_size(std::string_view name, std::size_t size, std::uint64_t max_bytes = kMaxReadBytes);

// Writes bytes to a new unique temporary file next to path (".<name>.XXXXXX.tmp", mode `mode`, before the
// umask), fsyncs it, renames it over path and fsyncs the folder. The parent folder must exist. On failure the
// temporary file is removed and path is untouched; the one exception is a failure to sync the folder after
// the rename, which is reported although the new content is then in place. Two concurrent writers never share
// a temporary file; the last rename wins. A symbolic link at path is replaced, not followed. While the write
// runs, the temporary file carries an exclusive flock(2) lock, which tells remove_abandoned_temporaries that it
// is not abandoned.
// Errors have kind Io and the system's text ("No such file or directory").
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
        | std::filesystem::perms::group_read | std::filesystem::perms::others_read);

// write_file_atomically with a temporary file of the caller's choosing: `temporary_name` in path's folder,
// created exclusively (O_EXCL), so an existing file of that name fails the write with "File exists" and is left
// as it is. Otherwise the same steps and guarantees.
Result<void> write_file_atomically_via(const std::filesystem::path& path, std::string_view temporary_name,
    std::string_view bytes,
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
        | std::filesystem::perms::group_read | std::filesystem::perms::others_read);

// The configuration files' whole-file write: takes ownership of the path and the bytes and writes them with
// write_file_atomically. Returns the system's error text on failure.
Result<void> write_whole_file(std::filesystem::path path, std::string bytes);

// Whether `name` has the form of write_file_atomically's temporary files: ".", a name, ".", six ASCII letters or
// digits, ".tmp".
bool is_atomic_write_temporary(std::string_view name);

// Removes the temporary files that interrupted writes left in `folder` and every folder below it (symbolic links
// are not followed): the regular files whose name `is_ours` accepts and that no running write holds (their
// flock lock is free). Nothing else is touched. Returns how many were removed; a missing folder removes none.
// A folder that cannot be listed or a file that cannot be removed is an error (kind Io, the system's text),
// after the rest of the walk. Blocking file I/O.
Result<std::size_t> remove_abandoned_temporaries(
    const std::filesystem::path& folder, const std::function<bool(std::string_view)>& is_ours);

// Creates a folder and every missing ancestor; an existing folder is success.
Result<void> create_directories(const std::filesystem::path& path);

} // namespace zelvo::core
