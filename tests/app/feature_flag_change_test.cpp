// The desktop feature flags: the embedded preset list and the two commands, against real tool-server files and a
// headless application with a running loop.

#include "account/account_id.h"
#include "account/active_account.h"
#include "app/feature_flag_change.h"
#include "app_config/event_names.h"
#include "core/log.h"
#include "core/runtime.h"
#include "feature_flags/desktop_feature_flags.h"
#include "feature_flags/experimental_presets.h"
#include "support/log_capture.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"
#include "tools/assembly/connector_set.h"
#include "tools/registry/connectors_changed.h"
#include "tools/registry/tool_registry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zelvo::app {
namespace {

using namespace feature_flags;

namespace fs = std::filesystem;
using core::Json;
using test::ScopedEnv;
using test::TempDir;

std::string text_of(const Result<Json>& reply)
{
    return reply ? reply->dump() : reply.error().text();
}

// A server list of stdio servers with these ids.
std::string servers_text(const std::vector<std::string>& ids)
{
    Json servers = Json::array();
    for (const auto& id : ids)
        servers.push_back({ { "id", id }, { "display_name", id }, { "transport", "stdio" }, { "command", "srv" },
            { "args", Json::array() } });
    return Json { { "servers", std::move(servers) } }.dump();
}

// Counts "connectors:changed" events and waits for them. The count outlives the counter: an announcement may
// still be on its way when a test ends.
class EventCounter {
public:
    explicit EventCounter(const shell::App& app)
    {
        app.listen_any(std::string(app_config::kConnectorsChangedEvent), [state = m_state](const Json&) {
            std::lock_guard lock(state->mutex);
            ++state->count;
            state->arrived.notify_all();
        });
    }
    // Waits for the `n`-th event; the deadline only keeps a broken test from hanging.
    bool wait_for(int n)
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->arrived.wait_for(lock, std::chrono::seconds(60), [&] { return m_state->count >= n; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable arrived;
        int count { 0 };
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

struct FlagsApp {
    FlagsApp()
    {
        live.app().manage(flags);
        live.app().manage(active);
        live.app().manage(registry);
        live.app().manage(connector_set);
    }

    Result<Json> set(bool on, std::string webview = "zelvo-window")
    {
        return core::block_on(
            set_desktop_feature_flags(live.app(), std::move(webview), connector_set, flags, FeatureFlags { on }));
    }

    void sign_in(std::string_view id)
    {
        account::switch_active_account(*active, account::validate_account_id(id).value());
    }

    TempDir root;
    std::string xdg = (root / "config").string();
    ScopedEnv env { "XDG_CONFIG_HOME", xdg.c_str() };
    fs::path servers_file = fs::path(xdg) / "com.korvan.zelvo" / "accounts" / "u1" / "mcp_servers.json";

    test::LiveApp live;
    std::shared_ptr<DesktopFeatureFlags> flags = std::make_shared<DesktopFeatureFlags>();
    std::shared_ptr<account::ActiveAccount> active = std::make_shared<account::ActiveAccount>();
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    std::shared_ptr<tools::assembly::ConnectorSet> connector_set
        = std::make_shared<tools::assembly::ConnectorSet>(active, registry);
    EventCounter events { live.app() };
};

TEST(DesktopFeatureFlags, ReadOffAtStartAndAsLastStored)
{
    FlagsApp app;
    EXPECT_EQ(get_desktop_feature_flags(*app.flags).dump(), R"({"experimentalConnectors":false})");
    EXPECT_EQ(text_of(app.set(true)), "null");
    EXPECT_EQ(get_desktop_feature_flags(*app.flags).dump(), R"({"experimentalConnectors":true})");
}

TEST(DesktopFeatureFlags, OnlyTheMainWebviewMayReport)
{
    FlagsApp app;
    for (const char* webview : { "settings-overlay", "search", "", "Zelvo-window" }) {
        EXPECT_EQ(text_of(app.set(true, webview)), "only the main webview may report feature flags") << webview;
        EXPECT_FALSE(experimental_connectors_enabled(*app.flags));
    }
    EXPECT_EQ(app.registry->last_connectors_change(), 0u);
}

TEST(DesktopFeatureFlags, TheSameValueChangesNothing)
{
    FlagsApp app;
    app.sign_in("u1");
    // A tool-server file that would fail to load shows that it is not even read.
    test::write_test_file(app.servers_file, "not json");
    EXPECT_EQ(text_of(app.set(false)), "null");
    EXPECT_EQ(app.registry->last_connectors_change(), 0u) << "a change was announced";
}

TEST(DesktopFeatureFlags, EachSwitchIsAnnouncedOnce)
{
    FlagsApp app;
    // Signed out: stored, nothing to register, one announcement.
    EXPECT_EQ(text_of(app.set(true)), "null");
    EXPECT_TRUE(experimental_connectors_enabled(*app.flags));
    EXPECT_EQ(app.registry->last_connectors_change(), 1u);
    EXPECT_TRUE(app.events.wait_for(1));

    EXPECT_EQ(text_of(app.set(false)), "null");
    EXPECT_FALSE(experimental_connectors_enabled(*app.flags));
    EXPECT_EQ(app.registry->last_connectors_change(), 2u);
    EXPECT_TRUE(app.events.wait_for(2));
}

std::vector<std::string> registered_ids(const tools::ToolRegistry& registry)
{
    std::vector<std::string> ids;
    for (const auto& handle : registry.list_connectors())
        ids.emplace_back(handle->connector->id());
    return ids;
}

TEST(DesktopFeatureFlags, SwitchingOnRegistersTheAccountsExperimentalServers)
{
    FlagsApp app;
    app.sign_in("u1");
    test::LogCapture log;

    test::write_test_file(app.servers_file, servers_text({ "my-server", "polixis", "slack", "Slack" }));
    EXPECT_EQ(text_of(app.set(true)), "null");
    EXPECT_TRUE(experimental_connectors_enabled(*app.flags));
    EXPECT_TRUE(app.events.wait_for(1));
    EXPECT_EQ(log.records_of("zelvo_lib::feature_flags"),
        (std::vector<test::CapturedRecord> { { log::Level::Info, "zelvo_lib::feature_flags",
            "registering experimental tool servers: polixis, slack" } }));
    EXPECT_EQ(registered_ids(*app.registry), (std::vector<std::string> { "mcp-polixis", "mcp-slack" }));

    // Off: every preset's connector leaves; the file keeps them.
    EXPECT_EQ(text_of(app.set(false)), "null");
    EXPECT_TRUE(registered_ids(*app.registry).empty());
    EXPECT_NE(test::read_test_file(app.servers_file).find("slack"), std::string::npos);
}

TEST(DesktopFeatureFlags, AServerListThatDoesNotLoadKeepsTheOldValue)
{
    FlagsApp app;
    app.sign_in("u1");
    const std::pair<const char*, const char*> cases[] = {
        { R"({"servers": [{"display_name": "no id"}]})", "servers" },
        { R"([{"id": 7}])", "element 0" },
        { "{} {}", "trailing characters" },
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        test::write_test_file(app.servers_file, text);
        auto reply = app.set(true);
        ASSERT_FALSE(reply.has_value());
        EXPECT_NE(reply.error().text().find(error), std::string::npos) << reply.error().text();
        EXPECT_FALSE(experimental_connectors_enabled(*app.flags));
    }
    // Unreadable: a folder in the file's place.
    fs::remove(app.servers_file);
    fs::create_directories(app.servers_file);
    EXPECT_EQ(text_of(app.set(true)), "Is a directory");
    EXPECT_FALSE(experimental_connectors_enabled(*app.flags));
    EXPECT_EQ(app.registry->last_connectors_change(), 0u);

    // Switching off reads nothing.
    app.flags->set(FeatureFlags { true });
    EXPECT_EQ(text_of(app.set(false)), "null");
    EXPECT_FALSE(experimental_connectors_enabled(*app.flags));
}

// Holds the thread that writes the first record starting with `prefix` until released: a point inside a change,
// after its turn has begun, where a test can keep it.
class RecordHold {
public:
    explicit RecordHold(std::string prefix)
        : m_prefix(std::move(prefix))
    {
        m_previous = log::set_record_observer([this](log::Level, std::string_view, std::string_view message) {
            if (message.starts_with(m_prefix) && !m_held.exchange(true)) {
                m_reached.set_value();
                m_released.wait();
            }
        });
    }
    ~RecordHold()
    {
        release();
        log::set_record_observer(m_previous);
    }
    // Blocks until a record is held; false when a minute passes first (a broken test, not a slow one).
    bool wait_until_held() { return m_reached_future.wait_for(std::chrono::minutes(1)) == std::future_status::ready; }
    void release()
    {
        if (!m_done)
            m_release.set_value();
        m_done = true;
    }

private:
    std::string m_prefix;
    std::atomic<bool> m_held { false };
    std::promise<void> m_reached;
    std::future<void> m_reached_future = m_reached.get_future();
    std::promise<void> m_release;
    std::shared_future<void> m_released = m_release.get_future().share();
    bool m_done { false };
    log::RecordObserver m_previous;
};

TEST(DesktopFeatureFlags, ConcurrentChangesDoNotInterleave)
{
    FlagsApp app;
    app.sign_in("u1");
    test::write_test_file(app.servers_file, servers_text({ "slack" }));
    // The first change is held where it logs the servers it kept: it has read the list, in its turn.
    RecordHold hold("registering experimental tool servers");

    auto on = std::async(std::launch::async, [&] { return app.set(true); });
    if (!hold.wait_until_held()) {
        ADD_FAILURE() << "the change never logged the servers it kept";
        hold.release(); // before the future's end waits for the change
        return;
    }
    auto off = std::async(std::launch::async, [&] { return app.set(false); });
    // The second change must wait for the first: were it not to, it would still see the flag off, take its own
    // report for no change and reply at once, and the flag would end up on although off was reported last.
    EXPECT_EQ(off.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    hold.release();

    EXPECT_EQ(text_of(on.get()), "null");
    EXPECT_EQ(text_of(off.get()), "null");
    EXPECT_FALSE(experimental_connectors_enabled(*app.flags));
    EXPECT_EQ(app.registry->last_connectors_change(), 2u);
    EXPECT_TRUE(app.events.wait_for(1));
}

} // namespace
} // namespace zelvo::app
