#pragma once
// Finding the program of a local tool server (or a script interpreter) on the search path, and the fixed list of
// environment variables of this process that such a child may inherit.
//
// Linux form: PATH is split at ':'; only absolute folders that exist are searched; an executable is a regular
// file (links followed) that this process may execute; no file extension is added or required. The child's PATH
// is the cleaned list joined with ':'.
//
// Nothing here starts a process or keeps state; every function may be called from any thread. The file tests
// touch the disk (a few stat calls), so callers on the task pool keep the lists short, as PATH is.

#include "core/child_process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zelvo::tools {

struct CommandResolutionError {
    enum class Kind {
        RelativePath, // carries the command text
        NotExecutable, // carries the absolute path
        NotFound, // carries the bare command name
    };
    Kind kind { Kind::NotFound };
    std::string subject;

    bool operator==(const CommandResolutionError&) const = default;
};

// The text shown to the user, e.g. "command `npx` not found on PATH; install it, then restart Zelvo so the app
// picks it up".
std::string format_command_resolution_error(const CommandResolutionError& error);

// The path itself when it names an existing regular file (links followed) with execute permission for this
// process; none otherwise (a file that vanished or cannot be examined counts as missing).
std::optional<std::filesystem::path> resolve_executable_path(const std::filesystem::path& path);

// The folders to search, in PATH order: each entry trimmed of Unicode white space and then of double quotes at
// both ends; empty, relative, missing and repeated entries left out.
std::vector<std::filesystem::path> search_path_for_command(std::string_view path_value);

// This process's PATH as the search folders (an unset PATH, or one that is not UTF-8 text, counts as empty).
std::vector<std::filesystem::path> search_path_of_this_process();

// Resolves a configured command: a text holding '/' or '\' must be an absolute path to an executable file (the
// search path is not used; a relative one is refused outright); a bare name is looked up in each search folder
// in order and the first executable file wins.
tl::expected<std::filesystem::path, CommandResolutionError> resolve_command(
    std::string_view command, const std::vector<std::filesystem::path>& search_dirs);

// The PATH value a child gets: the search folders joined with ':'.
std::string child_search_path(const std::vector<std::filesystem::path>& search_dirs);

// Whether a local tool server may inherit this variable: one of the fixed names (compared after ASCII
// upper-casing) or a name longer than two characters beginning with "LC_". PATH is not among them (the child's
// PATH is built by child_search_path), and neither is any other variable: secrets in this process's environment
// stay here.
bool is_allowed_env_var(std::string_view name);

// The variables of this process's environment that is_allowed_env_var accepts, in the order of the environment
// block.
std::vector<core::EnvVar> allowed_environment_of_this_process();

} // namespace zelvo::tools
