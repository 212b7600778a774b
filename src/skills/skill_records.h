#pragma once
// The records the skill commands take from the web application. Each is read from its object form (other keys
// ignored) or from an array of its fields in declaration order; the error texts are those of core/json_read.h
// ("missing member `path`", "member `data`: expected a string, got number") or, for an array of the wrong size,
// "expected an array of {n} elements ({fields}), got {size}". Pure readers, any thread.

#include "core/json.h"
#include "core/result.h"

#include <string>
#include <vector>

namespace zelvo::skills {

// One file of a skill bundle to be cached: its path inside the bundle ("/" between components) and its bytes in
// base64. Both are checked by the sync, not here.
struct CacheFile {
    std::string path;
    std::string data;
};

// A skill whose cached bundle is to be kept.
struct RetainedSkill {
    std::string skill_id;
};

// A request to run one script of a cached skill.
struct ScriptRequest {
    std::string skill_id;
    std::string revision; // the revision the page believes is cached
    std::string skill_path; // the skill's own folder inside the bundle; empty: the bundle folder
    std::string script_path; // the script inside the bundle
    std::vector<std::string> args;
};

// Objects: {path, data}; arrays: [path, data].
Result<CacheFile> cache_file_from_json(const core::Json& value);
// Objects: {skillId}; arrays: [skillId].
Result<RetainedSkill> retained_skill_from_json(const core::Json& value);
// Objects: {skillId, revision, skillPath, scriptPath, args}; arrays: the five in that order.
Result<ScriptRequest> script_request_from_json(const core::Json& value);

} // namespace zelvo::skills
