#include "core/remove_tree.h"

#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::core {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The names in an open folder, "." and ".." left out. Reads through a duplicate of the descriptor, so the
// caller's descriptor stays open for the unlinkat calls that follow.
Result<std::vector<std::string>> list_names(int folder_fd)
{
    int copy = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return fail(Error::from_errno(errno));
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
        int error = errno;
        ::close(copy);
        return fail(Error::from_errno(error));
    }
    // The duplicate shares the file offset with the original; start from the first entry whatever was read
    // before.
    ::rewinddir(stream);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(stream);
        if (!entry)
            break;
        std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    int error = errno;
    ::closedir(stream);
    if (error)
        return fail(Error::from_errno(error));
    return names;
}

Result<void> remove_entry(int parent_fd, const char* name, int depth, FolderModes modes)
{
    struct stat info { };
    if (::fstatat(parent_fd, name, &info, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno == ENOENT)
            return {};
        return fail(Error::from_errno(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parent_fd, name, 0) < 0 && errno != ENOENT)
            return fail(Error::from_errno(errno));
        return {};
    }
    if (depth > kMaxRemoveDepth)
        return fail(Error(ErrorKind::Io, "the folder tree is nested too deeply to remove"));
    if (modes == FolderModes::OpenToOwner && (info.st_mode & S_IRWXU) != S_IRWXU
        && ::fchmodat(parent_fd, name, (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) < 0) {
        // Not the removal's failure: the openat below, or the removal of what the folder holds, then reports what
        // keeps the folder.
    }

    Descriptor folder(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        int error = errno;
        if (error == ENOENT)
            return {};
        // Between fstatat and openat the directory became a link (ELOOP) or a file (ENOTDIR): it is no longer
        // a folder of ours to empty, so it goes as one entry.
        if (error == ELOOP || error == ENOTDIR) {
            if (::unlinkat(parent_fd, name, 0) < 0 && errno != ENOENT)
                return fail(Error::from_errno(errno));
            return {};
        }
        return fail(Error::from_errno(error));
    }
    auto names = TRY(list_names(folder.get()));
    for (const auto& child : names)
        TRY(remove_entry(folder.get(), child.c_str(), depth + 1, modes));
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) < 0 && errno != ENOENT)
        return fail(Error::from_errno(errno));
    return {};
}

} // namespace

Result<void> remove_tree(const std::filesystem::path& path, FolderModes modes)
{
    if (path.empty())
        return fail(Error::from_errno(ENOENT));
    // "a/b/" names the folder b: drop the trailing separator so that the last component is its name.
    std::filesystem::path target = path;
    if (!target.has_filename() && target.has_parent_path() && target != target.root_path())
        target = target.parent_path();
    auto name = target.filename().string();
    // "/", "." and ".." name no entry that can be unlinked from a parent.
    if (name.empty() || name == "." || name == "..")
        return fail(Error::from_errno(EINVAL));

    auto parent = target.parent_path();
    if (parent.empty())
        parent = ".";
    Descriptor parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return fail(Error::from_errno(errno));
    }
    return remove_entry(parent_fd.get(), name.c_str(), 0, modes);
}

} // namespace zelvo::core
