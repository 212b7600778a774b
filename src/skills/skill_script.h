#pragma once
// Preparing the run of one script of a cached skill bundle ("skill_execute_script"): the checks against the
// cached bundle, the script's canonical path inside the bundle folder, its interpreter and its arguments. The
// run itself is an ordinary call of the shell connector's "run" tool through the tool dispatch, made by the
// command once the cache's lock is released.

#include "account/account_id.h"
#include "account/active_account.h"
#include "core/json.h"
#include "core/result.h"
#include "skills/skill_cache.h"
#include "skills/skill_records.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::skills {

inline constexpr std::size_t kMaxScriptArgs = 256;
inline constexpr std::size_t kMaxScriptArgBytes = 131'072;

// The placeholders the arguments may hold.
inline constexpr std::string_view kBundleFolderPlaceholder = "${VURERO_PLUGIN_ROOT}";
inline constexpr std::string_view kSkillFolderPlaceholder = "${VURERO_SKILL_DIR}";

// The interpreter program of a script's file extension (the text after the last "." of its final component, none
// when that "." is the name's first character), compared exactly: py python; js, mjs, cjs node; sh sh; bash bash;
// zsh zsh; rb ruby; pl perl; ps1 pwsh. None for any other extension or none.
std::optional<std::string_view> script_interpreter(std::string_view script_path);

// False when an argument is longer than 131,072 bytes or holds a NUL character.
bool validate_script_args(const std::vector<std::string>& args);

// Every "${VURERO_PLUGIN_ROOT}" replaced by `bundle_folder`, then every "${VURERO_SKILL_DIR}" by `skill_folder`.
std::string expand_skill_placeholders(
    std::string_view arg, std::string_view bundle_folder, std::string_view skill_folder);

// A script ready to run: the shell connector's input, and a hold on its bundle that keeps the bundle's folder on
// disk until it is released (release it on the blocking pool: the last hold removes a retired bundle's folder).
struct PreparedScript {
    std::string program;
    std::vector<std::string> args; // the script's canonical path, then the expanded request arguments
    std::shared_ptr<CachedBundle> bundle;

    // {"script": {"args": [...], "program": "..."}}
    core::Json tool_input() const;
};

// The checks after the caller's webview and `user_id`, in order, under the cache's lock, each failure ending it
// with its text: check_skill_account; the skill in the index ("Skill bundle is not synced") with the requested
// revision ("Skill revision changed; retry execution"); scriptPath and a non-empty skillPath by the bundle path
// rules ("Invalid skill file path"); at most 256 valid arguments ("Invalid script arguments"); the bundle folder's
// canonical path ("Skill bundle is unavailable"); the script's canonical path ("Script is unavailable"), which
// must be a regular file inside the canonical bundle folder ("Invalid bundled script": a link in the bundle
// pointing out is refused here); its interpreter ("Unsupported script interpreter"). The skill folder is the
// canonical bundle folder, "/", and skillPath as given. Path texts that are not UTF-8 get U+FFFD in place of
// each ill-formed sequence. Blocking (a few system calls under the lock).
Result<PreparedScript> prepare_skill_script(const SkillCache& cache, const account::ActiveAccount& active,
    const account::AccountId& user_id, const ScriptRequest& request);

} // namespace zelvo::skills
