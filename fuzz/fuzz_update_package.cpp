// The update's way in from outside: the manifest as the update check reads it, and the member checks of the package
// it points to. Each input is read both ways: as the manifest's bytes, and as a package's member list, one member a
// line: a kind letter (f file, d folder, l symbolic link, h hard link, anything else a device), a space, the name,
// and for a link " -> " and its target.
//
// Properties of the manifest reader, for a running 0.5.11 and a running 0.6.0-beta.1:
// - it never crashes or throws, and ends in exactly one of: an error with a text, no update, an update;
// - an update offers a version newer than the running one, with the "url" and "signature" texts of the manifest's
//   "linux-x86_64" entry, and is required exactly when "minimum_supported_version" is a version above the running
//   one and not above the offered one;
// - no update means the manifest's version is not newer than the running one.
// Properties of the member checks:
// - a refusal names the member, and shows every name quoted: no control or format character (the bidirectional
//   controls among them) of a name reaches its text as it is;
// - every accepted member's name, and every accepted link's target, is UTF-8;
// - a package whose members are all accepted, unpacked in order into a model of the file system that follows every
//   link as the kernel does (and makes missing folders as the unpacking does), writes every member inside the tree,
//   gives every hard link a target inside it, and leaves no symbolic link that resolves outside it.

#include "core/debug_quote.h"
#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "updater/package_members.h"
#include "updater/semver.h"
#include "updater/update_manifest.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>

