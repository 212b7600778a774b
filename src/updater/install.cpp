#include "updater/install.h"

#include "core/remove_tree.h"
#include "core/uuid.h"
#include "updater/archive_library.h"
#include "updater/package_members.h"
#include "updater/semver.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::updater {

namespace fs = std::filesystem;

namespace {

Error install_error(std::string text)
{
    return Error(ErrorKind::Message, std::move(text));
}

// The removal of a tree of the install folder (an unpacking folder, a leftover, a version folder): the program's own,
// so it goes whatever modes the folders were given, also by a package that an earlier version unpacked as it came.
Result<void> remove_own_tree(const fs::path& path)
{
    return core::remove_tree(path, core::FolderModes::OpenToOwner);
}

// A member as the checks see it.
PackageEntry package_entry(archive_entry* entry)
{
    auto text = [](const char* value) { return std::string(value ? value : ""); };
    PackageEntry member { .name = text(archive_entry_pathname(entry)) };
    if (const char* link = archive_entry_hardlink(entry)) {
        member.kind = PackageEntry::Kind::Hardlink;
        member.link = link;
        return member;
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        member.kind = PackageEntry::Kind::File;
        break;
    case AE_IFDIR:
        member.kind = PackageEntry::Kind::Folder;
        break;
    case AE_IFLNK:
        member.kind = PackageEntry::Kind::Symlink;
        member.link = text(archive_entry_symlink(entry));
        break;
    default:
        member.kind = PackageEntry::Kind::Other;
    }
    return member;
}

// libarchive turns a header's names into the character set of the calling thread's locale: the C locale (ASCII)
// where nothing set another, else the user's, which the toolkit sets and which may be of another character set. A
// pax header's UTF-8 name then cannot be turned into it (the reader warns and the package is refused), or turns into
// other bytes. While this object lives the thread reads and writes names in a UTF-8 locale of its own, so a name on
// disk is the package's own UTF-8 bytes whatever the process's locale (which is left alone: other threads keep
// theirs). A name whose bytes are not UTF-8 then reaches the member checks as it is, and they refuse it. One thread;
// false when the system has no such locale (glibc builds C.UTF-8 in since 2.35).
class Utf8Names {
public:
    Utf8Names()
    {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8)
            m_previous = uselocale(utf8);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;
    ~Utf8Names()
    {
        if (m_previous)
            uselocale(m_previous);
    }
    explicit operator bool() const { return m_previous != nullptr; }

private:
    locale_t m_previous = nullptr;
};

struct ReadArchive {
    archive* handle = archive_read_new();
    ~ReadArchive() { archive_read_free(handle); }
};
struct WriteDisk {
    archive* handle = archive_write_disk_new();
    ~WriteDisk() { archive_write_free(handle); }
};

// Checks every member, then writes them below `target` (which exists and is empty).
Result<void> unpack(const fs::path& package, const fs::path& target)
{
    TRY(load_archive_library());
    Utf8Names names;
    if (!names)
        return fail(install_error("could not read the package's names as UTF-8: the system has no locale C.UTF-8"));
    // First pass: refuse the package before anything is written.
    {
        ReadArchive reader;
        archive_read_support_filter_gzip(reader.handle);
        archive_read_support_format_tar(reader.handle);
        if (archive_read_open_filename(reader.handle, package.c_str(), 64 * 1024) != ARCHIVE_OK)
            return fail(
                install_error(fmt::format("the package is no .tar.gz: {}", archive_error_string(reader.handle))));
        PackageMemberCheck check;
        archive_entry* entry = nullptr;
        int status = ARCHIVE_OK;
        while ((status = archive_read_next_header(reader.handle, &entry)) == ARCHIVE_OK)
            TRY(check.add(package_entry(entry)));
        // A header text that says it is UTF-8 and is not (a pax record's name) is a warning of the reader, which
        // keeps the name's bytes: such a name is refused as any name that is not UTF-8.
        if (status == ARCHIVE_WARN)
            if (const char* name = archive_entry_pathname(entry))
                TRY(check_utf8_name(name));
        if (status != ARCHIVE_EOF)
            return fail(install_error(fmt::format("the package is damaged: {}", archive_error_string(reader.handle))));
    }

    ReadArchive reader;
    archive_read_support_filter_gzip(reader.handle);
    archive_read_support_format_tar(reader.handle);
    WriteDisk writer;
    // Names are made absolute below (inside `target`), so the absolute-name guard is ours (above); links are
    // never followed while writing, and ".." is refused again.
    archive_write_disk_set_options(writer.handle,
        ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT
            | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(reader.handle, package.c_str(), 64 * 1024) != ARCHIVE_OK)
        return fail(install_error(fmt::format("the package cannot be read: {}", archive_error_string(reader.handle))));
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.handle, &entry)) == ARCHIVE_OK) {
        archive_entry_set_pathname(entry, (target / archive_entry_pathname(entry)).c_str());
        if (const char* link = archive_entry_hardlink(entry))
            archive_entry_set_hardlink(entry, (target / link).c_str());
        // No set-user or set-group bits from a download. A folder is the owner's to read, change and enter whatever
        // its mode in the package: the checks after the unpacking look into it, and a tree that is refused, or
        // replaced by a later update, must be removable.
        auto mode = archive_entry_perm(entry) & 0777;
        if (archive_entry_filetype(entry) == AE_IFDIR)
            mode |= 0700;
        archive_entry_set_perm(entry, mode);
        if (archive_write_header(writer.handle, entry) != ARCHIVE_OK)
            return fail(
                install_error(fmt::format("could not unpack the package: {}", archive_error_string(writer.handle))));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int read = ARCHIVE_OK;
        while ((read = archive_read_data_block(reader.handle, &block, &size, &offset)) == ARCHIVE_OK)
            if (archive_write_data_block(writer.handle, block, size, offset) != ARCHIVE_OK)
                return fail(install_error(
                    fmt::format("could not unpack the package: {}", archive_error_string(writer.handle))));
        if (read != ARCHIVE_EOF)
            return fail(install_error(fmt::format("the package is damaged: {}", archive_error_string(reader.handle))));
        if (archive_write_finish_entry(writer.handle) != ARCHIVE_OK)
            return fail(
                install_error(fmt::format("could not unpack the package: {}", archive_error_string(writer.handle))));
    }
    if (status != ARCHIVE_EOF)
        return fail(install_error(fmt::format("the package is damaged: {}", archive_error_string(reader.handle))));
    if (archive_write_close(writer.handle) != ARCHIVE_OK)
        return fail(
            install_error(fmt::format("could not unpack the package: {}", archive_error_string(writer.handle))));
    return {};
}

