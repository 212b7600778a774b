/*
 * Reads the three request records from JSON through Fields<N>. Fields<N> decides once whether the
 * value is an array, read by position with exactly N elements, or an object, read by member name.
 * Each reader then takes its fields by index in declaration order, and the first failing read ends
 * it through TRY. The position in each name array is the index used both for the member name and
 * for the array element.
 */
#include "skills/skill_records.h"

#include "core/json_read.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace zelvo::skills {

namespace {

// The record's fields in order: by name from an object, by position from an array of exactly that many.
template <std::size_t N> class Fields {
public:
    static Result<Fields> of(const core::Json& value, const std::array<std::string_view, N>& names)
    {
        // Arrays are recognised first. Any other non-object is rejected by expect_object. For
        // example, a three-element array given as a CacheFile gives "expected an array of 2
        // elements (path, data), got 3".
        if (value.is_array()) {
            if (value.size() != N)
                return fail(Error(ErrorKind::Json,
                    fmt::format("expected an array of {} element{} ({}), got {}", N, N == 1 ? "" : "s",
                        fmt::join(names, ", "), value.size())));
            return Fields(value, names, true);
        }
        TRY(core::expect_object(value));
        return Fields(value, names, false);
    }

    template <typename Read> auto read(std::size_t index, Read read_value) const -> Result<core::ReadValue<Read>>
    {
        // In object form the member is looked up by the name at `index`. In array form the element
        // at `index` is read and its error gains the context "element N".
        if (!m_positional)
            return core::read_required_member(m_value, m_names[index], read_value);
        auto item = read_value(m_value[index]);
        if (!item)
            return fail(std::move(item).error().with_context("element " + std::to_string(index)));
        return std::move(*item);
    }

private:
    Fields(const core::Json& value, const std::array<std::string_view, N>& names, bool positional)
        : m_value(value)
        , m_names(names)
        , m_positional(positional)
    {
    }
    // Both members are references: a Fields must not outlive the Json value or the name array.
    // Here the names are the namespace-level arrays below, and the value is the caller's argument
    // for one call.
    const core::Json& m_value;
    const std::array<std::string_view, N>& m_names;
    bool m_positional;
};

// The order of these names fixes the array form: element 0 is the path, element 1 the data.
constexpr std::array<std::string_view, 2> kCacheFileFields = { "path", "data" };
constexpr std::array<std::string_view, 1> kRetainedSkillFields = { "skillId" };
constexpr std::array<std::string_view, 5> kScriptRequestFields
    = { "skillId", "revision", "skillPath", "scriptPath", "args" };

} // namespace

Result<CacheFile> cache_file_from_json(const core::Json& value)
{
    auto fields = TRY(Fields<2>::of(value, kCacheFileFields));
    CacheFile file;
    file.path = TRY(fields.read(0, core::read_string));
    file.data = TRY(fields.read(1, core::read_string));
    return file;
}

Result<RetainedSkill> retained_skill_from_json(const core::Json& value)
{
    auto fields = TRY(Fields<1>::of(value, kRetainedSkillFields));
    RetainedSkill skill;
    skill.skill_id = TRY(fields.read(0, core::read_string));
    return skill;
}

Result<ScriptRequest> script_request_from_json(const core::Json& value)
{
    auto fields = TRY(Fields<5>::of(value, kScriptRequestFields));
    ScriptRequest request;
    request.skill_id = TRY(fields.read(0, core::read_string));
    request.revision = TRY(fields.read(1, core::read_string));
    request.skill_path = TRY(fields.read(2, core::read_string));
    request.script_path = TRY(fields.read(3, core::read_string));
    // args must be an array of strings, read by read_string_list; each element is checked later by
    // validate_script_args.
    request.args = TRY(fields.read(4, core::read_string_list));
    return request;
}

} // namespace zelvo::skills
