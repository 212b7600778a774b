#include "tools/connectors/filesystem/filesystem_ops.h"

#include "core/crypto.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "tools/connectors/filesystem/glob.h"
#include "tools/path_guard/path_guard.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace zelvo::tools::connectors::filesystem {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::size_t kSniffBytes = 16;
constexpr std::size_t kBinaryProbeBytes = 512;
constexpr std::size_t kSnippetBefore = 250;
constexpr std::size_t kSnippetLength = 500;
constexpr std::uint64_t kDefaultMaxResults = 20;
constexpr std::string_view kWriteDisabled = "file editing is disabled in Zelvo settings";
constexpr std::string_view kLimitText = "5242880";

std::string errno_text(int code)
{
    return std::error_code(code, std::generic_category()).message();
}

using Fd = core::UniqueFd;

// ---- reading the input ----

const Json* member(const Json& input, std::string_view key)
{
    if (!input.is_object())
        return nullptr;
    auto it = input.find(std::string(key));
    return it == input.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& input, std::string_view key)
{
    const Json* value = member(input, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// A non-negative whole number; anything else counts as absent.
std::optional<std::uint64_t> count_member(const Json& input, std::string_view key)
{
    const Json* value = member(input, key);
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
    }
    if (value->is_number_float()) {
        double d = value->get<double>();
        if (d >= 0 && d < 1.8e19 && static_cast<double>(static_cast<std::uint64_t>(d)) == d)
            return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// ---- text ----

// `text` lower-cased code point by code point (Unicode simple lower-case mapping); `origin`, when given, receives
// for every output byte the offset in `text` of the character it came from. `text` must be valid UTF-8.
std::string lower_case(std::string_view text, std::vector<std::size_t>* origin)
{
    std::string out;
    out.reserve(text.size());
    if (origin)
        origin->clear();
    const bool ascii
        = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        // The fast path: one byte per character, so offsets need no table.
        for (char c : text)
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        if (data[i] < 0x80) {
            const char c = static_cast<char>(data[i++]);
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            if (origin)
                origin->push_back(static_cast<std::size_t>(start));
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(data, i, length, c);
        if (c < 0)
            c = 0xFFFD;
        const UChar32 lower = u_tolower(c);
        std::array<std::uint8_t, 4> encoded {};
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(encoded.data(), n, lower);
        out.append(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
        if (origin)
            origin->insert(origin->end(), static_cast<std::size_t>(n), static_cast<std::size_t>(start));
    }
    return out;
}

// A path as reply text: Linux names are bytes, and a reply is JSON, so each invalid UTF-8 part becomes U+FFFD.
std::string display(const fs::path& path)
{
    return core::utf8_lossy(path.native());
}

// ---- opening what the guard answered ----

// Opens the guarded path without following a final link and without blocking (a FIFO never holds the call), and
// checks the descriptor's own path against the roots again.
ToolResult<Fd> open_guarded(const FilesystemScope& scope, const fs::path& path, int flags)
{
    Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return tl::unexpected(ToolError::execution_failed(errno_text(errno)));
    TRY(verify_opened(scope.allowed_roots, scope.protected_dirs, fd.get()));
    return fd;
}

ToolResult<struct stat> stat_fd(int fd)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return tl::unexpected(ToolError::execution_failed(errno_text(errno)));
    return info;
}

// Reads up to `limit` bytes from `offset` on, stopping early at the end of the file.
ToolResult<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t limit)
{
    std::string out;
    out.resize(static_cast<std::size_t>(limit));
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(ToolError::execution_failed(errno_text(errno)));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

ToolResult<void> require_write_switch(const FilesystemScope& scope)
{
    if (!scope.write_switch)
        return tl::unexpected(ToolError::access_denied("Filesystem write permissions are unavailable."));
    if (!scope.write_switch->enabled())
        return tl::unexpected(ToolError::access_denied(std::string(kWriteDisabled)));
    return {};
}

// Opens the folder that holds `path` without following a link and checks it against the roots again. Writes go
// through this descriptor, so a folder swapped for a link after the check is never written through.
ToolResult<Fd> open_parent_guarded(const FilesystemScope& scope, const fs::path& path, int& open_errno)
{
    Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        open_errno = errno;
        return tl::unexpected(ToolError::execution_failed(errno_text(errno)));
    }
    TRY(verify_opened(scope.allowed_roots, scope.protected_dirs, dir.get()));
    return dir;
}

// The file `name` of the open folder gets `content` as its whole new content: a new temporary file beside it
// (created exclusively, never through a link), given `mode`, synced, renamed over the old one, and the folder
// synced. On failure the temporary file is removed and the old file is untouched.
ToolResult<void> replace_file(int dir, const std::string& name, std::string_view content, fs::perms mode)
{
    auto suffix = core::random_bytes(6);
    if (!suffix)
        return tl::unexpected(ToolError::execution_failed(suffix.error().text()));
    const std::string temporary = "." + name + "." + core::hex_lower(*suffix) + ".tmp";
    Fd out(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return tl::unexpected(ToolError::execution_failed(errno_text(errno)));
    auto fail = [&](int code) -> ToolResult<void> {
        ::unlinkat(dir, temporary.c_str(), 0);
        return tl::unexpected(ToolError::execution_failed(errno_text(code)));
    };
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(out.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(out.get(), static_cast<mode_t>(mode) & 07777) != 0 || ::fsync(out.get()) != 0)
        return fail(errno);
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0)
        return fail(errno);
    if (::fsync(dir) != 0)
        return tl::unexpected(ToolError::execution_failed(errno_text(errno)));
    return {};
}

// ---- fs_search ----

// Whether the real path of an open descriptor (as the kernel reports it) is exactly `expected`.
bool opened_at(int fd, const std::string& expected)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string real(expected.size() + 1, '\0');
    const ssize_t n = ::readlink(link.c_str(), real.data(), real.size());
    return n >= 0 && static_cast<std::size_t>(n) == expected.size() && real.compare(0, expected.size(), expected) == 0;
}

// What a walked entry is, from the folder listing (links are never followed).
enum class EntryKind { Directory, Regular, Link, Other };

// One entry of a walk: its path as the search reports it, its final name, its kind, and the folder descriptor it
// can be opened relative to (AT_FDCWD with the whole path for the root itself).
struct WalkEntry {
    const std::string& path;
    std::string_view name;
    EntryKind kind;
    int dir_fd;
    const char* open_name;
};

// The components of a comparison key ("/a/b" -> "a", "b").
std::vector<std::string> key_parts(const std::string& key)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < key.size()) {
        std::size_t stop = key.find('/', start);
        if (stop == std::string::npos)
            stop = key.size();
        if (stop > start)
            parts.push_back(key.substr(start, stop - start));
        start = stop + 1;
    }
    return parts;
}

