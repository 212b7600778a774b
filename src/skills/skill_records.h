#pragma once
// The records the skill commands take from the web application.
//
// Current extent: each record keeps the object as the page sent it; the skills work reads their members and
// replaces these with the full records. Until then any JSON object is accepted and every other JSON type refused
// with "expected an object, got {type}".

#include "core/json.h"
#include "core/result.h"

namespace zelvo::skills {

// One file of a skill bundle to be cached.
struct CacheFile {
    core::Json fields = core::Json::object();
};

// A skill whose cached files are to be kept.
struct RetainedSkill {
    core::Json fields = core::Json::object();
};

// A request to run one script of a cached skill.
struct ScriptRequest {
    core::Json fields = core::Json::object();
};

Result<CacheFile> cache_file_from_json(const core::Json& value);
Result<RetainedSkill> retained_skill_from_json(const core::Json& value);
Result<ScriptRequest> script_request_from_json(const core::Json& value);

} // namespace zelvo::skills
