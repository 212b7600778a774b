/*
 * Turns path text from a tool into one canonical absolute path and places it: syntax checks on the
 * raw text first, then canonicalisation by opening with O_PATH and reading the descriptor's entry
 * under /proc/self/fd, then the placement shared with verify_opened (device folders, containment
 * in a canonicalised root, the protected-folder test). Roots are matched component by component
 * exactly as the kernel reports them, while protected folders are matched by path_comparison_key,
 * a case-folded text key. Every call canonicalises roots and protected folders again.
 */
#include "tools/path_guard/path_guard.h"

#include "core/result.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/ustring.h>

namespace zelvo::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNetworkOrDevice = "network and device paths are not allowed";
constexpr std::string_view kTraversal = "path traversal not allowed";
constexpr std::string_view kNoRoots = "no allowed directories configured";
constexpr std::string_view kProtected = "Zelvo's own settings and data are not available to tools";

// Folders whose entries are devices and kernel interfaces, not the user's files.
constexpr std::array<std::string_view, 3> kDeviceFolders = { "dev", "proc", "sys" };

std::string errno_text(int code)
{
    return Error::from_errno(code).text();
}

using Canonical = tl::expected<fs::path, std::string>;

// The path the kernel gives for an open descriptor: absolute, every link resolved.
Canonical descriptor_path(int fd)
{
    // readlink on the descriptor's /proc entry returns the kernel's path of the opened object,
    // which is why every link is already resolved in the answer.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(256, '\0');
    for (;;) {
        ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
        if (length < 0)
            return tl::unexpected(errno_text(errno));
        // readlink neither NUL-terminates nor reports truncation; a length equal to the buffer may
        // be cut short, so only a strictly shorter result is accepted, otherwise the buffer
        // doubles (256, 512, 1024...) and the read repeats.
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return fs::path(target);
        }
        target.resize(target.size() * 2);
    }
}

// Opens the path without access rights (links followed; folders open too) and asks for its real path.
Canonical canonicalize(const fs::path& path)
{
    // O_PATH needs no read permission and opens folders too, so any existing object can be
    // canonicalised; the descriptor is closed whether or not its path could be read.
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return tl::unexpected(errno_text(errno));
    auto result = descriptor_path(fd);
    ::close(fd);
    return result;
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

bool is_device_folder(std::string_view first_component)
{
    return std::find(kDeviceFolders.begin(), kDeviceFolders.end(), first_component) != kDeviceFolders.end();
}

// The syntax checks, on the text as given; the first offence in the text decides.
tl::expected<void, ToolError> check_syntax(std::string_view text)
{
    // Two leading separators of either kind, as in "//host/share" or "\\server", are refused
    // before any component is examined.
    if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1]))
        return tl::unexpected(ToolError::access_denied(std::string(kNetworkOrDevice)));
    const bool absolute = !text.empty() && text[0] == '/';
    bool first = true;
    std::size_t start = 0;
    // The <= lets the loop visit a final empty component: "a/b" yields "a" then "b", and "a/"
    // yields "a" then "".
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        const std::string_view component = text.substr(start, end - start);
        if (component == "..")
            return tl::unexpected(ToolError::access_denied(std::string(kTraversal)));
        // Empty and "." components do not use up the first position, so "/./dev/x" still sees
        // "dev" first and is refused.
        if (!component.empty() && component != ".") {
            // Only absolute texts are judged here; a relative "proc/x" is joined to a root and
            // judged later by its canonical path.
            if (first && absolute && is_device_folder(component))
                return tl::unexpected(ToolError::access_denied(std::string(kNetworkOrDevice)));
            first = false;
        }
        start = end + 1;
    }
    return {};
}

// A component-wise prefix test, so "/home/al" does not contain "/home/alice" although its text is
// a prefix.
bool is_inside(const fs::path& path, const fs::path& folder)
{
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) // a trailing separator of the folder
            continue;
        if (p == path.end() || *p != *f)
            return false;
    }
    return true;
}

bool is_device_path(const fs::path& canonical)
{
    auto it = canonical.begin();
    // A canonical "/dev/null" iterates as "/", "dev", "null"; only the element after the root is
    // compared.
    if (it == canonical.end() || *it != "/")
        return false;
    ++it;
    return it != canonical.end() && is_device_folder(it->native());
}

// Steps after canonicalisation, shared by the guard and the check of an opened descriptor.
GuardResult place_candidate(
    const std::vector<fs::path>& roots, const std::vector<fs::path>& protected_dirs, fs::path candidate)
{
    if (is_device_path(candidate))
        return tl::unexpected(ToolError::access_denied(std::string(kNetworkOrDevice)));
    // Roots are tried in order and the first that contains the candidate decides; an
    // uncanonicalisable root fails the call only when it is reached before a containing one.
    for (const auto& root : roots) {
        auto canonical_root = canonicalize(root);
        if (!canonical_root)
            return tl::unexpected(ToolError::access_denied("invalid root: " + canonical_root.error()));
        if (!is_inside(candidate, *canonical_root))
            continue;
        // A protected folder refuses the path even though it lies inside an allowed root.
        if (is_protected_path(canonicalize_protected_paths(protected_dirs), candidate))
            return tl::unexpected(ToolError::access_denied(std::string(kProtected)));
        return candidate;
    }
    return tl::unexpected(ToolError::access_denied("path outside allowed roots: " + candidate.string()));
}

