#include "core/files.h"

#include "core/remove_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::core {

namespace {

// A private code (no errno value is negative) for a file that is not a regular one.
constexpr int kNotRegular = -1;

// Closes a descriptor on every path out of a function unless released.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(other.release())
    {
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(m_fd, -1); }

    // Closes now and reports the result: on some file systems a write error only shows at close.
    int close_checked()
    {
        int fd = m_fd;
        m_fd = -1;
        // No retry on EINTR: Linux has released the descriptor whatever close returned.
        return ::close(fd);
    }

private:
    int m_fd;
};

int open_retrying(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int fsync_retrying(int fd)
{
    int result;
    do {
        result = ::fsync(fd);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Reads to the end of a regular file of at most `max_bytes`; 0 on success, else an errno value (EFBIG when the
// file holds more). The size from fstat is checked first, so a huge or sparse file is refused unread; the
// read itself stops one byte past the bound, for a file that grows meanwhile.
int read_all(int fd, std::uint64_t max_bytes, std::string& out)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return errno;
    if (S_ISDIR(info.st_mode))
        return EISDIR;
    if (!S_ISREG(info.st_mode))
        return kNotRegular;
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
        return EFBIG;
    out.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        std::uint64_t room = max_bytes - out.size() + 1;
        ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room)));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            return 0;
        if (static_cast<std::uint64_t>(got) >= room)
            return EFBIG;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// The error of a failed read: the bound's and the file type's own texts, else the system's.
Error read_error(int code)
{
    if (code == EFBIG)
        return Error(ErrorKind::Io, std::string(kFileTooLarge));
    if (code == kNotRegular)
        return Error(ErrorKind::Io, std::string(kNotARegularFile));
    return Error::from_errno(code);
}

// Writes every byte, resuming after short writes; 0 on success, else an errno value.
int write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (put == 0)
            return EIO; // a regular file that accepts nothing would loop forever
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return 0;
}

// Takes the exclusive flock lock that marks a temporary file as held by a running write (see
// remove_abandoned_temporaries). A file system without flock locks cannot mark it; the write goes on unmarked.
void lock_temporary(int fd)
{
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX);
    } while (locked < 0 && errno == EINTR);
}

// Creates the temporary file `temporary` already marked: made without a name in `folder` (O_TMPFILE), locked,
// then given its name (linkat through /proc/self/fd), so that no sweep can find it unlocked. The name is taken
// exclusively, as O_EXCL would: a file or link already there fails with EEXIST and is left alone. `mode` as
// open() takes it (the umask applies). Returns the descriptor, or -1 with errno set; ENOTSUP when the kernel,
// the file system or a missing /proc cannot make it so (the caller then creates the file by its name).
int create_locked_temporary(const std::filesystem::path& folder, const std::filesystem::path& temporary, mode_t mode)
{
    FileDescriptor fd(open_retrying(folder.c_str(), O_TMPFILE | O_WRONLY, mode));
    if (fd.get() < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            errno = ENOTSUP;
        return -1;
    }
    lock_temporary(fd.get());
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
    if (::linkat(AT_FDCWD, link, AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) < 0) {
        // No /proc (ENOENT), or one that links the magic link itself rather than the file (EXDEV).
        if (errno == ENOENT || errno == EXDEV)
            errno = ENOTSUP;
        return -1;
    }
    return fd.release();
}

// Creates the temporary file `temporary` exclusively (O_EXCL's rule): already locked where
// create_locked_temporary can make it so (`locked` true), else by its name (`locked` false: the caller claims it
// with claim_temporary). Returns the descriptor, or -1 with errno set.
int create_temporary(
    const std::filesystem::path& folder, const std::filesystem::path& temporary, mode_t mode, bool& locked)
{
    int fd = create_locked_temporary(folder, temporary, mode);
    locked = fd >= 0;
    if (fd < 0 && errno == ENOTSUP)
        fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    return fd;
}

