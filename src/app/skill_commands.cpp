#include "app/skill_commands.h"

#include "account/account_id.h"
#include "account/active_account.h"
#include "shell/window_labels.h"
#include "skills/skill_bundle.h"
#include "skills/skill_cache.h"
#include "skills/skill_script.h"
#include "tools/connectors/bash/bash_connector.h"
#include "tools/dispatch/tool_dispatch.h"
#include "tools/registry/tool_registry.h"

#include <memory>
#include <string>
#include <utility>

namespace zelvo::app {

namespace {

using account::AccountId;

// The checks every skill command makes before it looks at the cache.
Result<AccountId> check_caller(const CommandContext& context, const Args& args)
{
    if (context.caller.webview_label != shell::kMainWindowLabel)
        return fail("Skill cache requires the main webview");
    return account::validate_account_id(args.text("userId"));
}

struct SkillStates {
    std::shared_ptr<skills::SkillCache> cache;
    std::shared_ptr<account::ActiveAccount> active;
};

Result<SkillStates> skill_states(const CommandContext& context)
{
    auto cache = TRY(require_state<skills::SkillCache>(context));
    auto active = TRY(require_state<account::ActiveAccount>(context));
    return SkillStates { std::move(cache), std::move(active) };
}

} // namespace

core::Task<Result<core::Json>> skill_sync_bundle_command(CommandContext context, Args args)
{
    auto user_id = CO_TRY(check_caller(context, args));
    auto states = CO_TRY(skill_states(context));
    skills::BundleUpload upload {
        .skill_id = args.text("skillId"),
        .revision = args.text("revision"),
        .files = args.named<std::vector<skills::CacheFile>>("files"),
    };
    // A named job (see account_change.cpp on g++ 12 and closures in a co_await).
    auto job = [states, user_id, upload = std::move(upload)]() mutable {
        return skills::sync_skill_bundle(*states.cache, *states.active, user_id, std::move(upload));
    };
    auto synced = co_await core::spawn_blocking(std::move(job));
    CO_TRY(synced);
    co_return core::Json(nullptr);
}

core::Task<Result<core::Json>> skill_cache_retain_command(CommandContext context, Args args)
{
    auto user_id = CO_TRY(check_caller(context, args));
    auto states = CO_TRY(skill_states(context));
    auto job = [states, user_id, keep = args.named<std::vector<skills::RetainedSkill>>("skills")] {
        return skills::retain_skills(*states.cache, *states.active, user_id, keep);
    };
    auto retained = co_await core::spawn_blocking(std::move(job));
    CO_TRY(retained);
    co_return core::Json(nullptr);
}

namespace {

// Prepares the script on the blocking pool (the cache's lock covers a few system calls), then makes its "run"
// call through the dispatch. The hold on the bundle ends with the call: the last hold on a bundle that a sync, a
// retain or a reset let go of meanwhile removes its folder, file work that goes to the blocking pool too.
core::Task<Result<core::Json>> execute_skill_script(
    std::shared_ptr<tools::ToolRegistry> registry, SkillStates states, AccountId user_id, skills::ScriptRequest request)
{
    auto prepare = [states = std::move(states), user_id = std::move(user_id), request = std::move(request)] {
        return skills::prepare_skill_script(*states.cache, *states.active, user_id, request);
    };
    auto prepared_script = co_await core::spawn_blocking(std::move(prepare));
    auto prepared = CO_TRY(prepared_script);

    tools::ToolCallRequest call;
    call.connector_id = tools::connectors::bash::kBashConnectorId;
    call.tool_name = tools::connectors::bash::kRunTool;
    call.input = prepared.tool_input();
    auto outcome = co_await tools::dispatch_tool_call(std::move(registry), std::move(call));
    auto release = [bundle = std::move(prepared.bundle)]() mutable { bundle.reset(); };
    (void)co_await core::spawn_blocking(std::move(release));
    if (!outcome)
        co_return fail(outcome.error().message());
    co_return std::move(*outcome);
}

} // namespace

core::Task<Result<core::Json>> skill_execute_script_command(CommandContext context, Args args)
{
    auto user_id = CO_TRY(check_caller(context, args));
    auto states = CO_TRY(skill_states(context));
    auto registry = CO_TRY(require_state<tools::ToolRegistry>(context));
    auto request = args.named<skills::ScriptRequest>("request");
    co_return co_await execute_skill_script(
        std::move(registry), std::move(states), std::move(user_id), std::move(request));
}

} // namespace zelvo::app
