#include "skills/skill_records.h"

#include "core/json_read.h"

namespace zelvo::skills {

Result<CacheFile> cache_file_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    return CacheFile { value };
}

Result<RetainedSkill> retained_skill_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    return RetainedSkill { value };
}

Result<ScriptRequest> script_request_from_json(const core::Json& value)
{
    TRY(core::expect_object(value));
    return ScriptRequest { value };
}

} // namespace zelvo::skills