// Opens a new file next to the target, named ".<name>.XXXXXX.tmp" with six random letters or digits, created
// exclusively so that it is never a file another writer (or an attacker's symbolic link) already holds, with
// `mode` so that the process's umask applies, as for any other new file; `locked` as create_temporary sets it.
// Returns the descriptor, or -1 with errno set.
// `count` random ASCII letters and digits: the unique part of a temporary name (not a secret).
std::string random_letters(std::size_t count)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator { std::random_device {}() };
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string random(count, 'X');
    for (auto& c : random)
        c = alphabet[pick(generator)];
    return random;
}

bool is_letter_or_digit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int create_unique_temporary(const std::filesystem::path& folder, const std::string& name, mode_t mode,
    std::filesystem::path& temporary, bool& locked)
{
    // ".", ".XXXXXX" and ".tmp" must fit beside the name within NAME_MAX (255 bytes).
    constexpr std::size_t name_room = 255 - 1 - 7 - 4;
    std::string stem = name.substr(0, name_room);

    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = folder / ("." + stem + "." + random_letters(6) + ".tmp");
        int fd = create_temporary(folder, temporary, mode, locked);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// How often a write starts again with a new temporary file that a sweep removed before the write could lock it.
constexpr int kClaimAttempts = 8;

// Marks a temporary file created by its name (where create_locked_temporary cannot be used) as held by a running
// write: an exclusive flock lock, which remove_abandoned_temporaries tests before it removes anything. A sweep may
// have removed the file between its creation and the lock: false then (the file has no name left), and the writer
// starts again with a new one.
bool claim_temporary(int fd)
{
    lock_temporary(fd);
    struct stat info { };
    return ::fstat(fd, &info) != 0 || info.st_nlink > 0;
}

// Flushes the folder's entry list, so that the rename itself survives a crash.
int sync_folder(const std::filesystem::path& folder)
{
    FileDescriptor dir(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
    if (dir.get() < 0)
        return errno;
    // Some file systems cannot sync a folder and say so with EINVAL; the data itself is already synced.
    if (fsync_retrying(dir.get()) < 0 && errno != EINVAL)
        return errno;
    return 0;
}

} // namespace

bool is_file_too_large(const Error& error)
{
    return error.kind() == ErrorKind::Io && error.cause() == kFileTooLarge;
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes)
{
    FileDescriptor fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK));
    if (fd.get() < 0)
        return fail(Error::from_errno(errno));
    std::string bytes;
    if (int error = read_all(fd.get(), max_bytes, bytes))
        return fail(read_error(error));
    return bytes;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, std::uint64_t max_bytes)
{
    FileDescriptor fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<std::string> {};
        return fail(Error::from_errno(errno));
    }
    std::string bytes;
    if (int error = read_all(fd.get(), max_bytes, bytes))
        return fail(read_error(error));
    return std::optional<std::string>(std::move(bytes));
}

namespace {

// The one step that replaces a file: the written temporary file is synced and closed (some file systems report a
// write error only then), renamed over path, and the folder synced. 0 or an errno value; `renamed` says whether
// the rename was done (a failure after it means only that the rename may not yet be durable).
int put_in_place(FileDescriptor& fd, const std::filesystem::path& temporary, const std::filesystem::path& path,
    const std::filesystem::path& folder, bool& renamed)
{
    renamed = false;
    if (fsync_retrying(fd.get()) < 0)
        return errno;
    // The lock of claim_temporary belongs to the open file, not to one descriptor: this second one keeps it
    // until the rename has taken the name away, so no sweep removes the file in between.
    FileDescriptor held(::dup(fd.get()));
    if (fd.close_checked() < 0 && errno != EINTR)
        return errno;
    if (::rename(temporary.c_str(), path.c_str()) < 0)
        return errno;
    renamed = true;
    return sync_folder(folder);
}

// Writes a freshly created temporary file and puts it in place. Every failure before the rename removes the
// temporary file.
Result<void> complete_atomic_write(FileDescriptor& fd, const std::filesystem::path& temporary,
    const std::filesystem::path& path, const std::filesystem::path& folder, std::string_view bytes)
{
    int error = write_all(fd.get(), bytes);
    bool renamed = false;
    if (error == 0)
        error = put_in_place(fd, temporary, path, folder, renamed);
    if (error != 0 && !renamed)
        ::unlink(temporary.c_str());
    if (error != 0)
        return fail(Error::from_errno(error));
    return {};
}

// The folder of path ("." for a bare name), or EISDIR when path names no file.
Result<std::filesystem::path> target_folder(const std::filesystem::path& path)
{
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
        return fail(Error::from_errno(EISDIR));
    std::filesystem::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    return folder;
}

} // namespace

