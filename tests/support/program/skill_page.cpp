/*
 * Builds the JSON messages of the skill commands, finds the test account's bundle folder, and
 * wraps a Program in test mode. SkillPage writes the account's settings file before the program
 * starts, starts it up, then subscribes the page to approval prompts. Tests send skill calls
 * through call_without_prompt or send, and meet prompts with answer_prompt, whose payload carries
 * the request id that the answer must echo.
 */
#include "support/program/skill_page.h"

#include "core/build_info.h"
#include "core/crypto.h"

#include <gtest/gtest.h>

namespace zelvo::test {

using core::Json;

Json skill_file(const std::string& path, const std::string& content)
{
    // The content is base64-encoded, so any bytes, not just text, can travel inside a JSON string.
    return Json { { "path", path }, { "data", core::base64_encode(content) } };
}

Json skill_sync(const std::string& skill_id, const std::string& revision, Json files, const std::string& user)
{
    return Json {
        { "cmd", "skill_sync_bundle" },
        { "args",
            { { "userId", user }, { "skillId", skill_id }, { "revision", revision }, { "files", std::move(files) } } }
    };
}

Json skill_retain(const std::vector<std::string>& skill_ids)
{
    Json skills = Json::array();
    for (const auto& skill_id : skill_ids)
        skills.push_back({ { "skillId", skill_id } });
    // Unlike skill_sync, retain has no user parameter: it always speaks for kTestAccount.
    return Json { { "cmd", "skill_cache_retain" }, { "args", { { "userId", kTestAccount }, { "skills", skills } } } };
}

Json skill_execute(const SkillScript& run)
{
    return Json { { "cmd", "skill_execute_script" },
        { "args",
            { { "userId", run.user },
                { "request",
                    { { "skillId", run.skill_id }, { "revision", run.revision }, { "skillPath", run.skill_path },
                        { "scriptPath", run.script }, { "args", run.args } } } } } };
}

std::filesystem::path skill_account_folder(const Home& home)
{
    // The last folder is named by the hex SHA-256 of the account name, not by the name itself.
    return home.dir.path() / "data" / build::kAppIdentifier / "skill-runtime" / core::sha256_hex(kTestAccount);
}

const Home& SkillPage::with_settings(const Home& home, const std::filesystem::path& root)
{
    // with_settings runs in the constructor's member initializer, so this file exists before
    // Program launches the process.
    write_test_file(home.config() / "accounts" / kTestAccount / "settings.json",
        Json { { "filesystem_allowed_roots", { root.string() } }, { "filesystem_write_enabled", false },
            { "bash_enabled", true } }
            .dump());
    return home;
}

SkillPage::SkillPage(const Home& home, const std::filesystem::path& root)
    : program(with_settings(home, root), /*test_mode=*/true)
{
    program.start_up();
    auto listened
        = program.call({ { "cmd", "core.event.listen" }, { "args", { { "event", "tool:approval_request" } } } });
    // Only a reply holding "ok" counts as subscribed; the dump shows what came back otherwise.
    EXPECT_TRUE(listened.contains("ok")) << listened.dump();
}

Json SkillPage::call_without_prompt(Json message)
{
    const int id = program.send(std::move(message));
    return program.next([&](const Json& line) {
        // Whichever comes first, the call's reply or a prompt, is returned; lines read past it
        // stay in program.other_lines.
        return (line.contains("id") && line["id"] == id) || line.value("event", "") == "tool:approval_request";
    });
}

Json SkillPage::answer_prompt(bool approved)
{
    // next_event looks in other_lines first, so a prompt that call_without_prompt already returned
    // can still be found here.
    auto request = program.next_event("tool:approval_request")["payload"];
    program.send({ { "cmd", "respond_tool_approval" },
        { "args", { { "requestId", request["request_id"] }, { "approved", approved }, { "always", false } } } });
    return request;
}

} // namespace zelvo::test
