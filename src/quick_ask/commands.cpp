#include "quick_ask/commands.h"

#include "core/build_info.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/url.h"
#include "main_window/main_window.h"
#include "quick_ask/window.h"
#include "shell/window_labels.h"

#include <array>

namespace zelvo::quick_ask {

namespace {

constexpr std::size_t kNonceBytes = 16;

// The UTF-8 forms of the characters of the Unicode White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", // NEXT LINE
    "\xC2\xA0", // NO-BREAK SPACE
    "\xE1\x9A\x80", // OGHAM SPACE MARK
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", // EN QUAD .. HAIR SPACE
    "\xE2\x80\xA8", // LINE SEPARATOR
    "\xE2\x80\xA9", // PARAGRAPH SEPARATOR
    "\xE2\x80\xAF", // NARROW NO-BREAK SPACE
    "\xE2\x81\x9F", // MEDIUM MATHEMATICAL SPACE
    "\xE3\x80\x80", // IDEOGRAPHIC SPACE
};

// The length of the white space character `text` starts (or, from the back, ends) with, or 0. In valid UTF-8
// every byte a sequence starts with is a lead byte, so matching a whole sequence at either end cannot cut a
// character in two.
std::size_t white_space_at_front(std::string_view text)
{
    for (auto space : kWhiteSpace)
        if (text.starts_with(space))
            return space.size();
    return 0;
}

std::size_t white_space_at_back(std::string_view text)
{
    for (auto space : kWhiteSpace)
        if (text.ends_with(space))
            return space.size();
    return 0;
}

// Whether `url` (the main webview's page) is on the origin of `zelvo`. A URL that does not parse, or has an
// opaque origin, is on no origin.
bool on_origin_of(std::string_view url, const boost::urls::url_view_base& zelvo)
{
    auto parsed = core::parse_absolute_url(url);
    if (!parsed)
        return false;
    auto origin = core::origin_of(*parsed);
    auto expected = core::origin_of(zelvo);
    return origin && expected && *origin == *expected;
}

} // namespace

std::string_view trim_white_space(std::string_view text)
{
    while (std::size_t n = white_space_at_front(text))
        text.remove_prefix(n);
    while (std::size_t n = white_space_at_back(text))
        text.remove_suffix(n);
    return text;
}

Result<std::string> new_quick_ask_nonce()
{
    auto bytes = TRY(core::random_bytes(kNonceBytes));
    return core::base64url_encode(bytes);
}

Result<void> inject_search(const shell::App& app, PendingQuickAsk& pending, std::string_view window_label,
    std::string_view query, const core::Clock& clock)
{
    if (window_label != shell::kSearchWindowLabel) {
        log::warn(kWindowLogTarget, "inject_search refused from window {}", window_label);
        return fail("Quick ask is only available from the quick-ask window");
    }
    auto question = trim_white_space(query);
    if (question.empty())
        return fail("Nothing to ask");
    auto webview = app.webview(shell::kMainWindowLabel);
    if (!webview)
        return fail("Zelvo window is not open");
    auto web_app = app.try_state<QuickAskWebApp>();
    auto zelvo = core::parse_absolute_url(web_app ? std::string_view(web_app->url) : build::kZelvoUrl);
    if (!zelvo)
        return fail("ZELVO_URL is not a URL: " + zelvo.error().text());
    auto current = TRY(webview->url());
    if (!on_origin_of(current, *zelvo)) {
        TRY(main_window::show_main_window(app));
        return fail("Sign in to Zelvo first");
    }

    auto nonce = TRY(new_quick_ask_nonce());
    pending.store(PendingQuestion { nonce, std::string(question), clock.monotonic_now() });
    // The nonce is URL-safe base64: it needs no escaping in a query.
    // The web application's root: an origin without a path gets "/" as a browser would write it.
    if (zelvo->encoded_path().empty())
        zelvo->set_path_absolute(true);
    zelvo->set_query(std::string(kQuickAskParameter) + "=" + nonce);
    if (auto navigated = webview->navigate(zelvo->buffer()); !navigated) {
        clear_pending_quick_ask(app);
        return fail(std::move(navigated).error());
    }
    return main_window::show_main_window(app);
}

Result<std::optional<std::string>> take_quick_ask(
    PendingQuickAsk& pending, std::string_view webview_label, std::string_view nonce, const core::Clock& clock)
{
    if (webview_label != shell::kMainWindowLabel) {
        log::warn(kLogTarget, "quick-ask take refused from webview {}", webview_label);
        return fail("Quick ask is only available to the main window");
    }
    return pending.take(nonce, clock.monotonic_now());
}

Result<void> hide_search(const shell::App& app, std::string_view window_label)
{
    auto window = app.window(window_label);
    if (!window)
        return fail("window " + std::string(window_label) + " is not open");
    return window->hide();
}

} // namespace zelvo::quick_ask