Result<void> write_file_atomically(
    const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode)
{
    auto folder = TRY(target_folder(path));
    std::filesystem::path temporary;
    for (int attempt = 1;; ++attempt) {
        bool locked = false;
        FileDescriptor fd(
            create_unique_temporary(folder, path.filename().string(), static_cast<mode_t>(mode), temporary, locked));
        if (fd.get() < 0)
            return fail(Error::from_errno(errno));
        if (locked || claim_temporary(fd.get()) || attempt == kClaimAttempts)
            return complete_atomic_write(fd, temporary, path, folder, bytes);
    }
}

Result<void> write_file_atomically_via(const std::filesystem::path& path, std::string_view temporary_name,
    std::string_view bytes, std::filesystem::perms mode)
{
    auto folder = TRY(target_folder(path));
    if (temporary_name.empty() || temporary_name.find('/') != std::string_view::npos || temporary_name == "."
        || temporary_name == "..")
        return fail(Error::from_errno(EINVAL));
    std::filesystem::path temporary = folder / std::string(temporary_name);
    for (int attempt = 1;; ++attempt) {
        bool locked = false;
        FileDescriptor fd(create_temporary(folder, temporary, static_cast<mode_t>(mode), locked));
        if (fd.get() < 0)
            return fail(Error::from_errno(errno));
        if (locked || claim_temporary(fd.get()) || attempt == kClaimAttempts)
            return complete_atomic_write(fd, temporary, path, folder, bytes);
    }
}

Result<void> require_readable_size(std::string_view name, std::size_t size, std::uint64_t max_bytes)
{
    if (static_cast<std::uint64_t>(size) <= max_bytes)
        return {};
    return fail(Error(ErrorKind::Io,
        std::string(name) + " would hold " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes)
            + " bytes the program reads back; the file was not changed"));
}

bool is_atomic_write_temporary(std::string_view name)
{
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t random_length = 6;
    if (name.size() < 2 + 1 + random_length + suffix.size() || name.front() != '.' || !name.ends_with(suffix))
        return false;
    name.remove_suffix(suffix.size());
    const auto random = name.substr(name.size() - random_length);
    return name[name.size() - random_length - 1] == '.' && std::ranges::all_of(random, is_letter_or_digit);
}

namespace {

// Opens `path` without following a link and locks it without waiting. The descriptor is returned, holding the lock,
// only for a regular file no one else holds whose name still names the file that was locked; otherwise -1 (a
// running holder keeps it, it went meanwhile, or it cannot be told: kept either way).
FileDescriptor hold_if_abandoned(const std::filesystem::path& path)
{
    FileDescriptor fd(open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat held { };
    struct stat named { };
    if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)
        || ::flock(fd.get(), LOCK_EX | LOCK_NB) < 0 || ::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev
        || named.st_ino != held.st_ino)
        return FileDescriptor(-1);
    return fd;
}

// Removes one candidate unless a running write holds it (hold_if_abandoned): true when removed. It is removed while
// the lock is held. 0 in `error` unless removing it failed.
bool remove_if_abandoned(const std::filesystem::path& path, int& error)
{
    auto held = hold_if_abandoned(path);
    if (held.get() < 0)
        return false;
    if (::unlink(path.c_str()) < 0) {
        if (errno != ENOENT)
            error = errno;
        return false;
    }
    return true;
}

} // namespace

