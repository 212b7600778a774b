#pragma once
// The skill commands through zelvo-headless in test mode, where the test account is active and owns the skill
// cache: the command messages, the account's folder of synced bundles, and a page that hears the approval prompts
// of the scripts it runs.

#include "core/json.h"
#include "support/program/headless_program.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::test {

// One file of a bundle: its path and its content in base64.
core::Json skill_file(const std::string& path, const std::string& content);
// "skill_sync_bundle" of `files` (skill_file entries) as the skill's `revision`.
core::Json skill_sync(
    const std::string& skill_id, const std::string& revision, core::Json files, const std::string& user = kTestAccount);
// "skill_cache_retain" of these skills.
core::Json skill_retain(const std::vector<std::string>& skill_ids);

// "skill_execute_script" of one script of a synced bundle.
struct SkillScript {
    std::string skill_id { "skill-1" };
    std::string revision;
    std::string script;
    std::vector<std::string> args {};
    std::string skill_path {};
    std::string user { kTestAccount };
};
core::Json skill_execute(const SkillScript& run);

// The folder of the test account's synced bundles below the home's local data.
std::filesystem::path skill_account_folder(const Home& home);

// The program in test mode whose account settings allow the folder `root` (read only) and switch the shell on,
// with a page that listens to "tool:approval_request".
class SkillPage {
public:
    SkillPage(const Home& home, const std::filesystem::path& root);

    // A call that must not ask: its reply comes before any prompt (the prompt is returned if one comes first).
    core::Json call_without_prompt(core::Json message);
    // Waits for the next prompt, answers it and returns its payload; the call's reply is read with reply_to(id).
    core::Json answer_prompt(bool approved);

    Program program;

private:
    // Writes the account settings before the program starts; returns `home`.
    static const Home& with_settings(const Home& home, const std::filesystem::path& root);
};

} // namespace zelvo::test
