#pragma once
// The theme of the hosted web application, which the local pages follow: the main webview reports it
// ("report_web_theme"), the local pages read it ("get_web_theme") and listen for "web-theme:changed". The command
// bodies are in window_commands.h; this file owns the value and where it is kept.

#include "core/json.h"
#include "core/result.h"

#include <mutex>
#include <optional>
#include <string_view>

namespace zelvo::app {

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

} // namespace zelvo::app
