/*
 * Implements the navigation policy of the main web view and the settings overlay. evaluate matches
 * a URL in turn against the required-update flag, the local pages, the web application's origin,
 * the API and account service origins, and finally the http(s) outside-link rules, returning a
 * Verdict. The Verdict's effect is a closure that logs or starts something without running it.
 * Several effects capture the policy by reference, so the policy must outlive them.
 * make_view_hooks captures a shared pointer to it in each hook for that reason, and runs each
 * effect when its navigation is decided.
 */
#include "webview/navigation.h"

#include "browser_login/account_service.h"
#include "core/log.h"
#include "core/url.h"
#include "shell/local_pages.h"

#include <boost/url/parse.hpp>

#include <cctype>

namespace zelvo::webview {

namespace {

// Equal scheme, host and port; false when either origin is opaque.
bool same_origin(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b)
{
    auto left = core::origin_of(a);
    auto right = core::origin_of(b);
    // An origin that core::origin_of cannot produce makes the comparison false.
    return left && right && *left == *right;
}

bool is_domain_or_subdomain(std::string_view host, std::string_view domain)
{
    if (domain.empty())
        return false;
    // "docs.korvan.com" matches "korvan.com" because a dot precedes the suffix. "evilkorvan.com"
    // has "l" there, and ".korvan.com" is too short. An empty domain never matches, which matters
    // for an environment suffix that reads empty.
    return host == domain
        || (host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

std::string host_of(const boost::urls::url_view_base& url)
{
    // Named hosts give the decoded name; other host kinds, such as IP addresses, keep their
    // encoded form.
    if (url.host_type() == boost::urls::host_type::name)
        return std::string(url.host());
    return std::string(url.encoded_host());
}

Verdict refuse_logged(std::string url)
{
    return { false, [url = std::move(url)] { log::info(kLogTarget, "refused {}", log_form(url)); } };
}

// The session of the web application ended: sign out and return to the remembered sign-in page.
Verdict end_session(const NavigationPolicy& policy, std::string path)
{
    // The policy is captured by reference, so this effect must run while the policy is alive.
    return { false, [&policy, path = std::move(path)] {
                log::info(kLogTarget, "session ended at {}, returning to sign-in", path);
                policy.effects.sign_out();
                // Signing out comes first, whether or not a sign-in page is known. Without one,
                // only a warning follows, and the navigation stays refused.
                auto page = policy.login_page ? policy.login_page->url() : std::nullopt;
                if (page)
                    policy.effects.load_main_view(*page, true);
                else
                    log::warn(kLogTarget, "sign-in page URL unknown, cannot return to it");
            } };
}

Verdict outside_link(const NavigationPolicy& policy, const boost::urls::url_view_base& url, std::string text)
{
    std::string host = url.has_authority() ? host_of(url) : std::string();
    bool ours = is_domain_or_subdomain(host, kProductionDomain);
    if (!ours && !host.empty()) {
        // The environment of the web application (its host after "zelvo."), when it can be read.
        if (auto zelvo = core::parse_absolute_url(policy.zelvo_url); zelvo) {
            std::string zelvo_host = host_of(*zelvo);
            // Example: a zelvo_url host "zelvo.staging.example" also makes "staging.example" and
            // its subdomains ours. Without the "zelvo." prefix, only the production domain counts.
            if (zelvo_host.starts_with("zelvo."))
                ours = is_domain_or_subdomain(host, std::string_view(zelvo_host).substr(6));
        }
    }
    // Both outcomes refuse the navigation; only the effect differs.
    if (ours)
        return { false, [&policy, text = std::move(text)] { policy.effects.open_in_browser(text); } };
    return { false, [&policy, text = std::move(text)] { policy.effects.prompt_for_link(text); } };
}

} // namespace

std::string log_form(std::string_view url)
{
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || !parsed->has_scheme()) {
        // Text that is no URL still names its scheme when it starts with one; nothing else of it is shown.
        auto colon = url.find(':');
        // The fallback is reached by unparseable or scheme-less text. "foo:bar baz" logs "foo";
        // ":x" and "plain text" log "?".
        bool scheme = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
        for (std::size_t i = 0; scheme && i < colon; ++i) {
            auto c = static_cast<unsigned char>(url[i]);
            scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
        }
        return scheme ? std::string(url.substr(0, colon)) : "?";
    }
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        return std::string(parsed->scheme());
    return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host());
}

bool is_local_page_url(std::string_view url)
{
    return shell::is_local_page_url(url);
}

bool has_session_end_reason(const boost::urls::url_view_base& url)
{
    if (!url.has_query())
        return false;
    // One matching pair is enough, so "?reason=other&reason=signout" is true.
    for (const auto& [name, value] : core::form_query_pairs(url))
        if (name == "reason" && (value == "signout" || value == "session-expired"))
            return true;
    return false;
}

bool is_account_switch_path(const boost::urls::url_view_base& url)
{
    // Empty segments are skipped and only the first non-empty one counts: "//login/x" is true,
    // "/app/login" is false.
    for (auto segment : url.segments()) {
        if (segment.empty())
            continue;
        return segment == "login" || segment == "switch" || segment == "authorize";
    }
    return false;
}

Result<std::string> service_origin(std::string_view zelvo_url, std::string_view label)
{
    return browser_login::service_origin_of(zelvo_url, label);
}

Verdict evaluate(const NavigationPolicy& policy, std::string_view url_text)
{
    std::string text(url_text);
    // With an update required, the verdict carries no effect, so nothing is logged or started.
    if (policy.update_required && policy.update_required())
        return { false, nullptr };

    // Test mode allows every URL, but only local pages carry the sign-in effect.
    if (policy.test_mode || is_local_page_url(text)) {
        if (!is_local_page_url(text))
            return { true, nullptr };
        return { true, [&policy, text] {
                    // The rest runs only when remember_first accepts this URL, i.e. at most for
                    // the page it remembers.
                    if (!policy.login_page || !policy.login_page->remember_first(text))
                        return;
                    log::info(kLogTarget, "sign-in page is at {}", text);
                    if (policy.test_mode)
                        return;
                    if (auto zelvo = core::parse_absolute_url(policy.zelvo_url); !zelvo)
                        log::error(kLogTarget, "ZELVO_URL is not a URL, staying on sign-in: {}", zelvo.error().text());
                    else
                        policy.effects.load_main_view(std::string(zelvo->buffer()), false);
                } };
    }

    auto zelvo = core::parse_absolute_url(policy.zelvo_url);
    // An unparseable ZELVO_URL refuses every non-local URL, logging both the configuration error
    // and the refusal.
    if (!zelvo)
        return { false, [text] {
                    log::error(kLogTarget, "ZELVO_URL is not a URL, refusing {}", log_form(text));
                    log::info(kLogTarget, "refused {}", log_form(text));
                } };
    auto url = core::parse_absolute_url(text);
    if (!url)
        return refuse_logged(text);

    if (same_origin(*url, *zelvo)) {
        std::string path(url->path());
        // This is a prefix test, so "/guest", "/guest/x" and "/guests" all end the session.
        if (path.compare(0, 6, "/guest") == 0)
            return end_session(policy, std::move(path));
        return { true, nullptr };
    }

    // Each service rule applies only when its origin can be derived from zelvo_url; otherwise the
    // rule is skipped.
    if (auto api = service_origin(policy.zelvo_url, "zelvo-api")) {
        if (auto api_url = core::parse_absolute_url(*api); api_url && same_origin(*url, *api_url)) {
            // The path must match exactly, while any query passes; the same path with a trailing
            // slash is refused.
            if (url->path() == kArtifactShellPath)
                return { true, nullptr };
            return refuse_logged(text);
        }
    }

    if (auto account = service_origin(policy.zelvo_url, "account")) {
        if (auto account_url = core::parse_absolute_url(*account); account_url && same_origin(*url, *account_url)) {
            // The reason is checked before the switch paths, so "/login?reason=signout" signs out
            // instead of starting a browser sign-in.
            if (has_session_end_reason(*url))
                return end_session(policy, std::string(url->path()));
            if (is_account_switch_path(*url))
                return { false, [&policy, path = std::string(url->path())] {
                            log::info(kLogTarget, "{} requests another account, signing in", path);
                            policy.effects.begin_browser_login();
                        } };
            // Other account-service pages follow the outside-link rules: browser or prompt, never
            // shown in the view.
            return outside_link(policy, *url, text);
        }
    }

    auto scheme = url->scheme();
    // "file:", "javascript:" and similar schemes are refused with only a log line.
    if (scheme != "https" && scheme != "http")
        return refuse_logged(text);
    return outside_link(policy, *url, text);
}

main_window::ViewHooks make_view_hooks(std::shared_ptr<const NavigationPolicy> policy)
{
    main_window::ViewHooks hooks;
    hooks.on_navigation = [policy](const shell::NavigationRequest& request) {
        if (policy->update_required && policy->update_required())
            return shell::NavigationDecision::Deny;
        auto verdict = evaluate(*policy, request.url);
        // Decided now when allowed or started by the user; otherwise at the response, which tells the frame.
        if (verdict.allow || request.user_gesture) {
            if (verdict.effect)
                verdict.effect();
            return verdict.allow ? shell::NavigationDecision::Allow : shell::NavigationDecision::Deny;
        }
        return shell::NavigationDecision::Allow;
    };
    hooks.on_response = [policy](const shell::NavigationRequest& request) {
        // Frame documents load whatever the policy says.
        if (!request.main_frame)
            return shell::NavigationDecision::Allow;
        auto verdict = evaluate(*policy, request.url);
        if (verdict.allow)
            return shell::NavigationDecision::Allow; // its effect ran when the navigation started
        // Reached only for refused top-level navigations that started without a gesture, so their
        // effect runs once, here.
        if (verdict.effect)
            verdict.effect();
        return shell::NavigationDecision::Deny;
    };
    hooks.on_new_window = [policy](const shell::NewWindowRequest& request) {
        // Never a window: the policy's effect for the URL, and its answer ignored.
        if (policy->update_required && policy->update_required())
            return;
        // Even an allowed URL opens no window; a local page can still run its sign-in effect.
        if (auto verdict = evaluate(*policy, request.url); verdict.effect)
            verdict.effect();
    };
    return hooks;
}

} // namespace zelvo::webview
