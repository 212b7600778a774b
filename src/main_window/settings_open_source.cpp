/*
 * Maps the two sources to and from their JSON names through one shared name table, so writing and
 * reading always agree.
 */
#include "main_window/settings_open_source.h"

#include "core/json_read.h"

namespace zelvo::main_window {

namespace {
constexpr std::string_view kNames[] = { "hotkey", "app-ui" };
}

std::string_view settings_open_source_name(SettingsOpenSource source)
{
    return source == SettingsOpenSource::Hotkey ? kNames[0] : kNames[1];
}

Result<SettingsOpenSource> settings_open_source_from_json(const core::Json& value)
{
    // A value that is not a string is refused with a type error that names both accepted values.
    if (!value.is_string())
        return fail(core::json_type_error(core::variant_list_text(kNames), value));
    const auto& name = value.get_ref<const std::string&>();
    if (name == kNames[0])
        return SettingsOpenSource::Hotkey;
    if (name == kNames[1])
        return SettingsOpenSource::AppUi;
    return fail(core::unknown_variant_error(name, kNames));
}

} // namespace zelvo::main_window
