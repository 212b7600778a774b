// One "connectors:changed" event per burst of connector-set changes.

#include "app_config/event_names.h"
#include "core/runtime.h"
#include "support/shell/live_app.h"
#include "tools/registry/connectors_changed.h"
#include "tools/registry/tool_registry.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

namespace zelvo::tools {
namespace {

using core::Json;

// The "connectors:changed" events seen application-wide, with their payloads.
struct Seen {
    // Guards payloads. The listener pushes from the app's side while the test thread waits and
    // counts.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Json> payloads;

    // Waits up to 60 seconds for at least n events. It returns false on timeout, so an ASSERT
    // fails instead of the test hanging.
    bool wait_for(std::size_t n)
    {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return payloads.size() >= n; });
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return payloads.size();
    }
};

// Records every "connectors:changed" event anywhere in the app. The listener holds a shared
// pointer, so the record stays valid even if an event arrives after the test's own pointer is
// gone.
std::shared_ptr<Seen> watch(const shell::App& app)
{
    auto seen = std::make_shared<Seen>();
    app.listen_any(std::string(app_config::kConnectorsChangedEvent), [seen](const Json& payload) {
        std::lock_guard lock(seen->mutex);
        seen->payloads.push_back(payload);
        seen->arrived.notify_all();
    });
    return seen;
}

// All three changes are counted before any announcement runs, so they get the numbers 1, 2 and 3.
// Only the announcement for the newest count, 3, sends the event; each call returns whether it
// sent.
core::Task<std::vector<bool>> announce_three(shell::App app, std::shared_ptr<ToolRegistry> registry)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = registry->count_connectors_change();
    auto second = registry->count_connectors_change();
    auto third = registry->count_connectors_change();
    // The && operator runs the three announcements together and waits for all of them, giving back
    // their three results as a tuple.
    auto [a, b, c] = co_await (announce_connectors_change(app, registry, first)
        && announce_connectors_change(app, registry, second) && announce_connectors_change(app, registry, third));
    co_return std::vector<bool> { a, b, c };
}

TEST(ConnectorsChanged, OnlyTheLastChangeOfABurstIsAnnounced)
{
    test::LiveApp live;
    auto registry = std::make_shared<ToolRegistry>();
    auto seen = watch(live.app());
    // block_on runs the coroutine to its end on the calling thread and hands back its result
    // wrapped in a Result.
    auto announced = core::block_on(
        [&]() -> core::Task<Result<std::vector<bool>>> { co_return co_await announce_three(live.app(), registry); }());
    ASSERT_TRUE(announced.has_value());
    EXPECT_EQ(*announced, (std::vector<bool> { false, false, true }));
    EXPECT_EQ(seen->count(), 1u);
    // The event carries a null payload.
    EXPECT_EQ(seen->payloads.at(0), Json(nullptr));
}

TEST(ConnectorsChanged, NotifyingABurstGivesOneEventAndALaterChangeAnother)
{
    test::LiveApp live;
    shell::WindowSpec window;
    window.label = "zelvo-window";
    shell::WebviewSpec webview;
    webview.label = "zelvo-window";
    webview.url = "/index.html";
    // The window and its webview are made on the main thread, so there is a page to receive the
    // event. live.lines_with reads what that page was given.
    ASSERT_TRUE(live.on_main([&] {
                        return live.app().create_window(window).and_then(
                            [&](auto) { return live.app().create_webview("zelvo-window", webview); });
                    })
                    .has_value());
    auto registry = std::make_shared<ToolRegistry>();
    // notify_connectors_changed finds the registry through the app's managed state. Without this
    // the changes are not counted, as the last test shows.
    live.app().manage(registry);
    auto seen = watch(live.app());

    // The five changes are counted 1 to 5, and only the fifth one's announcement may send.
    for (int i = 0; i < 5; ++i)
        notify_connectors_changed(live.app());
    ASSERT_TRUE(seen->wait_for(1));
    // The sixth change is counted 6 and sends a second event.
    notify_connectors_changed(live.app());
    ASSERT_TRUE(seen->wait_for(2));
    // Every change of the first burst was counted before the sixth; none of them can announce after it.
    EXPECT_EQ(seen->count(), 2u);
    // Six changes were counted in all, though only two events were sent.
    EXPECT_EQ(registry->last_connectors_change(), 6u);

    // The pages get each event too.
    auto delivered = live.lines_with("event");
    ASSERT_EQ(delivered.size(), 2u);
    // The page receives the event name, a null payload and the label of the webview it went to.
    EXPECT_EQ(delivered[0],
        (Json { { "event", "connectors:changed" }, { "payload", nullptr }, { "webview", "zelvo-window" } }));
}

TEST(ConnectorsChanged, NothingIsCountedWithoutARegistry)
{
    test::LiveApp live;
    auto seen = watch(live.app());
    // With no registry managed yet, this change is neither counted nor announced. That is why the
    // count below is 1, not 2.
    notify_connectors_changed(live.app()); // before the set-up routine made the registry: nothing to announce
    auto registry = std::make_shared<ToolRegistry>();
    live.app().manage(registry);
    notify_connectors_changed(live.app());
    ASSERT_TRUE(seen->wait_for(1));
    EXPECT_EQ(registry->last_connectors_change(), 1u);
}

} // namespace
} // namespace zelvo::tools
