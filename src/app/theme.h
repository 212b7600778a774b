#pragma once
// The theme of the hosted web application, which the local pages follow: the main webview reports it, the local
// pages read it and listen for "web-theme:changed".

#include "core/json.h"
#include "core/result.h"

#include <mutex>
#include <optional>
#include <string_view>

namespace zelvo::app {

struct CommandContext;
class Args;

enum class WebTheme { Light, Dark };

// The JSON name: "light" or "dark".
std::string_view web_theme_name(WebTheme theme);

// Reads "light" or "dark" exactly (case matters). Another string is refused with "unknown variant `{text}`,
// expected `light` or `dark`", another JSON type with "expected `light` or `dark`, got {type}".
Result<WebTheme> web_theme_from_json(const core::Json& value);

// Managed state: the theme the web application reported last, none before its first report. Lives for the rest of
// the process and is never written to disk. Thread-safe; the lock is held only to copy the value in or out.
class WebThemeState {
public:
    static constexpr std::string_view kStateName = "WebThemeState";

    // Stores `theme`; true when it differs from what was stored (the first report always does).
    bool store(WebTheme theme);
    std::optional<WebTheme> get() const;

private:
    mutable std::mutex m_mutex;
    std::optional<WebTheme> m_theme;
};

// Command report_web_theme (theme: WebTheme): stores the theme and, only when it changed, emits
// "web-theme:changed" to every page with the theme's name, after the lock is released. Replies null.
Result<core::Json> report_web_theme(CommandContext& context, const Args& args);

// Command get_web_theme: replies "light", "dark", or null before the first report.
Result<core::Json> get_web_theme(CommandContext& context, const Args& args);

} // namespace zelvo::app
