#pragma once
// The named arguments of a command call: the kinds a command table row declares, their extraction from the
// page's JSON object and the typed view a command body reads them through. Also the shell's standard texts for
// argument errors, in one place.

#include "app/theme.h"
#include "core/json.h"
#include "core/json_read.h"
#include "core/result.h"
#include "feature_flags/feature_flags.h"
#include "main_window/settings_open_source.h"
#include "schedules/run_status.h"
#include "schedules/schedule.h"
#include "schedules/schedule_tool_context.h"
#include "settings/app_settings.h"
#include "skills/skill_records.h"
#include "tools/connectors/mcp/mcp_server_config.h"
#include "tools/registry/tool_policy.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo::app {

//  kind          JSON accepted                 key missing   null
//  Text          a string                      error         error
//  OptText       a string                      absent        absent
//  YesNo         true or false                 error         error
//  OptYesNo      true or false                 absent        absent
//  Number        a whole number 0..4294967295  error         error
//  Json          any value                     error         the value null
//  OptJson       any value                     absent        absent
//  TextList      an array of strings           error         error
//  OptTextList   an array of strings           absent        absent
//  Named         the named type's JSON form    error         error (unless the type's reader takes null)
//  OptNamed      the named type's JSON form    absent        absent
enum class ArgKind : std::uint8_t {
    Text,
    OptText,
    YesNo,
    OptYesNo,
    Number,
    Json,
    OptJson,
    TextList,
    OptTextList,
    Named,
    OptNamed
};

// A named type's value (or list of them), held apart: an ArgValue stays the size of a text whatever the largest
// named type, so a call's arguments take a few words each to hold and to move.
template <class T> using Boxed = std::shared_ptr<const T>;

// One taken argument; std::monostate is an optional argument that is absent. Named types (and lists of them) have
// their own alternatives, so a body reads them typed.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint32_t, core::Json, std::vector<std::string>,
    Boxed<WebTheme>, Boxed<settings::AppSettings>, Boxed<feature_flags::FeatureFlags>,
    Boxed<tools::registry::ToolPolicy>, Boxed<schedules::RunStatus>, Boxed<schedules::ScheduleToolContext>,
    Boxed<std::vector<schedules::Schedule>>, Boxed<main_window::SettingsOpenSource>,
    Boxed<tools::connectors::mcp::McpServerConfig>, Boxed<skills::ScriptRequest>, Boxed<std::vector<skills::CacheFile>>,
    Boxed<std::vector<skills::RetainedSkill>>>;

// Reads the JSON form of a named type; the error text is the reader's message.
using NamedReader = Result<ArgValue> (*)(const core::Json& value);

struct ArgSpec {
    std::string_view key;
    ArgKind kind { ArgKind::Text };
    NamedReader read { nullptr }; // Named and OptNamed only
};

namespace detail {
template <class T> ArgValue boxed(T value)
{
    return ArgValue(Boxed<T>(std::make_shared<T>(std::move(value))));
}
template <auto Read> Result<ArgValue> read_named(const core::Json& value)
{
    return boxed(TRY(Read(value)));
}
template <auto Read> Result<ArgValue> read_named_list(const core::Json& value)
{
    return boxed(TRY(core::read_list(value, Read)));
}
} // namespace detail

