#pragma once
// The checks an update package's members pass before anything of it is written: what may stand in the one
// install tree it unpacks into, judged from the tar headers alone (names, kinds, link targets), in archive order.
//
// A name's parts are what a path walk sees: "." and empty parts (from "./lib", "lib/./x", "lib//x") name no
// folder and are passed over; the real parts are the folders below the top of the tree and, last, the member.
// Every name, and every link's target, is UTF-8 (the names a package's folders and files get on disk are its bytes).
// Accepted:
// - folders and regular files whose names have real parts and no ".." part (a name of no real parts, "./",
//   is the top itself, and only a folder may be that);
// - symbolic links whose target is relative and climbs with ".." only at its start, at most as many folders as
//   the link's own folder lies below the top, then names members downwards;
// - hard links to a regular file that an earlier member of the package is;
// - no member inside a symbolic link member: a member written through a link would land where the link leads,
//   and a link whose folder is another place counts its climb from there.
// From these, every link resolves inside the tree, also through other links: each one, read from the folder it
// stands in, ends inside the tree.

#include "core/result.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::updater {

struct PackageEntry {
    // Device files, pipes and sockets are Other: no package holds them.
    enum class Kind { File, Folder, Symlink, Hardlink, Other };
    std::string name;
    Kind kind { Kind::File };
    // The target of a symbolic or hard link, as stored.
    std::string link {};
};

// Refuses a member name that is not UTF-8, with "the package member \"…\" has a name that is not UTF-8" (kind
// Message), the name quoted with each byte at fault as \x{…} (core/debug_quote.h). PackageMemberCheck::add asks it
// first; it serves where a member is known by its name alone.
Result<void> check_utf8_name(std::string_view name);

// Checks one package's members in archive order. Not thread-safe; one package per object.
class PackageMemberCheck {
public:
    // Whether `entry` may follow the members added before it. The error (kind Message) names the member and the
    // fault, every name in it quoted by core::quote_text (control, bidirectional and other characters that do not
    // print escaped): "the package member \"…\" has an absolute name", "… leads out of the tree", "… links out of the
    // tree", "… is no file, folder or link", "… is a hard link to no file of the package before it", "… lies
    // inside the link \"…\"", "… is a link over the earlier member \"…\"", "… has no name", "… links to a name that
    // is not UTF-8", and the refusal of check_utf8_name.
    Result<void> add(const PackageEntry& entry);

private:
    // Real parts joined by "/", of every member added, and of the symbolic links among them.
    std::set<std::string, std::less<>> m_members;
    std::set<std::string, std::less<>> m_files;
    std::set<std::string, std::less<>> m_links;
};

} // namespace zelvo::updater