Result<std::size_t> remove_abandoned_temporaries(
    const std::filesystem::path& folder, const std::function<bool(std::string_view)>& is_ours)
{
    namespace fs = std::filesystem;
    std::error_code listing;
    fs::recursive_directory_iterator entry(folder, fs::directory_options::none, listing);
    if (listing == std::errc::no_such_file_or_directory)
        return std::size_t { 0 };
    std::size_t removed = 0;
    int first_error = 0;
    for (; !listing && entry != fs::recursive_directory_iterator(); entry.increment(listing)) {
        std::error_code status;
        if (entry->symlink_status(status).type() != fs::file_type::regular
            || !is_ours(entry->path().filename().string()))
            continue;
        int error = 0;
        if (remove_if_abandoned(entry->path(), error))
            ++removed;
        else if (error != 0 && first_error == 0)
            first_error = error;
    }
    if (listing)
        return fail(Error::from_errno(listing.value()));
    if (first_error != 0)
        return fail(Error::from_errno(first_error));
    return removed;
}

Result<void> write_whole_file(std::filesystem::path path, std::string bytes)
{
    return write_file_atomically(path, bytes);
}

Result<void> create_directories(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        return fail(Error::from_error_code(ec));
    return {};
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode)
{
    FileDescriptor fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode)));
    if (fd.get() < 0)
        return fail(Error::from_errno(errno));
    int error = write_all(fd.get(), bytes);
    if (error == 0 && fd.close_checked() < 0 && errno != EINTR)
        error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        return fail(Error::from_errno(error));
    }
    return {};
}

namespace {

// How many random letters a replacement's private folder and its record are named with.
constexpr std::size_t kReplacementRandomLength = 12;
// Records hold one path; anything longer than the kernel's longest path is no record of ours.
constexpr std::uint64_t kMaxRecordBytes = 4096;
constexpr std::string_view kRecordSuffix = ".record";

// Whether the kernel's rule for links in shared folders lets this process follow the link `link` (described by
// `info`): in a sticky, world-writable folder (/tmp) only a link of our own or of the folder's owner is followed, so
// another user's link there never leads a replacement onto one of our files. EACCES otherwise, as the kernel answers.
Result<void> may_follow_link(const std::filesystem::path& link, const struct stat& info)
{
    struct stat folder { };
    if (::stat(link.parent_path().c_str(), &folder) != 0)
        return fail(Error::from_errno(errno));
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    if (shared && info.st_uid != ::geteuid() && info.st_uid != folder.st_uid)
        return fail(Error::from_errno(EACCES));
    return {};
}

// Whether a replacement may put a file where `info` describes one: a folder cannot be replaced, and a named pipe,
// socket or device node is something other than a file's content, which a rename over it would silently do away
// with. The error says which.
Result<void> may_replace(const struct stat& info)
{
    if (S_ISDIR(info.st_mode))
        return fail(Error::from_errno(EISDIR));
    if (!S_ISREG(info.st_mode))
        return fail(Error(ErrorKind::Io, std::string(kNotARegularFile)));
    return {};
}

// The file `path` (absolute) leads to: its symbolic links followed (relative ones from the link's folder) as the
// kernel would follow them, at most 40 (ELOOP beyond); a missing file ends the walk there, as the file to be made.
// What the walk ends on must be a regular file (may_replace).
Result<std::filesystem::path> follow_links(std::filesystem::path path)
{
    for (int hop = 0;; ++hop) {
        struct stat info { };
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT)
                return path;
            return fail(Error::from_errno(errno));
        }
        if (!S_ISLNK(info.st_mode)) {
            TRY(may_replace(info));
            return path;
        }
        if (hop == 40)
            return fail(Error::from_errno(ELOOP));
        TRY(may_follow_link(path, info));
        std::error_code error;
        auto target = std::filesystem::read_symlink(path, error);
        if (error)
            return fail(Error::from_error_code(error));
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
}