class Search {
public:
    Search(const FilesystemScope& scope, std::size_t limit, const std::atomic<bool>& cancelled)
        : m_limit(limit)
        , m_cancelled(cancelled)
        , m_scope(scope)
        , m_deadline(scope.clock->monotonic_now() + kSearchTimeLimit)
    {
        for (const auto& dir : canonicalize_protected_paths(scope.protected_dirs))
            m_protected_keys.push_back(key_parts(path_comparison_key(dir)));
    }

    // Walks `root`: the root itself first, then depth-first below it, links reported but never entered. Each
    // folder is opened relative to its parent's descriptor without following a link and read through that
    // descriptor, the kinds come from the listing, so no entry costs a lookup of its whole path. Protected folders
    // are compared only inside folders that lead to one (below any other folder none can lie).
    template <class Visit> void walk(const fs::path& root, Visit&& visit)
    {
        if (done())
            return;
        // The root is opened as every folder below it: without following a link. Its descriptor must name the
        // path the guard answered, or else pass the guard itself; a root swapped for a link or moved meanwhile
        // lists nothing outside the roots.
        Fd root_path(::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (root_path.get() < 0)
            return;
        struct stat root_info { };
        if (::fstat(root_path.get(), &root_info) != 0 || S_ISLNK(root_info.st_mode))
            return;
        std::string root_text = root.string();
        if (!opened_at(root_path.get(), root_text)) {
            auto placed = verify_opened(m_scope.allowed_roots, m_scope.protected_dirs, root_path.get());
            if (!placed)
                return;
            root_text = placed->string();
        }
        const std::vector<std::string> root_key = key_parts(path_comparison_key(fs::path(root_text)));
        if (inside_protected(root_key))
            return;
        const EntryKind root_kind = S_ISDIR(root_info.st_mode) ? EntryKind::Directory
            : S_ISREG(root_info.st_mode)                       ? EntryKind::Regular
                                                               : EntryKind::Other;
        visit(WalkEntry { root_text, final_name_of(root_text), root_kind, AT_FDCWD, root_text.c_str() });
        if (root_kind != EntryKind::Directory || done())
            return;
        Fd root_fd(::openat(root_path.get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (root_fd.get() < 0)
            return;

        struct Folder {
            DIR* listing;
            std::string path;
            bool leads_to_protected;
        };
        std::vector<Folder> stack;
        auto enter = [&](Fd fd, std::string path, bool leads_to_protected) {
            DIR* listing = ::fdopendir(fd.get());
            if (!listing)
                return;
            (void)fd.release();
            stack.push_back(Folder { listing, std::move(path), leads_to_protected });
        };
        enter(std::move(root_fd), root_text, leads_to_protected(root_key));
        std::string path;
        while (!stack.empty() && !done()) {
            Folder& folder = stack.back();
            errno = 0;
            const dirent* entry = ::readdir(folder.listing);
            if (!entry) {
                // The end of the listing, or a listing that broke off: the rest of the folder is dropped.
                ::closedir(folder.listing);
                stack.pop_back();
                continue;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const int dir_fd = ::dirfd(folder.listing);
            EntryKind kind = kind_of(entry->d_type);
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info { };
                if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                kind = S_ISDIR(info.st_mode) ? EntryKind::Directory
                    : S_ISREG(info.st_mode)  ? EntryKind::Regular
                    : S_ISLNK(info.st_mode)  ? EntryKind::Link
                                             : EntryKind::Other;
            }
            path = folder.path;
            if (path.empty() || path.back() != '/')
                path += '/';
            path += name;
            bool leads = false;
            if (folder.leads_to_protected) {
                const auto key = key_parts(path_comparison_key(fs::path(path)));
                if (inside_protected(key))
                    continue;
                leads = leads_to_protected(key);
            }
            visit(WalkEntry { path, name, kind, dir_fd, entry->d_name });
            if (kind == EntryKind::Directory && !done()) {
                Fd child(::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (child.get() >= 0)
                    enter(std::move(child), path, leads);
            }
        }
        for (auto& folder : stack)
            ::closedir(folder.listing);
    }

    // Whether the walk ends here: the limit is reached, the call was dropped, or the time limit has passed.
    bool done()
    {
        if (m_results.size() >= m_limit || m_cancelled.load(std::memory_order_relaxed))
            return true;
        if (!m_timed_out && m_scope.clock->monotonic_now() >= m_deadline)
            m_timed_out = true;
        return m_timed_out;
    }
    // Whether the search ended because its time limit passed.
    bool timed_out() const { return m_timed_out; }
    Json& results() { return m_results; }
    const FilesystemScope& scope() const { return m_scope; }
    const std::atomic<bool>& cancelled() const { return m_cancelled; }
    std::size_t limit() const { return m_limit; }

private:
    static EntryKind kind_of(unsigned char type)
    {
        switch (type) {
        case DT_DIR:
            return EntryKind::Directory;
        case DT_REG:
            return EntryKind::Regular;
        case DT_LNK:
            return EntryKind::Link;
        default:
            return EntryKind::Other;
        }
    }

    static std::string_view final_name_of(const std::string& path)
    {
        const auto slash = path.find_last_of('/');
        return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    }

    // Whether a protected folder's key is a prefix of `key` (the path is, or lies inside, that folder).
    bool inside_protected(const std::vector<std::string>& key) const
    {
        for (const auto& folder : m_protected_keys) {
            if (folder.size() <= key.size() && std::equal(folder.begin(), folder.end(), key.begin()))
                return true;
        }
        return false;
    }

    // Whether `key` is a strict prefix of a protected folder's key (a protected folder lies below the path).
    bool leads_to_protected(const std::vector<std::string>& key) const
    {
        for (const auto& folder : m_protected_keys) {
            if (folder.size() > key.size() && std::equal(key.begin(), key.end(), folder.begin()))
                return true;
        }
        return false;
    }

    std::size_t m_limit;
    const std::atomic<bool>& m_cancelled;
    std::vector<std::vector<std::string>> m_protected_keys;
    const FilesystemScope& m_scope;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_timed_out { false };
    Json m_results = Json::array();
};

// What a content search keeps from file to file: the lower-cased query, and the buffers each file is read and
// lower-cased into. The buffers only grow (to the largest file searched, at most the size limit and a byte), so
// a file's bytes are written over the last one's and no file pays for clearing or allocating them.
struct ContentScan {
    std::string query;
    std::string bytes;
    std::string lowered;
};

// Reads the open file from its start into `buffer`; `size` is its size as fstat saw it. A read that comes back
// short once `size` bytes are in is the end of the file, so a file that did not change costs one read. The count
// of bytes read, or nullopt when the file grew past the size limit meanwhile. A read that fails ends the file
// where it failed, and `failed` is set.
std::optional<std::size_t> read_file(int fd, std::size_t size, std::string& buffer, bool& failed)
{
    constexpr std::size_t most = kFileSizeLimit + 1;
    if (buffer.size() < size + 1)
        buffer.resize(size + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == buffer.size()) {
            if (got >= most)
                return std::nullopt;
            buffer.resize(std::min(most, 2 * got));
        }
        const std::size_t room = std::min(buffer.size(), most) - got;
        const ssize_t n = ::read(fd, buffer.data() + got, room);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failed = true;
            return got;
        }
        if (n == 0)
            return got;
        got += static_cast<std::size_t>(n);
        if (got >= most)
            return std::nullopt;
        if (got >= size && static_cast<std::size_t>(n) < room)
            return got;
    }
}

// Writes `text` lower-cased into `out` (room for text.size() bytes) when every byte of it is ASCII; false, with
// `out` partly written, at the first block that is not. Sixteen bytes at a time in the compiler's vector type.
bool lower_ascii(std::string_view text, char* out)
{
    using Block = unsigned char __attribute__((vector_size(16)));
    auto lower
        = [](unsigned char c) { return static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0)); };
    const char* in = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    for (; i + sizeof(Block) <= size; i += sizeof(Block)) {
        Block bytes;
        std::memcpy(&bytes, in + i, sizeof bytes);
        const Block high = bytes & 0x80;
        std::array<std::uint64_t, 2> halves {};
        std::memcpy(halves.data(), &high, sizeof high);
        if ((halves[0] | halves[1]) != 0)
            return false;
        const Block upper = reinterpret_cast<Block>(static_cast<Block>(bytes - 'A') < 26);
        bytes += upper & 32;
        std::memcpy(out + i, &bytes, sizeof bytes);
    }
    unsigned char seen = 0;
    for (; i < size; ++i) {
        seen |= static_cast<unsigned char>(in[i]);
        out[i] = lower(static_cast<unsigned char>(in[i]));
    }
    return seen < 0x80;
}

