#include "updater/package_members.h"

#include "core/debug_quote.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace zelvo::updater {

namespace {

// The names are the package's: quoted (core/debug_quote.h), control, bidirectional and other characters that do not
// print escaped, since the text reaches the "Update failed" dialog and the log.
Error member_error(std::string_view name, std::string_view fault)
{
    return Error(ErrorKind::Message, fmt::format("the package member {} {}", core::quote_text(name), fault));
}

std::string joined(const std::vector<std::string_view>& parts)
{
    std::string text;
    for (auto part : parts) {
        if (!text.empty())
            text += '/';
        text += part;
    }
    return text;
}

bool has_dot_dot(std::span<const std::string_view> parts)
{
    return std::ranges::find(parts, std::string_view("..")) != parts.end();
}

// Whether a symbolic link whose folder lies `depth` folders below the top, with the target's real parts `target`,
// ends inside the tree: ".." only at the start, climbing no higher than the top.
bool stays_inside(std::size_t depth, const std::vector<std::string_view>& target)
{
    auto climbs = static_cast<std::size_t>(
        std::ranges::find_if(target, [](auto part) { return part != ".."; }) - target.begin());
    return climbs <= depth && !has_dot_dot(std::span(target).subspan(climbs));
}

// The real parts of a member or link name: its parts without "." and empty ones ("" for an absolute name's
// leading "/" is not a part either: absolute names are refused before this is asked).
std::vector<std::string_view> real_parts(std::string_view name)
{
    std::vector<std::string_view> parts;
    while (!name.empty()) {
        auto end = name.find('/');
        auto part = name.substr(0, end);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        name = end == std::string_view::npos ? std::string_view() : name.substr(end + 1);
    }
    return parts;
}

} // namespace

Result<void> check_utf8_name(std::string_view name)
{
    if (core::is_valid_utf8(name))
        return {};
    return fail(member_error(name, "has a name that is not UTF-8"));
}

Result<void> PackageMemberCheck::add(const PackageEntry& entry)
{
    const auto& name = entry.name;
    TRY(check_utf8_name(name));
    if (!core::is_valid_utf8(entry.link))
        return fail(member_error(name, "links to a name that is not UTF-8"));
    if (name.empty())
        return fail(member_error(name, "has no name"));
    if (name.front() == '/')
        return fail(member_error(name, "has an absolute name"));
    auto parts = real_parts(name);
    if (has_dot_dot(parts))
        return fail(member_error(name, "leads out of the tree"));
    if (parts.empty() && entry.kind != PackageEntry::Kind::Folder)
        return fail(member_error(name, "has no name"));

    switch (entry.kind) {
    case PackageEntry::Kind::File:
    case PackageEntry::Kind::Folder:
        break;
    case PackageEntry::Kind::Symlink: {
        if (entry.link.empty() || entry.link.front() == '/' || !stays_inside(parts.size() - 1, real_parts(entry.link)))
            return fail(member_error(name, "links out of the tree"));
        break;
    }
    case PackageEntry::Kind::Hardlink: {
        auto target = real_parts(entry.link);
        if (entry.link.empty() || entry.link.front() == '/' || has_dot_dot(target))
            return fail(member_error(name, "links out of the tree"));
        if (!m_files.contains(joined(target)))
            return fail(member_error(name, "is a hard link to no file of the package before it"));
        break;
    }
    case PackageEntry::Kind::Other:
        return fail(member_error(name, "is no file, folder or link"));
    }

    std::string folder;
    for (std::size_t at = 0; at + 1 < parts.size(); ++at) {
        folder += (at == 0 ? "" : "/") + std::string(parts[at]);
        if (m_links.contains(folder))
            return fail(member_error(name, fmt::format("lies inside the link {}", core::quote_text(folder))));
    }
    auto path = joined(parts);
    if (entry.kind == PackageEntry::Kind::Symlink) {
        // An earlier member below this name would come to lie inside the link.
        auto below = m_members.lower_bound(path + '/');
        if (below != m_members.end() && below->starts_with(path + '/'))
            return fail(
                member_error(name, fmt::format("is a link over the earlier member {}", core::quote_text(*below))));
        m_links.insert(path);
    }
    if (entry.kind == PackageEntry::Kind::File || entry.kind == PackageEntry::Kind::Hardlink)
        m_files.insert(path);
    m_members.insert(std::move(path));
    return {};
}

} // namespace zelvo::updater