// The first four bytes of the file at `path` (fewer when it is shorter), which tell whether it is a program. A
// link is not followed.
Result<std::string> program_start(const fs::path& path)
{
    core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0)
        return fail(Error::from_errno(errno));
    std::string start(4, '\0');
    std::size_t got = 0;
    while (got < start.size()) {
        auto count = ::read(file.get(), start.data() + got, start.size() - got);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return fail(Error::from_errno(errno));
        if (count == 0)
            break;
        got += static_cast<std::size_t>(count);
    }
    start.resize(got);
    return start;
}

// Refuses an unpacked tree that the launcher could not start: bin/<program> must be an executable regular file in a
// folder bin, neither of them a link, whose first bytes are those of a program the system starts: the ELF magic or
// an interpreter line ("#!"). The program a link leads to would run, but it finds its install from /proc/self/exe, the
// file the link leads to, and counts as a per-user install only at <root>/<version>/bin (running_install): it could
// not update itself again. An empty file or text would pass the other checks and then start nothing, at every start.
// Whether the program runs is not asked beyond its first bytes: only running it would tell, and nothing of a package
// runs before the switch.
Result<void> check_startable(const fs::path& tree, const std::string& program)
{
    auto refuse = [](std::string_view fault) {
        return fail(install_error(fmt::format("the package cannot start: {}", fault)));
    };
    std::error_code ec;
    auto bin = fs::symlink_status(tree / "bin", ec).type();
    if (bin == fs::file_type::symlink)
        return refuse("its bin is a link, not a folder");
    if (bin != fs::file_type::directory)
        return refuse("it holds no folder bin");
    const auto name = fmt::format("bin/{}", program);
    auto status = fs::symlink_status(tree / name, ec);
    if (status.type() == fs::file_type::not_found)
        return refuse(fmt::format("it holds no {}", name));
    if (ec)
        return refuse(fmt::format("its {} cannot be read: {}", name, ec.message()));
    if (status.type() != fs::file_type::regular)
        return refuse(fmt::format("its {} is no regular file", name));
    if ((status.permissions() & fs::perms::owner_exec) == fs::perms::none)
        return refuse(fmt::format("its {} is not executable", name));
    auto first = program_start(tree / name);
    if (!first)
        return refuse(fmt::format("its {} cannot be read: {}", name, first.error().text()));
    if (first->empty())
        return refuse(fmt::format("its {} is empty", name));
    if (!first->starts_with("#!") && *first != "\177ELF")
        return refuse(fmt::format("its {} is no program: it starts with neither \"#!\" nor the ELF magic", name));
    return {};
}

std::string read_version_file(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto value = text.str();
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
        value.pop_back();
    return value;
}

// Removes the version folders other than `keep_new` and `keep_previous`; failures leave a folder behind, no more.
void remove_older_versions(const InstallLayout& layout, const fs::path& keep_new, const fs::path& keep_previous)
{
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(layout.root, ec)) {
        auto name = item.path().filename().string();
        if (!SemVer::parse(name) || item.is_symlink(ec) || !item.is_directory(ec))
            continue;
        if (item.path() == keep_new || item.path() == keep_previous)
            continue;
        (void)remove_own_tree(item.path());
    }
}

} // namespace

Result<InstallHold> InstallHold::take(const fs::path& root)
{
    core::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return fail(install_error(fmt::format("could not open {}: {}", root.string(), std::strerror(errno))));
    while (::flock(folder.get(), LOCK_EX) < 0 && errno == EINTR) { }
    return InstallHold(std::move(folder));
}