std::vector<std::string_view> key_components(std::string_view key)
{
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // Empty components from leading or repeated slashes are dropped: "/a//b" gives "a", "b".
    while (start < key.size()) {
        std::size_t end = key.find('/', start);
        if (end == std::string_view::npos)
            end = key.size();
        if (end > start)
            components.push_back(key.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// Lower-cases UTF-8 text by the Unicode (root locale) mapping; invalid sequences become U+FFFD.
std::string unicode_lower(std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // A preflight with no buffer reports the UTF-16 length with U_BUFFER_OVERFLOW_ERROR, which is
    // expected here; every real failure in this function returns the input text unchanged.
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xfffd, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return std::string(text);
    std::u16string wide(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(
        wide.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xfffd, nullptr, &status);
    if (U_FAILURE(status))
        return std::string(text);

    // Lower-casing can lengthen the text, so the buffer starts 16 units longer; on overflow it is
    // resized to the reported length and the mapping runs once more.
    std::u16string lower(wide.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        int32_t lower_length
            = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), length, "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lower.resize(static_cast<std::size_t>(lower_length));
            continue;
        }
        if (U_FAILURE(status))
            return std::string(text);
        lower.resize(static_cast<std::size_t>(lower_length));
        break;
    }

    status = U_ZERO_ERROR;
    int32_t utf8_length = 0;
    // The same preflight pattern, this time for the UTF-8 length of the lower-cased text.
    u_strToUTF8(nullptr, 0, &utf8_length, lower.data(), static_cast<int32_t>(lower.size()), &status);
    std::string result(static_cast<std::size_t>(utf8_length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(result.data(), utf8_length, nullptr, lower.data(), static_cast<int32_t>(lower.size()), &status);
    if (U_FAILURE(status))
        return std::string(text);
    return result;
}

} // namespace

tl::expected<fs::path, std::string> canonical_path(const fs::path& path)
{
    return canonicalize(path);
}

std::string path_comparison_key(const fs::path& path)
{
    // The Unicode lower-case mapping leaves ß and these ligatures as they are, so they are
    // expanded afterwards: "Straße" and "STRASSE" both become "strasse".
    static constexpr std::pair<std::string_view, std::string_view> kExpansions[] = {
        { "\u00df", "ss" },
        { "\u017f", "s" },
        { "\ufb00", "ff" },
        { "\ufb01", "fi" },
        { "\ufb02", "fl" },
        { "\ufb03", "ffi" },
        { "\ufb04", "ffl" },
        { "\ufb05", "st" },
        { "\ufb06", "st" },
    };
    const std::string lower = unicode_lower(path.native());
    std::string key;
    key.reserve(lower.size());
    for (std::size_t i = 0; i < lower.size();) {
        bool expanded = false;
        for (const auto& [from, to] : kExpansions) {
            // Compared byte by byte at each position; a UTF-8 lead byte never equals a
            // continuation byte, so a match can only begin at a character boundary.
            if (std::string_view(lower).substr(i, from.size()) == from) {
                key += to;
                i += from.size();
                expanded = true;
                break;
            }
        }
        if (!expanded)
            key += lower[i++];
    }
    // Strips a leading "/system/volumes/data" repeatedly: "/system/volumes/data/users/x" becomes
    // "/users/x", "/system/volumes/data" alone becomes "/", while "/system/volumes/database" is
    // kept because its third component differs. Relative keys return unchanged.
    for (;;) {
        auto components = key_components(key);
        if (components.size() < 3 || components[0] != "system" || components[1] != "volumes" || components[2] != "data"
            || key.empty() || key[0] != '/')
            return key;
        const std::size_t data = key.find("data") + 4;
        std::string rest = key.substr(data);
        key = rest.empty() || rest[0] != '/' ? "/" + rest : rest;
    }
}

bool is_protected_path(const std::vector<fs::path>& canonical_protected, const fs::path& path)
{
    const std::string key = path_comparison_key(path);
    const auto candidate = key_components(key);
    for (const auto& folder : canonical_protected) {
        const std::string folder_key = path_comparison_key(folder);
        const auto components = key_components(folder_key);
        // A folder matches when its components are a prefix of the candidate's, so the folder
        // itself and everything below it count.
        if (components.size() <= candidate.size()
            && std::equal(components.begin(), components.end(), candidate.begin()))
            return true;
    }
    return false;
}

std::vector<fs::path> canonicalize_protected_paths(const std::vector<fs::path>& dirs)
{
    std::vector<fs::path> result;
    result.reserve(dirs.size());
    for (const auto& dir : dirs) {
        fs::path current = dir;
        // For "/home/u/.cfg/app" where only "/home/u" exists, `missing` collects "app" then
        // ".cfg"; they are appended in reverse onto the canonical "/home/u".
        std::vector<fs::path> missing; // nearest to `current` last
        fs::path resolved = dir;
        for (;;) {
            if (auto canonical = canonicalize(current)) {
                resolved = *canonical;
                for (auto name = missing.rbegin(); name != missing.rend(); ++name)
                    resolved /= *name;
                break;
            }
            const fs::path name = current.filename();
            const fs::path parent = current.parent_path();
            // Stops when there is nothing left to strip, a bare relative name or a root that
            // cannot be opened; the folder then stays as given.
            if (name.empty() || parent.empty() || parent == current) {
                resolved = dir;
                break;
            }
            missing.push_back(name);
            current = parent;
        }
        result.push_back(std::move(resolved));
    }
    return result;
}

tl::expected<void, ToolError> require_allowed_roots(std::size_t root_count)
{
    if (root_count == 0)
        return tl::unexpected(ToolError::access_denied(std::string(kNoRoots)));
    return {};
}

GuardResult resolve_tool_path(const std::vector<fs::path>& allowed_roots, const std::vector<fs::path>& protected_dirs,
    std::string_view path_text, bool allow_missing)
{
    // Syntax comes before the root check, so "../x" is refused as traversal even when no roots are
    // configured.
    TRY(check_syntax(path_text));
    TRY(require_allowed_roots(allowed_roots.size()));
    // The system calls below take the text only up to its first NUL byte, so such a text could
    // name a different path from the one checked.
    if (path_text.find('\0') != std::string_view::npos)
        return tl::unexpected(ToolError::invalid_input("path holds a NUL byte"));

    fs::path joined
        = !path_text.empty() && path_text[0] == '/' ? fs::path(path_text) : allowed_roots.front() / fs::path(path_text);

    struct stat info;
    // lstat looks at the link itself and stat at its target: a dangling link has is_link without
    // exists and goes to the canonicalise branch, where it fails, instead of being taken as a new
    // file.
    const bool is_link = ::lstat(joined.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    const bool exists = ::stat(joined.c_str(), &info) == 0;

    fs::path candidate;
    // For "/r/new.txt" with "/r" existing: names are "r", "new.txt", the parent "/r" is
    // canonicalised and the missing final name is appended to it.
    if (allow_missing && !exists && !is_link) {
        // The lexical parent and final name ("." and empty components dropped; ".." cannot occur here).
        std::vector<std::string> names;
        for (const auto& element : joined) {
            if (element != "/" && !element.empty() && element != ".")
                names.push_back(element.native());
        }
        if (names.empty())
            return tl::unexpected(ToolError::invalid_input("path has no parent directory"));
        fs::path parent = "/";
        for (std::size_t i = 0; i + 1 < names.size(); ++i)
            parent /= names[i];
        auto canonical_parent = canonicalize(parent);
        if (!canonical_parent)
            return tl::unexpected(
                ToolError::invalid_input("parent directory does not exist: " + canonical_parent.error()));
        // The final name is appended as text; it is neither an existing object nor a link, so
        // nothing in it is resolved.
        candidate = *canonical_parent / names.back();
    } else {
        auto canonical = canonicalize(joined);
        if (!canonical)
            return tl::unexpected(ToolError::access_denied("invalid path: " + canonical.error()));
        candidate = std::move(*canonical);
    }
    return place_candidate(allowed_roots, protected_dirs, std::move(candidate));
}

std::vector<std::string> allowed_root_texts(const std::vector<fs::path>& allowed_roots)
{
    std::vector<std::string> texts;
    texts.reserve(allowed_roots.size());
    for (const auto& root : allowed_roots) {
        auto canonical = canonicalize(root);
        // For display only: a root that cannot be canonicalised is still shown, as configured.
        texts.push_back(canonical ? canonical->string() : root.string());
    }
    return texts;
}

GuardResult verify_opened(
    const std::vector<fs::path>& allowed_roots, const std::vector<fs::path>& protected_dirs, int fd)
{
    TRY(require_allowed_roots(allowed_roots.size()));
    // The path comes from the descriptor itself, so a component replaced by a link since
    // resolve_tool_path is judged as it now resolves; there is no text, so the syntax checks do
    // not apply.
    auto opened = descriptor_path(fd);
    if (!opened)
        return tl::unexpected(ToolError::access_denied("invalid path: " + opened.error()));
    return place_candidate(allowed_roots, protected_dirs, std::move(*opened));
}

} // namespace zelvo::tools
