#pragma once
// The navigation policy of the main web view and the settings overlay: they only ever show the local pages and
// the hosted web application. Every other top-level navigation is refused, and may start something instead: the
// web application itself after the sign-in page, a return to the sign-in page when the session ended, a browser
// sign-in, the system browser for the maker's own links, or the link prompt for all other web links.
//
// WebKitGTK asks about the navigations of frames too without saying which frame navigates, and tells the frame
// only when the response arrives. So a navigation is decided at once when the policy allows it or a user gesture
// started it (its effect runs then); other refused navigations are decided when their response arrives: for the
// top frame the policy's effect runs and the response is dropped, a frame's document loads (the policy governs
// top-level documents only; the shell refuses a local page in a frame before it asks this hook). A script-driven
// top-level navigation thus reaches its server once before it is refused. A new-window request is always top-level
// and always refused.
//
// Threads: the hooks run on the main thread and never wait: slow effects are tasks on the run time or dialogs.

#include "core/result.h"
#include "main_window/main_window.h"
#include "shell/app.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view_base.hpp>

namespace zelvo::webview {

inline constexpr std::string_view kLogTarget = "zelvo_lib::webview";

// The maker's production domain: links to it and its subdomains open in the system browser without a prompt.
inline constexpr std::string_view kProductionDomain = "korvan.com";
// The only page of the API host that the main web view may show.
inline constexpr std::string_view kArtifactShellPath = "/zelvo/v1/artifact-shell";

// The log form of a URL: scheme "://" host, or the scheme alone without a host; never its path or query.
std::string log_form(std::string_view url);

// True for a URL under our local-page scheme and host (the web-page host name alone does not count).
bool is_local_page_url(std::string_view url);
// True when a query pair (form-decoded) is reason=signout or reason=session-expired, exactly.
bool has_session_end_reason(const boost::urls::url_view_base& url);
// True when the first non-empty path segment is "login", "switch" or "authorize", exactly.
bool is_account_switch_path(const boost::urls::url_view_base& url);

// The origin text of the service `label` on the environment of `zelvo_url` (see browser_login::service_origin_of).
Result<std::string> service_origin(std::string_view zelvo_url, std::string_view label);

// What the policy starts besides its answer. Each is called on the main thread and must return at once.
struct NavigationEffects {
    // Points the main web view at `url` (load_web_app / return_to_sign_in are posted as tasks around it).
    std::function<void(std::string url, bool returning)> load_main_view;
    // Signs the desktop side out (apply_active_account with no account).
    std::function<void()> sign_out;
    // Starts a browser sign-in.
    std::function<void()> begin_browser_login;
    // Opens the URL in the system browser (no prompt).
    std::function<void(std::string url)> open_in_browser;
    // Asks the user first (the link prompt).
    std::function<void(std::string url)> prompt_for_link;
};

// The policy's inputs that are fixed for the process.
struct NavigationPolicy {
    std::string zelvo_url; // the web application's origin (build::kZelvoUrl, or a test server's)
    bool test_mode { false };
    std::shared_ptr<main_window::LoginPage> login_page;
    std::function<bool()> update_required;
    NavigationEffects effects;
};

// The policy's verdict for one URL, before anything is started or logged: whether the view may go there, and the
// effect that goes with it, its log lines included (run it once, when the navigation is decided).
struct Verdict {
    bool allow { false };
    std::function<void()> effect;
};

// The decision, in the order of its rules: update required → refuse; test mode or a local page → allow (the first
// local page is remembered as the sign-in page, and outside test mode the web application is loaded after it);
// the web application's origin → allow, except paths beginning "/guest" (the session ends: refuse); the API host →
// only the artifact shell; the account service → the session ends on a reason, a browser sign-in on the
// login/switch/authorize paths, otherwise an outside link; other schemes than http(s) → refuse; an outside link →
// refuse, opening the maker's domains in the browser and prompting for the rest. Pure: changes and logs nothing.
Verdict evaluate(const NavigationPolicy& policy, std::string_view url);

// The hooks of a governed web view, built over `policy` (shared by the main web view and the settings overlay).
main_window::ViewHooks make_view_hooks(std::shared_ptr<const NavigationPolicy> policy);

} // namespace zelvo::webview
