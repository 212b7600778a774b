#pragma once
// The dispatcher's bodies of the three skill commands. Each first requires the main web view ("Skill cache
// requires the main webview") and a valid `userId` (its validation text), which is compared with the cache's
// owner and the active account but never made active. The cache's work runs on the blocking pool: it holds the
// cache's lock across file work.

#include "app/args.h"
#include "app/command_context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

namespace zelvo::app {

// "skill_sync_bundle" {userId, skillId, revision, files}: writes the bundle into the cache (skills/skill_bundle.h)
// and replies null.
core::Task<Result<core::Json>> skill_sync_bundle_command(CommandContext context, Args args);

// "skill_cache_retain" {userId, skills}: drops every cached bundle whose skill is not listed; replies null.
core::Task<Result<core::Json>> skill_cache_retain_command(CommandContext context, Args args);

// "skill_execute_script" {request, userId}: prepares the script (skills/skill_script.h), then runs it as a "run"
// call of the shell connector through the tool dispatch (policy and approval as for any shell call; no
// conversation, no file transport) and replies with the dispatch's result or its error's message. The bundle is
// held until the call ends, so a sync or retain meanwhile removes its folder only afterwards.
core::Task<Result<core::Json>> skill_execute_script_command(CommandContext context, Args args);

} // namespace zelvo::app
