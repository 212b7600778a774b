#pragma once
// Links that leave the web application: the maker's own open in the system browser at once, every other web link
// after the user agreed in the link prompt. At most one prompt is on screen; links that arrive meanwhile are
// dropped.

#include "core/result.h"
#include "shell/app.h"

#include <string>
#include <string_view>

namespace zelvo::webview {

inline constexpr std::string_view kLinkPromptTitle = "Open link in your browser?";

// The prompt's text: "This link goes to <host>, outside Korvan.", two line feeds, then the URL cut to its first 300
// characters (code points) with "…" appended when it was longer. The host is shown in its ASCII form.
std::string link_prompt_message(std::string_view url);

// Asks "Open link in your browser?" with "Open" and "Cancel" and opens the URL on "Open"; other answers log
// "did not open {}". While a prompt is open, a second link logs "refused {} while a link prompt is open" and is
// dropped. Returns at once; main thread (the dialog's answer arrives on a dialog thread).
void show_link_prompt(const shell::App& app, std::string url);

// Opens the URL with the desktop's default handler for its scheme, as one argument and never through a shell;
// logs "opening {} in the browser", or "could not open {} in the browser: {}" on failure. Any thread.
Result<void> open_in_system_browser(const shell::App& app, const std::string& url);

} // namespace zelvo::webview
