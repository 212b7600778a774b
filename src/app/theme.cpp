/*
 * Turns a WebTheme into its JSON name and back through one name table, and keeps the last reported
 * theme behind a mutex.
 */
#include "app/theme.h"

#include "core/json_read.h"

namespace zelvo::app {

namespace {
constexpr std::string_view kThemeNames[] = { "light", "dark" };
} // namespace

std::string_view web_theme_name(WebTheme theme)
{
    return theme == WebTheme::Light ? kThemeNames[0] : kThemeNames[1];
}

Result<WebTheme> web_theme_from_json(const core::Json& value)
{
    if (!value.is_string())
        return fail(core::json_type_error(core::variant_list_text(kThemeNames), value));
    const auto& name = value.get_ref<const std::string&>();
    if (name == kThemeNames[0])
        return WebTheme::Light;
    if (name == kThemeNames[1])
        return WebTheme::Dark;
    return fail(core::unknown_variant_error(name, kThemeNames));
}

bool WebThemeState::store(WebTheme theme)
{
    std::lock_guard lock(m_mutex);
    // A repeated report returns false, so the caller emits no change event; an empty state never
    // equals a theme, so the first store returns true.
    if (m_theme == theme)
        return false;
    m_theme = theme;
    return true;
}

std::optional<WebTheme> WebThemeState::get() const
{
    std::lock_guard lock(m_mutex);
    return m_theme;
}

} // namespace zelvo::app