std::optional<InstallHold> InstallHold::try_take(const fs::path& root)
{
    core::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return std::nullopt;
    // Only an installation's lock stops it; where the file system has no locks it goes on without, as take() does.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK)
        return std::nullopt;
    return InstallHold(std::move(folder));
}

bool is_install_leftover(std::string_view name, bool is_file, bool is_folder, bool is_link)
{
    auto made_as = [&](std::string_view prefix, bool type) {
        return type && name.starts_with(prefix) && core::is_uuid_text(name.substr(prefix.size()));
    };
    return made_as(kDownloadPrefix, is_file) || made_as(kUnpackingPrefix, is_folder) || made_as(kSwitchPrefix, is_link);
}

Result<std::size_t> remove_install_leftovers(const fs::path& root, const InstallHold&)
{
    std::error_code listing;
    fs::directory_iterator entry(root, listing);
    if (listing == std::errc::no_such_file_or_directory)
        return std::size_t { 0 };
    std::size_t removed = 0;
    std::optional<Error> first_error;
    for (; !listing && entry != fs::directory_iterator(); entry.increment(listing)) {
        std::error_code ignored;
        auto type = entry->symlink_status(ignored).type();
        if (!is_install_leftover(entry->path().filename().string(), type == fs::file_type::regular,
                type == fs::file_type::directory, type == fs::file_type::symlink))
            continue;
        if (auto gone = remove_own_tree(entry->path()); gone)
            ++removed;
        else if (!first_error)
            first_error = gone.error();
    }
    if (listing)
        return fail(Error::from_error_code(listing));
    if (first_error)
        return fail(*first_error);
    return removed;
}

Result<InstallLayout> running_install(const fs::path& local_data)
{
    auto refuse = [] {
        return fail(install_error("this copy of Zelvo was not installed per user with its launcher (it is "
                                  "package-managed or a development build); update it the way it was installed"));
    };
    std::error_code ec;
    auto exe = fs::canonical("/proc/self/exe", ec);
    auto root = fs::canonical(local_data / "app", ec);
    if (ec || exe.empty())
        return refuse();
    auto bin = exe.parent_path();
    auto version_folder = bin.parent_path();
    if (bin.filename() != "bin" || version_folder.parent_path() != root
        || !SemVer::parse(version_folder.filename().string()))
        return refuse();
    InstallLayout layout { root, exe.filename().string() };
    if (!fs::is_regular_file(layout.launcher(), ec))
        return refuse();
    return layout;
}

std::optional<SemVer> current_version(const InstallLayout& layout)
{
    std::error_code ec;
    auto current = fs::canonical(layout.current(), ec);
    if (ec || current.parent_path() != layout.root || !fs::is_directory(current, ec))
        return std::nullopt;
    auto version = SemVer::parse(current.filename().string());
    if (!version)
        return std::nullopt;
    return std::move(*version);
}

Result<void> install_package(const InstallLayout& layout, const fs::path& package, std::string_view version)
{
    auto folder = layout.root / std::string(version);
    auto staging = layout.root / fmt::format("{}{}", kUnpackingPrefix, TRY(core::uuid_v4()));
    std::error_code ec;
    if (!fs::create_directory(staging, ec))
        return fail(install_error(fmt::format("could not make {}: {}", staging.string(), ec.message())));
    auto cleanup = [&] { (void)remove_own_tree(staging); };

    if (auto unpacked = unpack(package, staging); !unpacked) {
        cleanup();
        return fail(unpacked.error());
    }
    auto found = read_version_file(staging / "VERSION");
    if (found != version) {
        cleanup();
        return fail(install_error(fmt::format("the package holds version \"{}\", not the offered {}", found, version)));
    }
    if (auto startable = check_startable(staging, layout.program); !startable) {
        cleanup();
        return fail(startable.error());
    }

    auto previous = fs::canonical(layout.current(), ec);
    if (ec)
        previous.clear();
    if (fs::exists(folder, ec) && folder != previous)
        (void)remove_own_tree(folder);
    if (folder == previous) {
        cleanup();
        return fail(install_error(fmt::format("version {} is the one installed already", version)));
    }
    fs::rename(staging, folder, ec);
    if (ec) {
        cleanup();
        return fail(install_error(fmt::format("could not move the new version into place: {}", ec.message())));
    }
    // The switch: a new link beside "current", renamed over it in one step.
    auto link = layout.root / fmt::format("{}{}", kSwitchPrefix, TRY(core::uuid_v4()));
    fs::create_directory_symlink(fs::path(std::string(version)), link, ec);
    if (!ec)
        fs::rename(link, layout.current(), ec);
    if (ec) {
        fs::remove(link, ec);
        (void)remove_own_tree(folder);
        return fail(install_error(fmt::format("could not switch to the new version: {}", ec.message())));
    }
    remove_older_versions(layout, folder, previous);
    return {};
}

} // namespace zelvo::updater