// Creates the record `path` holding `content`, locked, synced with its folder. The descriptor (the lock's holder), or
// -1 with errno set; nothing is left on failure.
int create_record(const std::filesystem::path& records, const std::filesystem::path& path, std::string_view content)
{
    for (int attempt = 1;; ++attempt) {
        bool locked = false;
        FileDescriptor fd(create_temporary(records, path, 0600, locked));
        if (fd.get() < 0)
            return -1;
        if (!locked && !claim_temporary(fd.get()) && attempt < kClaimAttempts)
            continue;
        int error = write_all(fd.get(), content);
        if (error == 0 && fsync_retrying(fd.get()) < 0)
            error = errno;
        if (error == 0)
            error = sync_folder(records);
        if (error != 0) {
            ::unlink(path.c_str());
            errno = error;
            return -1;
        }
        return fd.release();
    }
}

} // namespace

Result<FileReplacement> FileReplacement::begin(
    const std::filesystem::path& target, std::string_view tag, const std::filesystem::path& records)
{
    if (tag.empty() || tag.find('/') != std::string_view::npos)
        return fail(Error::from_errno(EINVAL));
    FileReplacement replacement;
    // Absolute, since the record names the private folder for a start that may run elsewhere.
    std::error_code absolute_error;
    auto absolute_target = std::filesystem::absolute(target, absolute_error);
    if (absolute_error)
        return fail(Error::from_error_code(absolute_error));
    replacement.m_destination = TRY(follow_links(std::move(absolute_target)));
    auto folder = TRY(target_folder(replacement.m_destination));
    auto name = replacement.m_destination.filename();
    TRY(core::create_directories(records));
    for (int attempt = 0;; ++attempt) {
        auto random = random_letters(kReplacementRandomLength);
        auto private_folder = folder / ("." + std::string(tag) + "." + random);
        auto record = records / (random + std::string(kRecordSuffix));
        int record_fd = create_record(records, record, private_folder.native());
        if (record_fd < 0) {
            if (errno == EEXIST && attempt < 100)
                continue;
            return fail(Error::from_errno(errno));
        }
        replacement.m_record = record;
        replacement.m_record_fd = record_fd;
        if (::mkdir(private_folder.c_str(), 0700) == 0) {
            replacement.m_folder = private_folder;
            break;
        }
        int error = errno;
        replacement.discard();
        if (error != EEXIST || attempt >= 100)
            return fail(Error::from_errno(error));
    }
    // Made with 0666 so that the kernel applies the umask or the folder's default ACL: the mode a new destination
    // gets. Inside the private folder the file itself needs no narrower mode.
    replacement.m_temporary = replacement.m_folder / name;
    FileDescriptor fd(open_retrying(replacement.m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
    struct stat info { };
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
        int error = errno;
        replacement.discard();
        return fail(Error::from_errno(error));
    }
    replacement.m_new_file_mode = info.st_mode & 0777;
    return replacement;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : m_destination(std::move(other.m_destination))
    , m_folder(std::exchange(other.m_folder, {}))
    , m_temporary(std::move(other.m_temporary))
    , m_record(std::exchange(other.m_record, {}))
    , m_record_fd(std::exchange(other.m_record_fd, -1))
    , m_new_file_mode(other.m_new_file_mode)
{
}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept
{
    if (this != &other) {
        discard();
        m_destination = std::move(other.m_destination);
        m_folder = std::exchange(other.m_folder, {});
        m_temporary = std::move(other.m_temporary);
        m_record = std::exchange(other.m_record, {});
        m_record_fd = std::exchange(other.m_record_fd, -1);
        m_new_file_mode = other.m_new_file_mode;
    }
    return *this;
}

FileReplacement::~FileReplacement()
{
    discard();
}

Result<void> FileReplacement::commit()
{
    if (m_folder.empty())
        return fail(Error::from_errno(EINVAL));
    FileDescriptor fd(open_retrying(m_temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat info { };
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0)
        return fail(Error::from_errno(errno));
    if (!S_ISREG(info.st_mode))
        return fail(Error(ErrorKind::Io, std::string(kNotARegularFile)));
    // The permission bits only: a PDF has no use for set-id or sticky bits, and the new file is ours. What took the
    // destination's place while the writer worked is held to the rule begin held it to.
    struct stat replaced { };
    auto mode = static_cast<mode_t>(m_new_file_mode);
    if (::stat(m_destination.c_str(), &replaced) == 0) {
        TRY(may_replace(replaced));
        mode = replaced.st_mode & 0777;
    }
    if (::fchmod(fd.get(), mode) < 0)
        return fail(Error::from_errno(errno));
    auto folder = TRY(target_folder(m_destination));
    bool renamed = false;
    int error = put_in_place(fd, m_temporary, m_destination, folder, renamed);
    if (!renamed)
        return fail(Error::from_errno(error));
    discard();
    if (error != 0)
        return fail(Error::from_errno(error));
    return {};
}

void FileReplacement::discard()
{
    if (!m_folder.empty()) {
        // A folder that cannot be removed keeps its record, for the next start's sweep.
        if (remove_tree(m_folder))
            ::unlink(m_record.c_str());
        m_folder.clear();
    } else if (!m_record.empty()) {
        ::unlink(m_record.c_str());
    }
    m_record.clear();
    if (m_record_fd >= 0)
        ::close(std::exchange(m_record_fd, -1));
}

bool is_replacement_folder(std::string_view name, std::string_view tag)
{
    if (name.size() != 1 + tag.size() + 1 + kReplacementRandomLength || name.front() != '.'
        || name.substr(1, tag.size()) != tag || name[1 + tag.size()] != '.')
        return false;
    return std::ranges::all_of(name.substr(2 + tag.size()), is_letter_or_digit);
}

namespace {

// Whether `name` has the form of a record: twelve ASCII letters or digits, then kRecordSuffix.
bool is_record(std::string_view name)
{
    return name.size() == kReplacementRandomLength + kRecordSuffix.size() && name.ends_with(kRecordSuffix)
        && std::ranges::all_of(name.substr(0, kReplacementRandomLength), is_letter_or_digit);
}

// Removes one record and its folder unless a living replacement holds it: true when the record was removed. `error`
// is set when a removal failed.
bool remove_if_abandoned_record(const std::filesystem::path& record, std::string_view tag, std::optional<Error>& error)
{
    auto fd = hold_if_abandoned(record);
    if (fd.get() < 0)
        return false;
    std::string content;
    if (read_all(fd.get(), kMaxRecordBytes, content) == 0 && !content.empty()) {
        std::filesystem::path folder(content);
        // Only a folder of ours: should ours have gone and another user made one of that name since, it stays.
        struct stat found { };
        if (folder.is_absolute() && is_replacement_folder(folder.filename().native(), tag)
            && ::lstat(folder.c_str(), &found) == 0 && S_ISDIR(found.st_mode) && found.st_uid == ::geteuid()) {
            if (auto removed = remove_tree(folder); !removed) {
                error = removed.error();
                return false;
            }
        }
    }
    if (::unlink(record.c_str()) < 0) {
        if (errno != ENOENT)
            error = Error::from_errno(errno);
        return false;
    }
    return true;
}

} // namespace

Result<std::size_t> remove_abandoned_replacements(const std::filesystem::path& records, std::string_view tag)
{
    namespace fs = std::filesystem;
    std::error_code listing;
    fs::directory_iterator entry(records, listing);
    if (listing == std::errc::no_such_file_or_directory)
        return std::size_t { 0 };
    std::size_t removed = 0;
    std::optional<Error> first_error;
    for (; !listing && entry != fs::directory_iterator(); entry.increment(listing)) {
        std::error_code status;
        if (entry->symlink_status(status).type() != fs::file_type::regular
            || !is_record(entry->path().filename().native()))
            continue;
        std::optional<Error> error;
        if (remove_if_abandoned_record(entry->path(), tag, error))
            ++removed;
        else if (error && !first_error)
            first_error = std::move(error);
    }
    if (listing)
        return fail(Error::from_errno(listing.value()));
    if (first_error)
        return fail(std::move(*first_error));
    return removed;
}

} // namespace zelvo::core
