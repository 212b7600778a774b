/*
 * Carries out the browser sign-in. A coroutine reserves a fork over HTTP on the blocking pool and
 * checks its user code and selector. It then makes a random key and state, stores them in the
 * shared PendingHandoff and opens a browser URL whose fragment carries the key. Later,
 * handle_deep_link_urls sends OAuth callbacks to their channel and matches any other link's state
 * against the pending fork; on a match, hand_off_fork_to_web_app navigates the main webview.
 * start_browser_login either begins a new sign-in or redeems a copy of the fork already stored.
 * The base64 key, the payload and the URLs built from them are overwritten with wipe once used.
 */
#include "browser_login/browser_login.h"

#include "core/text.h"
#include "shell/window_labels.h"

#include "core/http.h"
#include "core/log.h"
#include "core/url.h"
#include "oauth/callback_channel.h"
#include "shell/app.h"
#include "shell/backend.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace zelvo::browser_login {

namespace {

using core::Json;

// Sizes in bytes before encoding: the 16 state bytes become 22 base64url characters, since 22 × 6
// = 132 bits is the first multiple of six at or above 128.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kStateBytes = 16;
constexpr std::size_t kUserCodeLength = 8;
constexpr std::size_t kMaxSelectorBytes = 256;

// Texts that carried a key are overwritten before their memory goes back to the allocator.
void wipe(std::string& text)
{
    // Zeroing must come before clear(), which sets the size to zero and would leave the old bytes
    // out of reach through size().
    if (!text.empty())
        sodium_memzero(text.data(), text.size());
    text.clear();
}

std::string_view without_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

// Crockford's base-32 symbols: digits and capital letters without I, L, O and U.
bool is_user_code_symbol(char c)
{
    // Lower-case letters are refused, so "abcd2345" fails while "ABCD2345" passes.
    if (c >= '0' && c <= '9')
        return true;
    return c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
}

bool valid_user_code(std::string_view code)
{
    // The length is checked first, so a code of the wrong length is refused without scanning its
    // symbols.
    if (code.size() != kUserCodeLength)
        return false;
    for (char c : code)
        if (!is_user_code_symbol(c))
            return false;
    return true;
}

bool valid_selector(std::string_view selector)
{
    // Printable ASCII without the space. A byte of 0x80 or above fails whether char is signed (it
    // is then negative, below 0x21) or unsigned (above 0x7E).
    if (selector.empty() || selector.size() > kMaxSelectorBytes)
        return false;
    for (char c : selector)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

std::string status_text(long status)
{
    // A status with no known phrase is shown bare, such as "599"; a known one gets its phrase,
    // such as "404 Not Found".
    auto reason = core::reason_phrase(status);
    if (reason.empty())
        return std::to_string(status);
    return fmt::format("{} {}", status, reason);
}

// The reservation request and its checks; blocking (curl): for the blocking pool.
Result<ReserveResponse> reserve_fork(const std::string& reserve_url)
{
    // A failure to create the client is reported with the same prefix as a failure to send.
    auto client = core::HttpClient::create();
    if (!client)
        return fail(fmt::format("reserve request failed: {}", client.error().text()));
    core::HttpRequest request;
    request.method = "GET";
    request.url = reserve_url;
    // As any client with default settings: up to ten redirects are followed.
    request.follow_redirects = true;
    request.headers.push_back({ std::string(kAppVersionHeader), app_version_header_value() });
    auto response = client->send(request);
    if (!response)
        return fail(fmt::format("reserve request failed: {}", response.error().text()));
    // Any final status outside 200–299 is refused, including a 3xx that remains after redirects
    // are followed.
    if (response->status < 200 || response->status > 299)
        return fail(
            fmt::format("reserve rejected ({}): {}", status_text(response->status), core::utf8_lossy(response->body)));
    auto reserved = decode_reserve_response(response->body);
    if (!reserved)
        return fail(fmt::format("could not parse reserve response: {}", reserved.error().text()));
    // The user code is checked before the selector, so a response with both invalid reports only
    // the user code.
    if (!valid_user_code(reserved->user_code))
        return fail("reserve returned an invalid user code");
    if (!valid_selector(reserved->selector))
        return fail("reserve returned an invalid selector");
    return reserved;
}

// The fork's key and state, from the system's secure generator: first the key, then the state's bytes.
struct ForkSecrets {
    core::SecretBytes key;
    std::string state;
};

Result<ForkSecrets> make_fork_secrets()
{
    // The raw key bytes are copied into SecretBytes, and the plain buffer is wiped at once.
    auto key_bytes = core::random_bytes(kKeyBytes);
    if (!key_bytes)
        return fail(key_bytes.error().with_context("could not make the sign-in key"));
    ForkSecrets secrets { core::SecretBytes::copy_of(*key_bytes), {} };
    wipe(*key_bytes);
    auto state_bytes = core::random_bytes(kStateBytes);
    // If the state cannot be made, `secrets`, which already holds the key, is destroyed on this
    // return.
    if (!state_bytes)
        return fail(state_bytes.error().with_context("could not make the sign-in state"));
    secrets.state = core::base64url_encode(*state_bytes);
    return secrets;
}

// "<origin>/desktop/login?app=zelvo&pv=3&redirectUrl=<return URL>#payload=<payload>", the payload being
// "0:<user code>:<standard base64 of the key>:<client ID>". The payload travels in the fragment, which the
// browser sends to no server.
std::string browser_url(
    std::string_view origin, std::string_view state, std::string_view user_code, const core::SecretBytes& key)
{
    // The state is base64url text, so it needs no escaping inside the return URL; the whole return
    // URL is then percent-encoded as one component.
    std::string return_url = fmt::format("{}://login?state={}", kDeepLinkScheme, state);
    std::string encoded_key = core::base64_encode(key.view());
    std::string payload = fmt::format("0:{}:{}:{}", user_code, encoded_key, kClientId);
    // A trailing slash on the origin would otherwise give "//desktop/login".
    std::string url
        = fmt::format("{}/desktop/login?app={}&pv={}&redirectUrl={}#payload={}", without_trailing_slashes(origin),
            kProductPart, kProtocolVersion, percent_encode_component(return_url), percent_encode_component(payload));
    // Only the encoded copies are wiped here; the returned URL still holds the payload, and the
    // caller must wipe it.
    wipe(encoded_key);
    wipe(payload);
    return url;
}

// The steps of the sign-in task up to the opened browser; the error is the text to log.
core::Task<Result<void>> sign_in(shell::App app, std::shared_ptr<PendingHandoff> handoff, SignInEndpoints endpoints)
{
    // The error of a bad account-service origin is reported before any network request is made.
    if (!endpoints.account_service)
        co_return fail(endpoints.account_service.error());
    const std::string origin(without_trailing_slashes(*endpoints.account_service));
    const std::string reserve_url
        = std::string(without_trailing_slashes(endpoints.web_app_url)) + std::string(kReservePath);

    auto reserve = [reserve_url] { return reserve_fork(reserve_url); };
    // The reservation runs on the blocking pool; the coroutine resumes with its Result, and CO_TRY
    // ends the task on an error.
    auto reserved = co_await core::spawn_blocking(reserve);
    auto fork = CO_TRY(reserved);

    // Secrets are made only after a successful reservation, so a failed reservation leaves nothing
    // pending.
    auto fork_secrets = CO_TRY(make_fork_secrets());
    std::string url = browser_url(origin, fork_secrets.state, fork.user_code, fork_secrets.key);

    // The fork is stored before the browser opens, so a deep link that comes back quickly finds
    // it. If opening fails, the fork stays stored.
    handoff->set(PendingFork { std::move(fork.selector), std::move(fork_secrets.key), std::move(fork_secrets.state) });

    // The URL moves into the job and is wiped after the open attempt, whether or not it succeeded.
    auto open = [app, url = std::move(url)]() mutable {
        auto opened = app.backend().browser().open(url);
        wipe(url);
        return opened;
    };
    auto opened = co_await core::spawn_blocking(std::move(open));
    if (!opened)
        co_return fail(fmt::format("failed to open browser: {}", opened.error().text()));
    log::info(kLogTarget, "browser opened; waiting for the callback");
    co_return Result<void> {};
}

bool is_oauth_redirect(const boost::urls::url& url)
{
    // The check runs on the encoded host and path as given, so only the exact name "oauth" and the
    // exact path "/callback" match; "/callback/" or an IP host does not.
    return url.host_type() == boost::urls::host_type::name && url.encoded_host() == "oauth"
        && url.encoded_path() == "/callback";
}

void handle_sign_in_return(const shell::App& app, const boost::urls::url& url)
{
    std::optional<std::string> state;
    // Only the first "state" parameter counts; any later ones are ignored.
    for (auto& [name, value] : core::form_query_pairs(url)) {
        if (name == "state") {
            state = std::move(value);
            break;
        }
    }
    if (!state) {
        log::warn(kLogTarget, "callback carried no state");
        return;
    }

    std::optional<PendingFork> fork;
    auto match = StateMatch::NothingPending;
    // When PendingHandoff is not registered, the result stays NothingPending.
    if (auto handoff = app.try_state<PendingHandoff>())
        match = handoff->take_matching(*state, fork);
    // take_matching has already removed the fork, so the same link arriving again finds nothing
    // pending.
    if (match == StateMatch::Matched) {
        if (auto handed = hand_off_fork_to_web_app(app, *fork); !handed)
            log::error(kLogTarget, "{}", handed.error().text());
        return;
    }
    // An unmatched state gives two warnings, while no pending fork gives only the second.
    if (match == StateMatch::OtherState)
        log::warn(kLogTarget, "ignoring callback with an unrecognised state");
    log::warn(kLogTarget, "callback did not match a sign-in in progress");
}

} // namespace

std::string app_version_header_value()
{
    // The client ID and the build version joined by '@'.
    return fmt::format("{}@{}", kClientId, kAppVersion);
}

SignInEndpoints SignInEndpoints::product()
{
    // A failed origin is kept as an error, and it surfaces only when a sign-in task runs.
    return SignInEndpoints { std::string(build::kZelvoUrl), account_service_origin() };
}

Result<ReserveResponse> decode_reserve_response(std::string_view body)
{
    const Json value = TRY(core::parse_strict_json(body));
    auto text_of = [](const Json& member, std::string_view name) -> Result<std::string> {
        if (!member.is_string())
            return fail(Error(ErrorKind::Json,
                fmt::format("invalid type: \"{}\" must be a string, not {}", name, member.type_name())));
        return member.get<std::string>();
    };
    // The array form requires exactly two elements, with the selector first and the user code
    // second.
    if (value.is_array()) {
        if (value.size() != 2)
            return fail(Error(ErrorKind::Json,
                fmt::format(
                    "invalid length {}, expected an array of the two strings Selector and UserCode", value.size())));
        ReserveResponse response;
        response.selector = TRY(text_of(value[0], "Selector"));
        response.user_code = TRY(text_of(value[1], "UserCode"));
        return response;
    }
    if (!value.is_object())
        return fail(Error(ErrorKind::Json,
            fmt::format("invalid type: {}, expected an object with Selector and UserCode", value.type_name())));
    // parse_strict_json has already refused a member given twice.
    auto selector = value.find("Selector");
    // Selector is looked up first, so a body missing both members reports Selector.
    if (selector == value.end())
        return fail(Error(ErrorKind::Json, "missing field `Selector`"));
    auto user_code = value.find("UserCode");
    if (user_code == value.end())
        return fail(Error(ErrorKind::Json, "missing field `UserCode`"));
    ReserveResponse response;
    response.selector = TRY(text_of(*selector, "Selector"));
    response.user_code = TRY(text_of(*user_code, "UserCode"));
    return response;
}

core::Task<void> browser_sign_in_task(
    shell::App app, std::shared_ptr<PendingHandoff> handoff, SignInEndpoints endpoints)
{
    // Errors from sign_in are logged here and go nowhere else, since nobody awaits this task.
    auto work = sign_in(std::move(app), std::move(handoff), std::move(endpoints));
    auto outcome = co_await std::move(work);
    if (!outcome)
        log::error(kLogTarget, "{}", outcome.error().text());
}

void begin_browser_login(const shell::App& app, std::shared_ptr<PendingHandoff> handoff, SignInEndpoints endpoints)
{
    // The old fork is dropped, and its key zeroed, before the new reservation begins, so it cannot
    // be redeemed while the new one is pending.
    handoff->clear();
    core::spawn(browser_sign_in_task(app, std::move(handoff), std::move(endpoints)));
}

Result<void> hand_off_fork_to_web_app(const shell::App& app, const PendingFork& fork, std::string_view web_app_url)
{
    // The key goes in as unpadded base64url, which is then percent-encoded along with the
    // selector.
    std::string sk = core::base64url_encode(fork.key.view());
    std::string url = fmt::format("{}/login#selector={}&sk={}&pv={}&p=1&returnUrl={}",
        without_trailing_slashes(web_app_url), percent_encode_component(fork.selector), percent_encode_component(sk),
        kProtocolVersion, percent_encode_component("/"));
    wipe(sk);

    auto webview = app.webview(shell::kMainWindowLabel);
    if (!webview) {
        wipe(url);
        return fail("main webview is not available");
    }
    // The URL is checked by parsing before any navigation; every failure path wipes it first.
    if (auto parsed = core::parse_absolute_url(url); !parsed) {
        wipe(url);
        return fail(fmt::format("invalid handoff URL: {}", parsed.error().text()));
    }

    // The shell's error text names the failure, never the URL it was given.
    auto navigate = [webview, url = std::move(url)]() mutable -> Result<void> {
        auto navigated = webview->navigate(url);
        wipe(url);
        if (!navigated)
            return fail(fmt::format("failed to hand off to the web app: {}", navigated.error().text()));
        log::info(kLogTarget, "handed the fork to the web app");
        return {};
    };
    // On the main thread the result is returned to the caller. From any other thread the
    // navigation is posted and success is returned at once, so later errors only reach the log.
    if (app.on_main_thread())
        return navigate();
    app.post_to_main([navigate = std::move(navigate)]() mutable {
        if (auto navigated = navigate(); !navigated)
            log::error(kLogTarget, "{}", navigated.error().text());
    });
    return {};
}

void handle_deep_link_urls(const shell::App& app, const core::Json& payload)
{
    if (!payload.is_array())
        return;
    std::vector<boost::urls::url> urls;
    urls.reserve(payload.size());
    // All items are checked and parsed before any is handled, so one bad item drops the whole
    // batch and none of it takes effect.
    for (const auto& item : payload) {
        if (!item.is_string())
            return;
        auto url = core::parse_absolute_url(item.get_ref<const std::string&>());
        if (!url)
            return;
        urls.push_back(std::move(*url));
    }
    for (const auto& url : urls) {
        if (core::ascii_lower(url.scheme()) != kDeepLinkScheme)
            continue;
        if (is_oauth_redirect(url)) {
            oauth::oauth_callback_channel().publish(url);
            continue;
        }
        handle_sign_in_return(app, url);
    }
}

Result<core::Json> start_browser_login(const shell::App& app, std::shared_ptr<PendingHandoff> handoff, bool redeem)
{
    return start_browser_login(app, std::move(handoff), redeem, SignInEndpoints::product());
}

Result<core::Json> start_browser_login(
    const shell::App& app, std::shared_ptr<PendingHandoff> handoff, bool redeem, SignInEndpoints endpoints)
{
    // Redeeming with nothing pending falls through to a new sign-in.
    std::optional<PendingFork> pending;
    if (redeem)
        pending = handoff->copy();
    if (!pending) {
        begin_browser_login(app, std::move(handoff), std::move(endpoints));
        return Json(nullptr);
    }
    // A copy is handed off, so the fork stays pending and a later redeem can hand it off again.
    // The endpoints' web app URL is used rather than the default.
    if (auto handed = hand_off_fork_to_web_app(app, *pending, endpoints.web_app_url); !handed)
        log::error(kLogTarget, "{}", handed.error().text());
    return Json(nullptr);
}

} // namespace zelvo::browser_login
