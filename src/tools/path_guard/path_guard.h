#pragma once
// The one guard every path a local tool receives from the model passes before the tool touches the disk.
//
// It turns the path text into one canonical absolute path (links resolved, as the kernel reports the path of an
// open descriptor) and refuses it unless it lies inside one of the allowed roots, is no network or device path,
// holds no ".." anywhere and does not reach into the program's own folders. Linux form:
// - '\' counts as a separator for the syntax checks (so "a\..\b" is refused), and nowhere else;
// - a text that begins with two separators is refused as a network path; anything whose text or canonical path
//   lies in /dev, /proc or /sys is refused as a device path;
// - a relative text is joined to the first root as configured; an empty text or "." names that root.
//
// The guard keeps no state and caches nothing: roots, protected folders and links are looked at anew on every
// call, so a root replaced by a link or moved since is seen as it is now. The disk may change between the
// guard's answer and the tool's own access; tools that open what the guard answered check the opened
// descriptor again with verify_opened.
//
// Every function may be called from any thread; they do a few system calls each (file work: callers on the
// task pool run them on the blocking pool with the rest of their file work).

#include "tools/error/tool_error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zelvo::tools {

using GuardResult = tl::expected<std::filesystem::path, ToolError>;

// The canonical path of `path_text`, or the guard's error (access denied or invalid input, texts below).
// `allow_missing` is true only for a file a tool may create: a missing final name is then accepted under an
// existing parent (a dangling link never is: nothing is created through one).
//   "network and device paths are not allowed"          access denied
//   "path traversal not allowed"                        access denied
//   "no allowed directories configured"                 access denied
//   "path has no parent directory"                      invalid input (a creatable target that is "/")
//   "parent directory does not exist: " + reason        invalid input
//   "invalid path: " + reason                           access denied
//   "invalid root: " + reason                           access denied (an allowed root checked before the one
//                                                       that holds the path cannot be canonicalised)
//   "Zelvo's own settings and data are not available to tools"   access denied
//   "path outside allowed roots: " + canonical path     access denied
GuardResult resolve_tool_path(const std::vector<std::filesystem::path>& allowed_roots,
    const std::vector<std::filesystem::path>& protected_dirs, std::string_view path_text, bool allow_missing);

// Nothing when there is at least one root, else access denied "no allowed directories configured".
tl::expected<void, ToolError> require_allowed_roots(std::size_t root_count);

// The canonical form of each protected folder, in order. A folder that does not exist (yet) is its nearest
// existing ancestor's canonical path with the missing names appended again, so it is protected before it is
// created; one with no existing ancestor stays as given.
std::vector<std::filesystem::path> canonicalize_protected_paths(const std::vector<std::filesystem::path>& dirs);

// Whether the path is (or lies inside) one of the canonical protected folders, compared by path_comparison_key
// component by component.
bool is_protected_path(
    const std::vector<std::filesystem::path>& canonical_protected, const std::filesystem::path& path);

// The key under which protected folders are compared: the path's text (invalid UTF-8 replaced) lower-cased by
// the Unicode lower-case mapping, with ß, ſ and the Latin ligatures U+FB00-U+FB06 expanded ("STRASSE" and
// "straße" meet), and a leading "/system/volumes/data" replaced by "/".
std::string path_comparison_key(const std::filesystem::path& path);

// The canonical form the guard compares: the real absolute path of what `path` names, every link resolved (as the
// kernel reports it for a descriptor opened with O_PATH). The error is the system's text ("No such file or
// directory").
tl::expected<std::filesystem::path, std::string> canonical_path(const std::filesystem::path& path);

// One display text per root, in order: its canonical path, or the root as configured when that fails.
std::vector<std::string> allowed_root_texts(const std::vector<std::filesystem::path>& allowed_roots);

// The check of what a tool actually opened: the canonical path of the open descriptor must still lie inside a
// root, outside every protected folder and outside the device folders; the errors are the guard's own. Closes
// the gap between the guard's answer and the open (a component swapped for a link meanwhile).
GuardResult verify_opened(const std::vector<std::filesystem::path>& allowed_roots,
    const std::vector<std::filesystem::path>& protected_dirs, int fd);

} // namespace zelvo::tools