// The row builders of the command table.
constexpr ArgSpec text(std::string_view key)
{
    return { key, ArgKind::Text };
}
constexpr ArgSpec optional_text(std::string_view key)
{
    return { key, ArgKind::OptText };
}
constexpr ArgSpec yes_no(std::string_view key)
{
    return { key, ArgKind::YesNo };
}
constexpr ArgSpec optional_yes_no(std::string_view key)
{
    return { key, ArgKind::OptYesNo };
}
constexpr ArgSpec number(std::string_view key)
{
    return { key, ArgKind::Number };
}
constexpr ArgSpec json(std::string_view key)
{
    return { key, ArgKind::Json };
}
constexpr ArgSpec optional_json(std::string_view key)
{
    return { key, ArgKind::OptJson };
}
constexpr ArgSpec text_list(std::string_view key)
{
    return { key, ArgKind::TextList };
}
constexpr ArgSpec optional_text_list(std::string_view key)
{
    return { key, ArgKind::OptTextList };
}
// `Read` is the type's reader, Result<T>(const core::Json&), with T one of ArgValue's alternatives.
template <auto Read> constexpr ArgSpec named(std::string_view key)
{
    return { key, ArgKind::Named, &detail::read_named<Read> };
}
template <auto Read> constexpr ArgSpec optional_named(std::string_view key)
{
    return { key, ArgKind::OptNamed, &detail::read_named<Read> };
}
// A list of the named type; a failing element is named by its index.
template <auto Read> constexpr ArgSpec named_list(std::string_view key)
{
    return { key, ArgKind::Named, &detail::read_named_list<Read> };
}

// The arguments of one call, taken in the order of its row. Read by key with the accessor of the row's kind;
// the optional accessors return nullptr / std::nullopt for an absent argument.
// A key the row does not name, or an accessor of another kind, is a fault of the body: it throws
// std::logic_error (or std::bad_variant_access), which the dispatcher's guard turns into an error reply.
class Args {
public:
    Args() = default;
    Args(std::span<const ArgSpec> specs, std::vector<ArgValue> values);

    const std::string& text(std::string_view key) const;
    const std::string* optional_text(std::string_view key) const;
    bool yes_no(std::string_view key) const;
    std::optional<bool> optional_yes_no(std::string_view key) const;
    std::uint32_t number(std::string_view key) const;
    const core::Json& json(std::string_view key) const;
    const core::Json* optional_json(std::string_view key) const;
    const std::vector<std::string>& text_list(std::string_view key) const;
    const std::vector<std::string>* optional_text_list(std::string_view key) const;
    template <typename T> const T& named(std::string_view key) const
    {
        return *std::get<Boxed<T>>(value(key, ArgKind::Named));
    }
    template <typename T> const T* optional_named(std::string_view key) const
    {
        const auto* held = std::get_if<Boxed<T>>(&value(key, ArgKind::OptNamed));
        return held ? held->get() : nullptr;
    }

    // The body's own copy of a required text or JSON argument, moved out: the argument is left empty, so a body
    // takes each one once, after its last read by the accessors above.
    std::string take_text(std::string_view key);
    core::Json take_json(std::string_view key);
    // take_text of an optional text: nothing when it is absent.
    std::optional<std::string> take_optional_text(std::string_view key);

private:
    const ArgValue& value(std::string_view key, ArgKind kind) const;

    std::span<const ArgSpec> m_specs;
    std::vector<ArgValue> m_values;
};

// Takes the arguments of `specs` from the page's `args`, in order; the first that fails ends it with the shell's
// standard argument error (below). Keys `specs` does not name are ignored. When `args` is no JSON object, optional
// arguments are absent and the first required one fails with arguments_not_object_error. `specs` must outlive
// the result (the command table's rows live for the whole process). Allocates nothing for a row without arguments.
Result<Args> extract_args(std::string_view command, std::span<const ArgSpec> specs, const core::Json& args);
// The same, taking the values of texts and JSON arguments out of `args` instead of copying them: for a caller
// that owns the call's arguments and has no further use for them. `args` is left in a valid but unspecified
// state, also when the extraction fails.
Result<Args> extract_args(std::string_view command, std::span<const ArgSpec> specs, core::Json&& args);

// The shell's standard texts.
// "command {command}: missing required argument {key}"
std::string missing_argument_error(std::string_view command, std::string_view key);
// "command {command}: invalid argument {key}: {reader message}"
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view message);
// "command {command}: the arguments must be a JSON object"
std::string arguments_not_object_error(std::string_view command);
// "command {command}: state {state} is not available"
std::string unavailable_state_error(std::string_view command, std::string_view state);

} // namespace zelvo::app
