#pragma once
// The quick-ask commands: a question typed in the quick-ask window "search" is handed to the hosted web
// application in the main window. inject_search stores it under a one-time nonce and opens ZELVO_URL with
// "?quickask=<nonce>"; the web application, loaded so, redeems the nonce with take_quick_ask.
//
// Threads: inject_search and hide_search touch windows and run on the main thread (the dispatcher answers them
// at once there); take_quick_ask may run on any thread. PendingQuickAsk's operations only copy in or out.
// Log records use the targets kWindowLogTarget and kLogTarget.

#include "core/clock.h"
#include "core/result.h"
#include "quick_ask/pending.h"
#include "shell/app.h"

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::quick_ask {

inline constexpr std::string_view kLogTarget = "zelvo_lib::quick_ask";
inline constexpr std::string_view kWindowLogTarget = "zelvo_lib::quick_ask::window";

// The query key of the web application's URL that carries the nonce.
inline constexpr std::string_view kQuickAskParameter = "quickask";

// The web application a question goes to: the origin set-up was given for the hosted web application (the
// product's fixed ZELVO_URL, or a test program's own server), so that inject_search's origin check and address
// agree with the navigation policy's. Managed by set-up; without it inject_search uses ZELVO_URL.
struct QuickAskWebApp {
    static constexpr std::string_view kStateName = "QuickAskWebApp";
    std::string url;
};

// `text` without white space (every character of the Unicode White_Space property) at both ends. `text` must be
// valid UTF-8 (every command argument is).
std::string_view trim_white_space(std::string_view text);

// A new nonce: 16 bytes of the system's secure generator in URL-safe base64 without padding (22 characters).
Result<std::string> new_quick_ask_nonce();

// "inject_search" {query} from the window `window_label`:
//  - another window than "search": a warning "inject_search refused from window {label}" and the error
//    "Quick ask is only available from the quick-ask window";
//  - nothing left after trimming: "Nothing to ask";
//  - no main webview: "Zelvo window is not open";
//  - (ZELVO_URL below: the QuickAskWebApp address when set-up manages one)
//  - the main webview's page not on ZELVO_URL's origin (for example the sign-in page): the main window is shown
//    and the error is "Sign in to Zelvo first" (or the error of showing it); nothing is stored;
//  - otherwise the trimmed question replaces the pending one under a new nonce (stored at clock's monotonic
//    now), the main webview navigates to ZELVO_URL with the query "quickask=<nonce>" and the main window is
//    shown. A failed navigation empties PendingQuickAsk and fails with its text; a failure to show the window
//    fails with its text and leaves the question pending.
// Main thread.
Result<void> inject_search(const shell::App& app, PendingQuickAsk& pending, std::string_view window_label,
    std::string_view query, const core::Clock& clock);

// "take_quick_ask" {nonce} from the webview `webview_label`:
//  - another webview than the main one: a warning "quick-ask take refused from webview {label}" and the error
//    "Quick ask is only available to the main window";
//  - otherwise PendingQuickAsk::take(nonce) at clock's monotonic now: the question once when the nonce
//    matches within kPendingLifetime, else none (see pending.h).
// Any thread.
Result<std::optional<std::string>> take_quick_ask(
    PendingQuickAsk& pending, std::string_view webview_label, std::string_view nonce, const core::Clock& clock);

// "hide_search": hides the window `window_label`, whatever it is; its error, or "window {label} is not open".
// Main thread.
Result<void> hide_search(const shell::App& app, std::string_view window_label);

} // namespace zelvo::quick_ask