namespace {

using namespace zelvo;
using fuzz::require;
using updater::PackageEntry;
using updater::SemVer;

void check_manifest(std::string_view body, std::string_view running_text)
{
    auto running = SemVer::parse(running_text).value();
    auto outcome = updater::read_update_manifest(body, running);
    require(int(outcome.error.has_value()) + int(outcome.update.has_value()) <= 1, "one outcome at a time");
    if (outcome.error) {
        require(!outcome.error->empty(), "an error has a text");
        return;
    }
    auto manifest = core::Json::parse(body, nullptr, false);
    require(manifest.is_object() && manifest.contains("version") && manifest["version"].is_string(),
        "an outcome without error comes from a manifest with a version");
    auto version_text = manifest["version"].get<std::string>();
    if (version_text.starts_with('v'))
        version_text.erase(0, 1);
    auto version = SemVer::parse(version_text);
    require(version.has_value(), "an outcome without error comes from a valid version");
    if (!outcome.update) {
        require(*version <= running, "no update only for a version that is not newer");
        return;
    }
    const auto& update = *outcome.update;
    require(*version > running, "an update is newer than the running version");
    require(update.version == version->to_string(), "an update offers the manifest's version");
    const auto& entry = manifest["platforms"]["linux-x86_64"];
    require(entry["url"].is_string() && update.package_url == entry["url"].get<std::string>(),
        "an update's package address is the platform entry's url");
    require(entry["signature"].is_string() && update.signature == entry["signature"].get<std::string>(),
        "an update's signature is the platform entry's signature");
    std::optional<SemVer> minimum;
    if (auto field = manifest.find("minimum_supported_version"); field != manifest.end() && field->is_string())
        if (auto parsed = SemVer::parse(field->get<std::string>()))
            minimum = *parsed;
    bool required = minimum && running < *minimum && *minimum <= *version;
    require(outcome.required == required, "an update is required exactly when the minimum says so");
}

// ---- the file-system model ----

enum class NodeKind { Folder, File, Symlink };
struct Node {
    NodeKind kind;
    std::string link;
};
using Path = std::vector<std::string>;

std::string key(const Path& path)
{
    std::string text;
    for (const auto& part : path)
        text += part + '/';
    return text;
}

// Every part as the kernel walks it: "" and "." stay, ".." climbs.
std::vector<std::string> kernel_parts(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

enum class Walk { Found, Escaped, Missing, Stuck };

struct Model {
    std::map<std::string, Node> nodes { { key({}), Node { NodeKind::Folder, {} } } };

    const Node* at(const Path& path) const
    {
        auto found = nodes.find(key(path));
        return found == nodes.end() ? nullptr : &found->second;
    }

    // Walks `parts` from the folder `where`, following symbolic links (the last part's only with `follow_last`);
    // with `make_folders` (the folders of a member being written), a missing part is made a folder. `where` ends at
    // what was reached.
    Walk walk(Path& where, const std::vector<std::string>& parts, bool follow_last, bool make_folders, int& links)
    {
        for (std::size_t at_part = 0; at_part < parts.size(); ++at_part) {
            const auto& part = parts[at_part];
            bool last = at_part + 1 == parts.size();
            if (part.empty() || part == ".")
                continue;
            if (part == "..") {
                if (where.empty())
                    return Walk::Escaped;
                where.pop_back();
                continue;
            }
            where.push_back(part);
            const Node* node = at(where);
            if (!node) {
                if (!make_folders)
                    return last ? Walk::Missing : Walk::Stuck;
                nodes.emplace(key(where), Node { NodeKind::Folder, {} });
                continue;
            }
            if (node->kind == NodeKind::Symlink && (!last || follow_last)) {
                if (--links < 0)
                    return Walk::Stuck; // ELOOP
                std::string link = node->link;
                where.pop_back();
                if (link.starts_with('/'))
                    return Walk::Escaped;
                auto followed = walk(where, kernel_parts(link), true, false, links);
                if (followed != Walk::Found)
                    return followed == Walk::Missing && !last ? Walk::Stuck : followed;
                continue;
            }
            if (node->kind == NodeKind::File && !last)
                return Walk::Stuck; // ENOTDIR
        }
        return Walk::Found;
    }

    // Writes `entry` as the unpacking would; false when the write fails (the unpacking stops, and its folder goes).
    bool write(const PackageEntry& entry)
    {
        auto parts = kernel_parts(entry.name);
        while (!parts.empty() && (parts.back().empty() || parts.back() == "."))
            parts.pop_back();
        Path where;
        int links = 40;
        if (parts.empty()) {
            require(entry.kind == PackageEntry::Kind::Folder, "only a folder is the top itself");
            return true;
        }
        auto last = parts.back();
        parts.pop_back();
        auto parent = walk(where, parts, true, true, links);
        require(parent != Walk::Escaped, "a member's folder lies inside the tree");
        if (parent != Walk::Found)
            return false;
        require(last != "..", "a member's name ends inside the tree");
        where.push_back(last);
        if (const Node* existing = at(where))
            return entry.kind == PackageEntry::Kind::Folder && existing->kind != NodeKind::File;
        switch (entry.kind) {
        case PackageEntry::Kind::Folder:
            nodes.emplace(key(where), Node { NodeKind::Folder, {} });
            return true;
        case PackageEntry::Kind::File:
            nodes.emplace(key(where), Node { NodeKind::File, {} });
            return true;
        case PackageEntry::Kind::Symlink:
            nodes.emplace(key(where), Node { NodeKind::Symlink, entry.link });
            return true;
        case PackageEntry::Kind::Hardlink: {
            // link(2): the target's folders are followed, the target itself is not.
            require(!entry.link.starts_with('/'), "a hard link's target lies inside the tree");
            Path target;
            int target_links = 40;
            auto found = walk(target, kernel_parts(entry.link), false, false, target_links);
            require(found != Walk::Escaped, "a hard link's target lies inside the tree");
            const Node* node = found == Walk::Found ? at(target) : nullptr;
            if (!node || node->kind == NodeKind::Folder)
                return false;
            nodes.emplace(key(where), *node);
            return true;
        }
        case PackageEntry::Kind::Other:
            require(false, "no device, pipe or socket is accepted");
        }
        return false;
    }

    void require_links_inside()
    {
        for (auto [name, node] : nodes) {
            if (node.kind != NodeKind::Symlink)
                continue;
            require(!node.link.starts_with('/'), "a symbolic link is relative");
            Path where;
            for (const auto& part : kernel_parts(name))
                if (!part.empty())
                    where.push_back(part);
            where.pop_back();
            int links = 40;
            require(walk(where, kernel_parts(node.link), true, false, links) != Walk::Escaped,
                "every symbolic link resolves inside the tree");
        }
    }
};

std::vector<PackageEntry> member_list(std::string_view text)
{
    std::vector<PackageEntry> members;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.size() < 2 || line[1] != ' ')
            continue;
        PackageEntry entry;
        switch (line[0]) {
        case 'f':
            entry.kind = PackageEntry::Kind::File;
            break;
        case 'd':
            entry.kind = PackageEntry::Kind::Folder;
            break;
        case 'l':
            entry.kind = PackageEntry::Kind::Symlink;
            break;
        case 'h':
            entry.kind = PackageEntry::Kind::Hardlink;
            break;
        default:
            entry.kind = PackageEntry::Kind::Other;
        }
        auto rest = line.substr(2);
        auto arrow = rest.find(" -> ");
        entry.name = std::string(rest.substr(0, arrow));
        if (arrow != std::string_view::npos)
            entry.link = std::string(rest.substr(arrow + 4));
        members.push_back(std::move(entry));
    }
    return members;
}

// Whether `text` is UTF-8 without a control or format character: what a dialog shows of it is all there is.
bool shows_every_character(std::string_view text)
{
    while (auto c = core::decode_first_char(text)) {
        if (!c->valid || core::is_control_code_point(c->code_point)
            || u_charType(static_cast<UChar32>(c->code_point)) == U_FORMAT_CHAR)
            return false;
        text.remove_prefix(c->length);
    }
    return true;
}

void check_members(std::string_view text)
{
    auto members = member_list(text);
    updater::PackageMemberCheck check;
    for (const auto& member : members) {
        auto added = check.add(member);
        if (!added) {
            require(added.error().text().starts_with("the package member \""), "a refusal names the member");
            require(shows_every_character(added.error().text()), "a refusal shows every character of its names");
            return; // the package is refused whole before anything is written
        }
        require(core::is_valid_utf8(member.name) && core::is_valid_utf8(member.link),
            "an accepted member's name and link target are UTF-8");
    }
    Model model;
    for (const auto& member : members)
        if (!model.write(member))
            return;
    model.require_links_inside();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_manifest(input, "0.5.11");
    check_manifest(input, "0.6.0-beta.1");
    check_members(input);
    return 0;
}