// How much of `text` a line-by-line search reads: all of it when it is UTF-8, else the lines before the first
// line that is not.
std::size_t valid_lines_length(std::string_view text)
{
    if (core::is_valid_utf8(text))
        return text.size();
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        const std::size_t stop = newline == std::string_view::npos ? text.size() : newline;
        if (!core::is_valid_utf8(text.substr(start, stop - start)))
            return start;
        start = stop + 1;
    }
    return text.size();
}

// Searches one file for the lower-cased query, line by line: lines end at "\n", a "\r" before it is not part of
// the line, and each line gives at most one match. A file with a zero byte in its first block is binary and
// skipped; a line that is not UTF-8 ends the file's search. The file is read whole and lower-cased whole (a
// character's lower case never depends on its neighbours and never holds "\n" or "\r", so the lines of the
// lower-cased text are the lower-cased lines), and the line of a hit is found only when there is one.
void search_file(Search& search, ContentScan& scan, const WalkEntry& file)
{
    Fd fd(::openat(file.dir_fd, file.open_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return;
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || static_cast<std::uint64_t>(info.st_size) > kFileSizeLimit)
        return;
    bool failed = false;
    const auto got = read_file(fd.get(), static_cast<std::size_t>(info.st_size), scan.bytes, failed);
    if (!got)
        return;
    std::string_view text(scan.bytes.data(), *got);
    if (std::memchr(text.data(), '\0', std::min(text.size(), kBinaryProbeBytes)))
        return;
    if (failed) // only the lines read whole
        text = text.substr(0, text.rfind('\n') + 1);

    // For ASCII text the lower-cased copy has the same offsets; other text is lower-cased character by character.
    std::string folded;
    if (scan.lowered.size() < text.size())
        scan.lowered.resize(text.size());
    std::string_view lowered(scan.lowered.data(), text.size());
    const bool same_offsets = lower_ascii(text, scan.lowered.data());
    if (!same_offsets) {
        text = text.substr(0, valid_lines_length(text));
        folded = lower_case(text, nullptr);
        lowered = folded;
    }

    const std::string_view query = scan.query;
    // Where the next hit is looked for: always the start of a line, in the lower-cased text and in the text.
    std::size_t from = 0;
    std::size_t text_from = 0;
    std::uint64_t lines_before = 0;
    bool placed = false;
    std::vector<std::size_t> origin;
    while (from < lowered.size()) {
        const void* found = ::memmem(lowered.data() + from, lowered.size() - from, query.data(), query.size());
        if (!found)
            return;
        const auto hit = static_cast<std::size_t>(static_cast<const char*>(found) - lowered.data());
        // Step to the line holding the hit.
        std::size_t line_start = from;
        for (const void* newline; (newline = std::memchr(lowered.data() + line_start, '\n', hit - line_start));) {
            line_start = static_cast<std::size_t>(static_cast<const char*>(newline) - lowered.data()) + 1;
            ++lines_before;
            if (!same_offsets)
                text_from = text.find('\n', text_from) + 1;
        }
        std::size_t line_end = lowered.find('\n', hit);
        if (line_end == std::string_view::npos)
            line_end = lowered.size();
        std::size_t text_start = same_offsets ? line_start : text_from;
        std::size_t text_end = same_offsets ? line_end : std::min(text.find('\n', text_start), text.size());
        const std::size_t usable_end = line_end > line_start && lowered[line_end - 1] == '\r' ? line_end - 1 : line_end;
        from = line_end + 1;
        text_from = text_end + 1;
        ++lines_before;
        if (hit + query.size() > usable_end)
            continue; // the hit runs over the line's end

        // The walk opens every folder without following links, so the file is where the walk found it, inside the
        // root and outside the protected folders, unless a folder on the way was moved meanwhile. Before anything
        // of the file enters the reply its descriptor is checked (a file without a hit shows nothing).
        if (!placed) {
            if (!opened_at(fd.get(), file.path)
                && !verify_opened(search.scope().allowed_roots, search.scope().protected_dirs, fd.get()))
                return;
            placed = true;
        }
        std::string_view line = text.substr(text_start, text_end - text_start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t offset = hit - line_start;
        std::size_t at = std::min(offset, line.size());
        if (!same_offsets) {
            lower_case(line, &origin);
            if (!origin.empty())
                at = offset < origin.size() ? origin[offset] : line.size();
        }
        std::size_t start = at >= kSnippetBefore ? at - kSnippetBefore : 0;
        while (start > 0 && core::is_utf8_continuation(line[start]))
            --start;
        std::size_t end = std::min(start + kSnippetLength, line.size());
        while (end < line.size() && core::is_utf8_continuation(line[end]))
            ++end;
        Json match = Json::object();
        match["line"] = lines_before;
        match["path"] = core::utf8_lossy(file.path);
        match["snippet"] = line.substr(start, end - start);
        search.results().push_back(std::move(match));
        if (search.done())
            return;
    }
}

ToolResult<Json> fs_search(const FilesystemScope& scope, const Json& input, const std::atomic<bool>& cancelled)
{
    auto query = string_member(input, "query");
    if (!query)
        return tl::unexpected(ToolError::invalid_input("query is required"));
    if (query->size() > kMaxSearchQueryBytes)
        return tl::unexpected(
            ToolError::invalid_input("query exceeds " + std::to_string(kMaxSearchQueryBytes) + " byte limit"));
    const std::string mode = string_member(input, "mode").value_or("name");
    const std::size_t limit = static_cast<std::size_t>(
        std::min<std::uint64_t>(kSearchResultCap, count_member(input, "max_results").value_or(kDefaultMaxResults)));

    std::vector<fs::path> roots;
    if (auto root = string_member(input, "root")) {
        auto resolved = TRY(resolve_tool_path(scope.allowed_roots, scope.protected_dirs, *root, false));
        std::error_code ec;
        if (!fs::is_directory(resolved, ec))
            return tl::unexpected(ToolError::invalid_input("search root is not a directory: " + display(resolved)));
        roots.push_back(std::move(resolved));
    } else {
        TRY(require_allowed_roots(scope.allowed_roots.size()));
        for (const auto& root : scope.allowed_roots) {
            std::error_code ec;
            fs::path canonical = fs::canonical(root, ec);
            roots.push_back(ec ? root : canonical);
        }
    }

    Search search(scope, limit, cancelled);
    if (mode == "name") {
        const bool wild = query->find_first_of("*?") != std::string::npos;
        const std::string text = wild ? *query : "*" + *query + "*";
        auto pattern = GlobPattern::compile(text);
        if (!pattern)
            return tl::unexpected(ToolError::invalid_input("invalid glob pattern: " + pattern.error()));
        for (const auto& root : roots)
            search.walk(root, [&](const WalkEntry& entry) {
                // A name that is not UTF-8 is matched as the empty name.
                const std::string_view name = core::is_valid_utf8(entry.name) ? entry.name : std::string_view();
                if (pattern->matches(name)) {
                    Json match = Json::object();
                    match["name"] = name;
                    match["path"] = core::utf8_lossy(entry.path);
                    search.results().push_back(std::move(match));
                }
            });
    } else if (mode == "content") {
        ContentScan scan { .query = lower_case(*query, nullptr), .bytes = {}, .lowered = {} };
        for (const auto& root : roots)
            search.walk(root, [&](const WalkEntry& entry) {
                if (entry.kind == EntryKind::Regular)
                    search_file(search, scan, entry);
            });
    } else {
        return tl::unexpected(ToolError::invalid_input("unsupported search mode: " + mode));
    }
    if (search.timed_out())
        return tl::unexpected(
            ToolError::execution_failed("the search did not finish within " + std::to_string(kSearchTimeLimit.count())
                + " seconds; narrow the query or search a smaller folder with `root`"));
    Json result = Json::object();
    result["count"] = search.results().size();
    result["results"] = std::move(search.results());
    return result;
}

// ---- fs_read ----

std::optional<std::string_view> sniff_media_type(std::string_view head)
{
    if (head.size() >= 8 && head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
        return "image/png";
    if (head.size() >= 3 && head.substr(0, 3) == "\xFF\xD8\xFF")
        return "image/jpeg";
    if (head.size() >= 6 && (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a"))
        return "image/gif";
    if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP")
        return "image/webp";
    if (head.size() >= 2 && head.substr(0, 2) == "BM")
        return "image/bmp";
    return std::nullopt;
}

bool zero_in_probe(std::string_view bytes)
{
    return bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

ToolResult<Json> fs_read(const FilesystemScope& scope, const Json& input)
{
    auto path_text = string_member(input, "path");
    if (!path_text)
        return tl::unexpected(ToolError::invalid_input("path is required"));
    const auto path = TRY(resolve_tool_path(scope.allowed_roots, scope.protected_dirs, *path_text, false));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return tl::unexpected(ToolError::invalid_input("not a file: " + display(path)));
    const Fd fd = TRY(open_guarded(scope, path, O_RDONLY));
    const auto info = TRY(stat_fd(fd.get()));
    if (!S_ISREG(info.st_mode))
        return tl::unexpected(ToolError::invalid_input("not a file: " + display(path)));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t start = count_member(input, "start").value_or(0);
    const std::uint64_t end = count_member(input, "end").value_or(size);
    if (end < start)
        return tl::unexpected(ToolError::invalid_input("end must be >= start"));
    const auto head = TRY(read_at(fd.get(), 0, kSniffBytes));
    const auto sniffed = sniff_media_type(head);
    const std::string format = string_member(input, "format").value_or("raw");
    if (format != "raw" && format != "file")
        return tl::unexpected(ToolError::invalid_input("format must be raw or file"));

    if (format == "file") {
        if (start != 0 || end != size)
            return tl::unexpected(
                ToolError::invalid_input("File processing requires a whole file; omit start and end."));
        if (size > kFileSizeLimit)
            return tl::unexpected(ToolError::invalid_input("File exceeds the 5 MiB desktop read limit."));
        const auto bytes = TRY(read_at(fd.get(), 0, kFileSizeLimit + 1));
        if (bytes.size() > kFileSizeLimit)
            return tl::unexpected(ToolError::invalid_input("File grew beyond the 5 MiB limit."));
        std::string mime;
        if (sniffed)
            mime = *sniffed;
        else if (bytes.size() > 4 && bytes.starts_with("%PDF-"))
            mime = "application/pdf";
        else
            mime = "application/octet-stream";
        auto file_id = core::uuid_v4();
        if (!file_id)
            return tl::unexpected(ToolError::execution_failed(file_id.error().text()));
        Json result = Json::object();
        result["binary"] = zero_in_probe(bytes) || !core::is_valid_utf8(bytes);
        result["data"] = core::base64_encode(bytes);
        result["file_id"] = std::move(*file_id);
        result["mime_type"] = mime;
        result["name"] = core::utf8_lossy(path.filename().string());
        result["path"] = display(path);
        result["size"] = bytes.size();
        result["type"] = "zelvo_file";
        return result;
    }

    const auto bytes = TRY(read_at(fd.get(), start, std::min<std::uint64_t>(kFileSizeLimit, end - start)));
    const bool binary = zero_in_probe(bytes);
    Json result = Json::object();
    result["binary"] = binary;
    result["content"] = binary ? core::base64_encode(bytes) : core::utf8_lossy(bytes);
    result["encoding"] = binary ? "base64" : "utf-8";
    result["end"] = start + bytes.size();
    result["path"] = display(path);
    result["size"] = size;
    result["start"] = start;
    return result;
}

// ---- fs_write ----

ToolResult<Json> fs_write(const FilesystemScope& scope, const Json& input)
{
    TRY(require_write_switch(scope));
    auto path_text = string_member(input, "path");
    if (!path_text)
        return tl::unexpected(ToolError::invalid_input("path is required"));
    auto content = string_member(input, "content");
    if (!content)
        return tl::unexpected(ToolError::invalid_input("content is required"));
    if (content->size() > kFileSizeLimit)
        return tl::unexpected(ToolError::invalid_input("content exceeds " + std::string(kLimitText) + " byte limit"));
    const auto path = TRY(resolve_tool_path(scope.allowed_roots, scope.protected_dirs, *path_text, true));

    // An existing folder (the root itself, say) is refused before its parent is looked at.
    struct stat target { };
    if (::lstat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
        return tl::unexpected(ToolError::invalid_input("not a file: " + display(path)));
    const fs::path parent = path.parent_path();
    int open_errno = 0;
    auto opened_dir = open_parent_guarded(scope, path, open_errno);
    if (!opened_dir && open_errno != 0)
        return tl::unexpected(ToolError::invalid_input(
            "parent directory does not exist: " + display(parent) + ": " + errno_text(open_errno)));
    const Fd dir = TRY(opened_dir);
    const std::string name = path.filename().string();
    struct stat existing { };
    const bool exists = ::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return tl::unexpected(ToolError::invalid_input("not a file: " + display(path)));
    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    if (exists)
        mode = static_cast<fs::perms>(existing.st_mode & 07777);
    TRY(replace_file(dir.get(), name, *content, mode));
    Json result = Json::object();
    result["bytes_written"] = content->size();
    result["created"] = !exists;
    result["path"] = display(path);
    return result;
}

// ---- fs_edit ----

std::size_t code_point_count(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !core::is_utf8_continuation(c); }));
}

ToolResult<Json> fs_edit(const FilesystemScope& scope, const Json& input)
{
    TRY(require_write_switch(scope));
    auto path_text = string_member(input, "path");
    if (!path_text)
        return tl::unexpected(ToolError::invalid_input("path is required"));
    auto old_string = string_member(input, "old_string");
    if (!old_string)
        return tl::unexpected(ToolError::invalid_input("old_string is required"));
    auto new_string = string_member(input, "new_string");
    if (!new_string)
        return tl::unexpected(ToolError::invalid_input("new_string is required"));
    const Json* replace_all_value = member(input, "replace_all");
    const bool replace_all = replace_all_value && replace_all_value->is_boolean() && replace_all_value->get<bool>();

    const auto path = TRY(resolve_tool_path(scope.allowed_roots, scope.protected_dirs, *path_text, false));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return tl::unexpected(ToolError::invalid_input("not a file: " + display(path)));
    int open_errno = 0;
    const Fd dir = TRY(open_parent_guarded(scope, path, open_errno));
    const std::string name = path.filename().string();
    Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return tl::unexpected(ToolError::execution_failed(errno_text(errno)));
    const auto info = TRY(stat_fd(fd.get()));
    if (!S_ISREG(info.st_mode))
        return tl::unexpected(ToolError::invalid_input("not a file: " + display(path)));
    const std::string limit_error = "file exceeds " + std::string(kLimitText) + " byte limit";
    if (static_cast<std::uint64_t>(info.st_size) > kFileSizeLimit)
        return tl::unexpected(ToolError::invalid_input(limit_error));
    const auto text = TRY(read_at(fd.get(), 0, kFileSizeLimit + 1));
    if (text.size() > kFileSizeLimit)
        return tl::unexpected(ToolError::invalid_input(limit_error));
    if (!core::is_valid_utf8(text))
        return tl::unexpected(ToolError::execution_failed("stream did not contain valid UTF-8"));

    // The edited size comes from the count of matches, and the limit is checked before anything is built: a short
    // old_string replaced everywhere by a long new_string would otherwise ask for gigabytes of a 5 MiB file.
    const std::string edited_limit_error = "edited content exceeds " + std::string(kLimitText) + " byte limit";
    std::size_t replacements = 0;
    if (old_string->empty()) {
        replacements = replace_all ? code_point_count(text) + 1 : 1;
    } else {
        for (std::size_t found = text.find(*old_string); found != std::string::npos;
             found = text.find(*old_string, found + old_string->size())) {
            ++replacements;
            if (!replace_all)
                break;
        }
        if (replacements == 0)
            return tl::unexpected(ToolError::invalid_input("old_string was not found in file"));
    }
    // The result holds new_string at least once, so a longer one alone is too much (and the product below
    // cannot overflow).
    if (new_string->size() > kFileSizeLimit)
        return tl::unexpected(ToolError::invalid_input(edited_limit_error));
    const std::uint64_t edited_size = text.size() - std::uint64_t { replacements } * old_string->size()
        + std::uint64_t { replacements } * new_string->size();
    if (edited_size > kFileSizeLimit)
        return tl::unexpected(ToolError::invalid_input(edited_limit_error));

    std::string edited;
    edited.reserve(static_cast<std::size_t>(edited_size));
    if (old_string->empty()) {
        if (!replace_all) {
            edited = *new_string + text;
        } else {
            // Before every character and at the end.
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (!core::is_utf8_continuation(text[i]))
                    edited += *new_string;
                edited.push_back(text[i]);
            }
            edited += *new_string;
        }
    } else {
        std::size_t from = 0;
        for (std::size_t done = 0; done < replacements; ++done) {
            const std::size_t found = text.find(*old_string, from);
            edited.append(text, from, found - from);
            edited += *new_string;
            from = found + old_string->size();
        }
        edited.append(text, from, std::string::npos);
    }
    TRY(replace_file(dir.get(), name, edited, static_cast<fs::perms>(info.st_mode & 07777)));
    Json result = Json::object();
    result["bytes_written"] = edited.size();
    result["path"] = display(path);
    result["replacements"] = replacements;
    return result;
}

} // namespace

ToolResult<Json> run_filesystem_tool(
    const FilesystemScope& scope, std::string_view tool_name, const Json& input, const std::atomic<bool>& cancelled)
{
    if (tool_name == "fs_search")
        return fs_search(scope, input, cancelled);
    if (tool_name == "fs_read")
        return fs_read(scope, input);
    if (tool_name == "fs_write")
        return fs_write(scope, input);
    if (tool_name == "fs_edit")
        return fs_edit(scope, input);
    return tl::unexpected(ToolError::unknown_tool(std::string(tool_name)));
}

} // namespace zelvo::tools::connectors::filesystem
