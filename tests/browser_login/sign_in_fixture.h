#pragma once
// What the sign-in tests share: a live headless shell with PendingHandoff registered, the log records of the
// sign-in, a loopback reservation service, and the exact URLs the code must produce.

#include "browser_login/browser_login.h"
#include "core/crypto.h"
#include "shell/app.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::browser_login::testing {

inline constexpr std::string_view kAccountOrigin = "https://account.korvan-staging.com";

inline test::CapturedRecord warn_record(std::string text)
{
    return { log::Level::Warn, std::string(kLogTarget), std::move(text) };
}
inline test::CapturedRecord error_record(std::string text)
{
    return { log::Level::Error, std::string(kLogTarget), std::move(text) };
}
inline test::CapturedRecord info_record(std::string text)
{
    return { log::Level::Info, std::string(kLogTarget), std::move(text) };
}

// The hand-off URL a fork must produce, spelled out from its parts.
inline std::string expected_handoff_url(const PendingFork& fork, std::string_view web_app = build::kZelvoUrl)
{
    return std::string(web_app) + "/login#selector=" + core::percent_encode_component(fork.selector)
        + "&sk=" + core::base64url_encode(fork.key.view()) + "&pv=3&p=1&returnUrl=%2F";
}

inline PendingFork fork_with(std::string selector, std::string state, char key_fill = 'k')
{
    return PendingFork { std::move(selector), core::SecretBytes::copy_of(std::string(32, key_fill)), std::move(state) };
}

class SignInFixture : public ::testing::Test {
protected:
    explicit SignInFixture(test::LiveAppOptions options = { .webviews = { { "zelvo-window" } } })
        : shell(std::move(options))
    {
        shell.app().manage(handoff);
    }

    // The reservation service is this test's loopback server; the browser goes to the staging account service.
    SignInEndpoints loopback() const { return SignInEndpoints { server.url(), std::string(kAccountOrigin) }; }

    std::vector<test::CapturedRecord> records() const { return log.records_of(kLogTarget); }

    std::vector<std::string> navigations() const
    {
        std::vector<std::string> urls;
        for (const auto& line : shell.lines_with("navigated"))
            if (line["webview"] == "zelvo-window")
                urls.push_back(line["navigated"].get<std::string>());
        return urls;
    }

    std::vector<std::string> browser_openings() const
    {
        std::vector<std::string> urls;
        for (const auto& line : shell.lines_with("open_browser"))
            urls.push_back(line["open_browser"].get<std::string>());
        return urls;
    }

    // Requests to the loopback server must not be routed through a proxy the machine happens to name.
    test::ScopedEnv m_no_http_proxy { "http_proxy", nullptr };
    test::ScopedEnv m_no_http_proxy_upper { "HTTP_PROXY", nullptr };
    test::ScopedEnv m_no_all_proxy { "all_proxy", nullptr };
    test::ScopedEnv m_no_all_proxy_upper { "ALL_PROXY", nullptr };

    test::LogCapture log;
    test::HttpServer server;
    test::LiveApp shell;
    std::shared_ptr<PendingHandoff> handoff = std::make_shared<PendingHandoff>();
};

} // namespace zelvo::browser_login::testing
