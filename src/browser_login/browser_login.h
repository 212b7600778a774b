#pragma once
// Sign-in through the user's default browser.
//
// The road: the sign-in page calls "start_browser_login"; a task reserves a sign-in fork at the web
// application's origin, stores it as the pending hand-off and opens the account service's desktop sign-in page
// in the browser with a one-time payload in the URL's fragment. The browser comes back through a
// "korvan-zelvo" deep link carrying the fork's state (or the page's second click asks for the fork), and the
// main webview is navigated to the web application's "/login" route with the fork's selector and key in the
// URL's fragment, where the web application completes the sign-in.
//
// Every log record of this module has the target zelvo_lib::browser_login. Failures never reach the page:
// "start_browser_login" has answered null before they happen. The browser URL, the payload, the key and the
// hand-off URL are never logged, and no error text that is logged contains them.

#include "browser_login/account_service.h"
#include "browser_login/pending_handoff.h"
#include "core/build_info.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::shell {
class App;
}

namespace zelvo::browser_login {

namespace detail {
// The bytes of several constant texts joined into one constant text.
template <const std::string_view&... Parts> struct Joined {
    static constexpr auto storage = [] {
        std::array<char, (Parts.size() + ... + 0) + 1> bytes {};
        std::size_t at = 0;
        ((std::copy(Parts.begin(), Parts.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)), at += Parts.size()),
            ...);
        return bytes;
    }();
    static constexpr std::string_view value { storage.data(), storage.size() - 1 };
};
inline constexpr std::string_view kDash = "-";
} // namespace detail

inline constexpr std::string_view kLogTarget = "zelvo_lib::browser_login";

// The product part of the client ID; the "app" value of the browser URL.
inline constexpr std::string_view kProductPart = "zelvo";
// The client ID that names this program to the sign-in service: the platform, '-', the product ("linux-zelvo").
inline constexpr std::string_view kClientId = detail::Joined<build::kPlatform, detail::kDash, kProductPart>::value;
inline constexpr std::string_view kAppVersion = build::kVersion;
inline constexpr int kProtocolVersion = 3;
inline constexpr std::string_view kDeepLinkScheme = "korvan-zelvo";
inline constexpr std::string_view kAppVersionHeader = "x-kx-appversion";
inline constexpr std::string_view kReservePath = "/api/auth/v4/sessions/forks";

// "linux-zelvo@0.5.11", the value of the x-kx-appversion header.
std::string app_version_header_value();

// RFC 3986 component encoding of the bytes of `text`: A-Z a-z 0-9 - . _ ~ are copied, every other byte becomes
// '%' and two upper-case hexadecimal digits.
using core::percent_encode_component;

// The two services a sign-in talks to. The product's are fixed at build time; tests point a sign-in at a
// loopback server by passing others.
struct SignInEndpoints {
    // The web application's origin (build::kZelvoUrl): the reservation request goes there.
    std::string web_app_url;
    // The account service's origin, or the error text of account_service_origin: the browser goes there.
    Result<std::string> account_service;

    static SignInEndpoints product();
};

// The answer of the reservation request.
struct ReserveResponse {
    std::string selector;
    std::string user_code;
};

// Decodes the reservation's answer: a JSON object with the strings "Selector" and "UserCode" in any order
// (other members are ignored), or a JSON array holding exactly those two strings in that order. A member given
// twice, a missing member, a value of another type or anything but white space after the value is an error
// (kind Json) that says which. The values are not validated here.
Result<ReserveResponse> decode_reserve_response(std::string_view body);

// The sign-in task: reserves a fork, stores it as the pending hand-off, opens the browser. Any failure ends
// the task and is logged at error level, its text being the whole message:
//   <account_service_origin's text>
//   "reserve request failed: <the HTTP client's description>"
//   "reserve rejected (<status> <reason phrase>): <body>"
//   "could not parse reserve response: <description>"
//   "reserve returned an invalid user code"      (checked before the selector)
//   "reserve returned an invalid selector"
//   "failed to open browser: <the opener's error kind>"   (the stored fork stays pending)
// On success it logs info "browser opened; waiting for the callback" and ends; it does not wait for the deep
// link. Runs on the run time; the HTTP request and the opening of the browser run on the blocking pool.
core::Task<void> browser_sign_in_task(
    shell::App app, std::shared_ptr<PendingHandoff> handoff, SignInEndpoints endpoints = SignInEndpoints::product());

// Drops the pending hand-off and starts browser_sign_in_task on the run time; returns at once. Nobody awaits
// or cancels the task. Sign-ins are not serialised: of two started together, the fork stored last wins.
// Any thread.
void begin_browser_login(const shell::App& app, std::shared_ptr<PendingHandoff> handoff,
    SignInEndpoints endpoints = SignInEndpoints::product());

// Navigates the main webview to the web application's "/login" route with the fork in the URL's fragment:
//   <web_app_url without trailing '/'>/login#selector=<enc>&sk=<enc>&pv=3&p=1&returnUrl=%2F
// where sk is the unpadded URL-safe base64 of the key (43 characters) and <enc> percent_encode_component.
// Errors: "main webview is not available", "invalid handoff URL: <parser's message>",
// "failed to hand off to the web app: <the shell's text>". On success logs info
// "handed the fork to the web app". Neither reads nor changes PendingHandoff.
// Threads: the navigation happens on the main thread. Called there (the command and the deep-link event
// arrive there) it navigates at once and returns the outcome; called from any other thread it posts the
// navigation to the main thread, returns success, and a navigation failure is logged at error level there
// with the same text.
Result<void> hand_off_fork_to_web_app(
    const shell::App& app, const PendingFork& fork, std::string_view web_app_url = build::kZelvoUrl);

// The listener of "deep-link://new-url". `payload` must be a JSON array of strings that each parse as an
// absolute URL; anything else drops the whole event without a log record. Each URL, in order:
//   korvan-zelvo://oauth/callback... (host exactly "oauth", path exactly "/callback"): published whole on
//     oauth_callback_channel, nothing else;
//   any other korvan-zelvo URL: a sign-in return. Its state is the first "state" query parameter, decoded as
//     application/x-www-form-urlencoded. Without one: warn "callback carried no state". When it equals the
//     pending fork's state, the fork is taken out and handed off (an error is logged at error level);
//     otherwise warn "ignoring callback with an unrecognised state" if another fork is pending (it stays
//     pending), then warn "callback did not match a sign-in in progress";
//   any other scheme: ignored.
// Runs on the thread that delivers the event.
void handle_deep_link_urls(const shell::App& app, const core::Json& payload);

// The body of the command "start_browser_login" once its argument is accepted; always answers null.
//   redeem false: begin_browser_login.
//   redeem true: a pending fork is handed off as a copy (it stays pending; a failure is logged at error
//     level) and no sign-in starts; with none pending, begin_browser_login.
// Runs on the thread that delivers the command (the main thread).
Result<core::Json> start_browser_login(const shell::App& app, std::shared_ptr<PendingHandoff> handoff, bool redeem);
Result<core::Json> start_browser_login(
    const shell::App& app, std::shared_ptr<PendingHandoff> handoff, bool redeem, SignInEndpoints endpoints);

} // namespace zelvo::browser_login
