/*
 * Turns a ScriptRequest into a PreparedScript while holding the cache's lock. The steps are the
 * account check, index lookup, revision match, path and argument checks, and confirming that the
 * script resolves to a regular file inside the bundle folder. The interpreter is chosen by
 * extension, and placeholders are expanded. The PreparedScript keeps a shared reference to the
 * bundle, so the folder outlives index changes until the run lets go. tool_input wraps the result
 * as {"script": {"program", "args"}}.
 */
#include "skills/skill_script.h"

#include "core/text.h"
#include "skills/skill_bundle.h"
#include "tools/path_guard/path_guard.h"

#include <algorithm>
#include <array>
#include <utility>

#include <sys/stat.h>

namespace zelvo::skills {

namespace fs = std::filesystem;

namespace {

// Extensions match exactly and case-sensitively: "run.PY" finds no interpreter.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kInterpreters = { {
    { "py", "python" },
    { "js", "node" },
    { "mjs", "node" },
    { "cjs", "node" },
    { "sh", "sh" },
    { "bash", "bash" },
    { "zsh", "zsh" },
    { "rb", "ruby" },
    { "pl", "perl" },
    { "ps1", "pwsh" },
} };

// Whether `path` lies inside `folder`, compared component by component.
bool is_inside(const fs::path& path, const fs::path& folder)
{
    // Walks both paths in step. The folder's components must all match the leading components of
    // `path`.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty())
            continue;
        if (p == path.end() || *p != *f)
            return false;
    }
    // Something must remain after the folder, so a path equal to the folder is not inside it.
    return p != path.end();
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // The search resumes just past the inserted text, so a replacement that contains `from` is not
    // expanded again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

Result<PreparedScript> prepare_locked(const SkillCache::Contents& contents, const account::ActiveAccount& active,
    const account::AccountId& user_id, const ScriptRequest& request)
{
    TRY(check_skill_account(contents, account::active_account_id(active), user_id));
    // The skill id is matched byte for byte, as the index keys are stored.
    auto cached = contents.index.find(request.skill_id);
    if (cached == contents.index.end())
        return fail("Skill bundle is not synced");
    const std::shared_ptr<CachedBundle>& bundle = cached->second;
    // A different revision means the bundle was resynced or replaced since the page last looked.
    if (bundle->revision != request.revision)
        return fail("Skill revision changed; retry execution");
    // An empty skill_path is allowed and stands for the bundle folder itself.
    if (!is_valid_skill_path(request.script_path)
        || (!request.skill_path.empty() && !is_valid_skill_path(request.skill_path)))
        return fail("Invalid skill file path");
    if (request.args.size() > kMaxScriptArgs || !validate_script_args(request.args))
        return fail("Invalid script arguments");

    // The containment test compares the script and the bundle folder in the forms
    // tools::canonical_path returns for both.
    auto bundle_folder = tools::canonical_path(bundle->dir);
    if (!bundle_folder)
        return fail("Skill bundle is unavailable");
    auto script = tools::canonical_path(bundle->dir / request.script_path);
    if (!script)
        return fail("Script is unavailable");
    struct stat info { };
    // lstat on the resolved path must show a regular file; a directory or another kind of entry is
    // refused.
    if (!is_inside(*script, *bundle_folder) || ::lstat(script->c_str(), &info) < 0 || !S_ISREG(info.st_mode))
        return fail("Invalid bundled script");
    // The interpreter comes from the requested script_path, not from the resolved file's name.
    auto program = script_interpreter(request.script_path);
    if (!program)
        return fail("Unsupported script interpreter");

    const std::string bundle_text = core::utf8_lossy(bundle_folder->native());
    // With bundle "/r/a/h-u" and skill_path "tools/x", this gives "/r/a/h-u/tools/x". An empty
    // skill_path gives "/r/a/h-u/".
    const std::string skill_text = bundle_text + "/" + request.skill_path;
    PreparedScript prepared;
    prepared.program = std::string(*program);
    prepared.args.reserve(request.args.size() + 1);
    // The script's resolved path is always the first argument, followed by the caller's arguments.
    prepared.args.push_back(core::utf8_lossy(script->native()));
    for (const auto& arg : request.args)
        prepared.args.push_back(expand_skill_placeholders(arg, bundle_text, skill_text));
    // This reference keeps the bundle from being retired while the script runs after the lock is
    // released.
    prepared.bundle = bundle;
    return prepared;
}

} // namespace

std::optional<std::string_view> script_interpreter(std::string_view script_path)
{
    const std::size_t slash = script_path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? script_path : script_path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A name without a dot, or whose only dot comes first (".sh"), has no extension. "a.tar.sh"
    // uses "sh".
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    for (const auto& [known, program] : kInterpreters)
        if (extension == known)
            return program;
    return std::nullopt;
}

bool validate_script_args(const std::vector<std::string>& args)
{
    // Limits each argument's length and forbids NUL bytes; the argument count is checked by the
    // caller.
    return std::all_of(args.begin(), args.end(),
        [](const std::string& arg) { return arg.size() <= kMaxScriptArgBytes && arg.find('\0') == std::string::npos; });
}

std::string expand_skill_placeholders(
    std::string_view arg, std::string_view bundle_folder, std::string_view skill_folder)
{
    std::string out(arg);
    // The bundle placeholder is replaced before the skill placeholder.
    replace_all(out, kBundleFolderPlaceholder, bundle_folder);
    replace_all(out, kSkillFolderPlaceholder, skill_folder);
    return out;
}

core::Json PreparedScript::tool_input() const
{
    core::Json script = core::Json::object();
    script["program"] = program;
    script["args"] = args;
    core::Json input = core::Json::object();
    input["script"] = std::move(script);
    return input;
}

Result<PreparedScript> prepare_skill_script(const SkillCache& cache, const account::ActiveAccount& active,
    const account::AccountId& user_id, const ScriptRequest& request)
{
    // All checks and the filesystem lookups run under the cache's lock, so the index cannot change
    // in between.
    return cache.with(
        [&](const SkillCache::Contents& contents) { return prepare_locked(contents, active, user_id, request); });
}

} // namespace zelvo::skills
