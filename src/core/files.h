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

// Writes bytes to a new file at path, created exclusively (an existing file or link there fails the write with "File
// exists" and is left as it is) with `mode` before the umask. On failure the file is removed again. Nothing is
// synced: this is for private working files that a crash may lose, not for files that matter.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes,
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

// The replacement of a file whose new content another writer puts into a file by its name (a renderer printing
// into a path it is handed), through a private folder beside the file:
// - begin follows the target's symbolic links to the file they lead to (the destination; one that does not exist
//   yet is made), records the folder it is about to make (below), makes the folder "." + tag + "." + 12 ASCII
//   letters or digits (mode 0700) beside the destination, and in it the empty file temporary(), named like the
//   destination. The writer fills that file in place or replaces it by a rename of its own: whatever temporary
//   files it makes for that stay inside the folder. A destination that exists must be a regular file: a folder
//   fails with the system's "Is a directory", a named pipe, socket or device node with kNotARegularFile, and it is
//   left untouched.
// - commit gives temporary() the destination's permission bits (a new destination: those of a new file in its
//   folder, 0666 less the umask or what the folder's default ACL gives), flushes it, renames it over the destination,
//   flushes the folder and removes the private folder. As with write_file_atomically, a failure to flush the folder
//   after the rename is reported although the new content is then in place. What stands at the destination by then
//   (its links followed) is held to begin's rule again, and refused the same way.
// - discard, and the destructor of a replacement that was not committed, remove the private folder with everything
//   in it. The destination is never touched before the rename.
// The record: a file in the folder `records` (made when missing) holding the private folder's path. This object
// holds an exclusive flock(2) lock on it while it lives and removes it with the private folder, so a record that no
// process holds is what a killed process left: remove_abandoned_replacements removes it and its folder.
// Errors have kind Io and the system's text. Blocking file I/O; one replacement is used by one thread at a time.
class FileReplacement {
public:
    static Result<FileReplacement> begin(
        const std::filesystem::path& target, std::string_view tag, const std::filesystem::path& records);

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) noexcept;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    // The file the writer fills.
    const std::filesystem::path& temporary() const { return m_temporary; }
    // The file that commit replaces: the target, its links followed.
    const std::filesystem::path& destination() const { return m_destination; }

    // Called at most once, and not after discard.
    Result<void> commit();
    void discard();

private:
    FileReplacement() = default;

    std::filesystem::path m_destination;
    std::filesystem::path m_folder;
    std::filesystem::path m_temporary;
    std::filesystem::path m_record;
    int m_record_fd { -1 };
    unsigned m_new_file_mode { 0 };
};

// Whether `name` has the form of the private folders FileReplacement makes with `tag`: ".", the tag, ".", twelve
// ASCII letters or digits.
bool is_replacement_folder(std::string_view name, std::string_view tag);

// Removes what replacements left that ended without commit or discard (their process was killed): for each record
// in `records` that no process holds, the private folder it names (only a folder of the form is_replacement_folder
// accepts for `tag`, its tree removed without following links) and then the record. A record naming anything else is
// removed alone. Returns how many records were removed; a missing folder removes none. A folder that cannot be
// listed or removed is an error (kind Io, the system's text), after the rest; the record of a folder that could not
// be removed is kept for the next time. Blocking file I/O.
Result<std::size_t> remove_abandoned_replacements(const std::filesystem::path& records, std::string_view tag);

} // namespace zelvo::core
