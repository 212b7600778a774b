// The web theme commands against a real application and its event listeners.

#include "app/dispatch.h"
#include "app/theme.h"
#include "support/shell/live_app.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::app {
namespace {

// Records the payloads of web-theme:changed events so the tests can compare them with the themes
// reported through report_web_theme and read back through get_web_theme. The listener is
// registered in the constructor and appends under a mutex, which payloads() also takes, so reads
// and appends never overlap.
class ThemeEvents {
public:
    explicit ThemeEvents(const shell::App& app)
    {
        // The listener keeps a raw this, so the recorder must stay alive while the app can deliver
        // the event.
        app.listen_any("web-theme:changed", [this](const core::Json& payload) {
            std::lock_guard lock(m_mutex);
            m_payloads.push_back(payload);
        });
    }
    std::vector<core::Json> payloads() const
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy taken under the lock, so the caller compares it after the lock is
        // released.
        return m_payloads;
    }

private:
    // Mutable so that the const payloads() can lock it.
    mutable std::mutex m_mutex;
    std::vector<core::Json> m_payloads;
};

TEST(WebTheme, ReportedThemeIsKeptAndAnnouncedOnlyWhenItChanges)
{
    test::LiveApp fixture({ .invoke_handler = handle_invoke });
    fixture.app().manage(std::make_shared<WebThemeState>());
    ThemeEvents events(fixture.app());

    // Before any report the theme is unset and read as null.
    auto before = fixture.call("get_web_theme");
    EXPECT_TRUE(before.reply.ok);
    EXPECT_EQ(before.reply.payload, "null");

    struct Step {
        const char* theme;
        std::vector<core::Json> events_after;
    };
    // Each step lists all events so far. Reporting the theme already held adds none, so five
    // reports give three events.
    const Step steps[] = {
        { "dark", { "dark" } },
        { "dark", { "dark" } },
        { "light", { "dark", "light" } },
        { "light", { "dark", "light" } },
        { "dark", { "dark", "light", "dark" } },
    };
    for (const auto& step : steps) {
        auto reply = fixture.call("report_web_theme", std::string(R"({"theme": ")") + step.theme + "\"}").reply;
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.payload, "null");
        EXPECT_EQ(events.payloads(), step.events_after) << "after reporting " << step.theme;
        // The kept theme is replied as a JSON string.
        EXPECT_EQ(fixture.call("get_web_theme").reply.payload, std::string("\"") + step.theme + "\"");
    }
}

TEST(WebTheme, RefusedThemeChangesNothing)
{
    test::LiveApp fixture({ .invoke_handler = handle_invoke });
    fixture.app().manage(std::make_shared<WebThemeState>());
    ThemeEvents events(fixture.app());
    ASSERT_TRUE(fixture.call("report_web_theme", R"({"theme": "light"})").reply.ok);

    // Theme names are matched case-sensitively, and null or a missing theme is refused like an
    // unknown one.
    for (const char* args :
        { R"({"theme": "Dark"})", R"({"theme": "DARK"})", R"({"theme": "blue"})", R"({"theme": null})", "{}" }) {
        auto reply = fixture.call("report_web_theme", args).reply;
        EXPECT_FALSE(reply.ok) << args;
        EXPECT_EQ(reply.payload.rfind("command report_web_theme: ", 0), 0u) << reply.payload;
    }
    EXPECT_EQ(fixture.call("report_web_theme", R"({"theme": "Dark"})").reply.payload,
        "command report_web_theme: invalid argument theme: unknown variant `Dark`, expected `light` or `dark`");
    // Only the accepted light report was announced, and the theme stays light after the refusals.
    EXPECT_EQ(events.payloads(), std::vector<core::Json> { "light" });
    EXPECT_EQ(fixture.call("get_web_theme").reply.payload, "\"light\"");
}

TEST(WebTheme, UnregisteredStateIsAnErrorReply)
{
    // No WebThemeState is managed here, so both commands fail with the state error and nothing is
    // announced.
    test::LiveApp fixture({ .invoke_handler = handle_invoke });
    ThemeEvents events(fixture.app());
    auto get = fixture.call("get_web_theme").reply;
    EXPECT_FALSE(get.ok);
    EXPECT_EQ(get.payload, "command get_web_theme: state WebThemeState is not available");
    auto report = fixture.call("report_web_theme", R"({"theme": "dark"})").reply;
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.payload, "command report_web_theme: state WebThemeState is not available");
    EXPECT_TRUE(events.payloads().empty());
}

} // namespace
} // namespace zelvo::app
