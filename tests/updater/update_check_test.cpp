// The update check: semantic-version order, what a manifest offers (from a real loopback server), which addresses
// are accepted, and the tray check's dialogs, prompt and flags in a live application.

#include "core/runtime.h"
#include "updater/semver.h"
#include "updater/update_check.h"

#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/shell/live_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

namespace zelvo::updater {
namespace {

using core::Json;

test::HttpServer& server()
{
    static test::HttpServer instance;
    return instance;
}

test::ScriptedResponse answer(std::string body, unsigned status = 200)
{
    test::ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

UpdateSettings settings_at(std::string default_url, std::string running = "0.5.11")
{
    UpdateSettings settings;
    settings.default_manifest_url = std::move(default_url);
    settings.running_version = std::move(running);
    return settings;
}

Json manifest(std::string version, std::optional<Json> minimum = std::nullopt)
{
    Json body = {
        { "version", version }, { "notes", "Fixes" }, { "pub_date", "2026-12-01T00:00:00Z" },
        { "platforms",
            { { "linux-x86_64", { { "url", "https://downloads.korvan.com/zelvo.tar.gz" }, { "signature", "c2ln" } } },
                { "windows-x86_64", { { "url", "https://downloads.korvan.com/zelvo.msi" }, { "signature", "x" } } } } }
    };
    if (minimum)
        body["minimum_supported_version"] = *minimum;
    return body;
}

CheckOutcome fetch_from(const std::string& path, std::string running = "0.5.11")
{
    test::ScopedEnv variable(std::string(kManifestUrlVariable), server().url(path).c_str());
    auto outcome = core::block_on([](std::string running) -> core::Task<Result<CheckOutcome>> {
        co_return co_await fetch_update(settings_at("https://unused.invalid/latest.json", std::move(running)));
    }(std::move(running)));
    return outcome ? *outcome : CheckOutcome { .error = "the task failed" };
}

// "error: <text>", "none", "optional 1.2.3" or "required 1.2.3".
std::string describe(const CheckOutcome& outcome)
{
    if (outcome.error)
        return "error: " + *outcome.error;
    if (!outcome.update)
        return "none";
    return (outcome.required ? "required " : "optional ") + outcome.update->version;
}

TEST(SemVer, OrdersVersionsByNumbersThenPreReleaseThenBuild)
{
    // Ascending; every pair is compared both ways.
    const std::vector<std::string> ascending = { "0.5.9", "0.5.10", "0.5.11", "0.6.0-alpha", "0.6.0-alpha.1",
        "0.6.0-alpha.beta", "0.6.0-beta", "0.6.0-beta.2", "0.6.0-beta.11", "0.6.0-rc.1", "0.6.0", "0.6.0+build.1",
        "0.6.0+build.2", "1.0.0", "10.0.0", "18446744073709551615.0.0" };
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        auto a = SemVer::parse(ascending[i]);
        ASSERT_TRUE(a) << ascending[i] << ": " << a.error().text();
        EXPECT_EQ(a->to_string(), ascending[i]);
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            auto b = SemVer::parse(ascending[j]);
            ASSERT_TRUE(b);
            EXPECT_EQ(*a <=> *b, i <=> j) << ascending[i] << " vs " << ascending[j];
        }
    }
}

TEST(SemVer, RefusesWhatIsNoSemanticVersion)
{
    for (const char* text : { "", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
             "1.2.3+", "1.2.3+a_b", "v1.2.3", "1.2.x", " 1.2.3", "18446744073709551616.0.0", "1.2.3-beta!" }) {
        auto parsed = SemVer::parse(text);
        EXPECT_FALSE(parsed) << '"' << text << '"';
        if (!parsed) {
            EXPECT_TRUE(parsed.error().text().starts_with(std::string("invalid semantic version \"") + text + "\""))
                << parsed.error().text();
        }
    }
}

TEST(UpdateAddress, AcceptsHttpsAndLoopbackHttpOnly)
{
    struct Case {
        const char* address;
        bool accepted;
    };
    for (auto [address, accepted] : std::initializer_list<Case> { { "https://downloads.korvan.com/x.json", true },
             { "https://10.1.2.3:8443/x.json", true }, { "http://127.0.0.1:8080/x.json", true },
             { "http://127.9.9.9/x.json", true }, { "http://[::1]:80/x.json", true },
             { "http://localhost:9/x.json", true }, { "http://downloads.korvan.com/x.json", false },
             { "http://10.0.0.1/x.json", false }, { "http://localhost.example.com/x.json", false },
             { "ftp://127.0.0.1/x.json", false }, { "file:///tmp/x.json", false }, { "https:x.json", false } }) {
        auto checked = check_update_address(address);
        EXPECT_EQ(bool(checked), accepted) << address;
        if (!checked && std::string_view(address).starts_with("http")) {
            EXPECT_EQ(checked.error().text(), "only https addresses are accepted") << address;
        }
    }
}

TEST(FetchUpdate, ClassifiesWhatTheManifestOffers)
{
    struct Case {
        const char* name;
        std::optional<Json> body; // nullopt: a body that is no JSON
        std::string running;
        std::string expected;
        std::vector<std::string> warnings {};
    };
    const std::vector<Case> cases = {
        { "same", manifest("0.5.11"), "0.5.11", "none" },
        { "older", manifest("0.5.2"), "0.5.11", "none" },
        { "optional", manifest("0.6.0"), "0.5.11", "optional 0.6.0" },
        { "v-prefix", manifest("v0.6.0"), "0.5.11", "optional 0.6.0" },
        { "minimum-equal", manifest("0.6.0", "0.5.11"), "0.5.11", "optional 0.6.0" },
        { "minimum-patch-above", manifest("0.6.0", "0.5.12"), "0.5.11", "required 0.6.0" },
        { "minimum-is-offered", manifest("0.6.0", "0.6.0"), "0.5.11", "required 0.6.0" },
        { "minimum-above-offered", manifest("0.6.0", "0.7.0"), "0.5.11", "optional 0.6.0",
            { "Ignoring minimum_supported_version 0.7.0: exceeds offered release 0.6.0" } },
        { "minimum-not-a-string", manifest("0.6.0", Json(5)), "0.5.11", "optional 0.6.0",
            { "Ignoring minimum_supported_version: expected a version string" } },
        { "minimum-invalid", manifest("0.6.0", "soon"), "0.5.11", "optional 0.6.0",
            { "Ignoring invalid minimum_supported_version: invalid semantic version \"soon\": expected "
              "major.minor.patch" } },
        { "running-pre-release", manifest("0.6.1", "0.6.0"), "0.6.0-beta.1", "required 0.6.1" },
        { "offered-invalid", manifest("next"), "0.5.11",
            "error: invalid semantic version \"next\": expected major.minor.patch" },
        { "not-an-object", Json::array({ manifest("0.6.0") }), "0.5.11",
            "error: Update check failed: the manifest is not a JSON object" },
        { "not-json", std::nullopt, "0.5.11", "error: Update check failed: the manifest is not a JSON object" },
        { "no-version", Json { { "platforms", Json::object() } }, "0.5.11",
            "error: Update check failed: the manifest has no \"version\" text" },
        { "no-linux-entry", Json { { "version", "0.6.0" }, { "platforms", Json::object() } }, "0.5.11",
            "error: Update check failed: the manifest offers 0.6.0 but no \"url\" and \"signature\" for "
            "linux-x86_64" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = std::string("/fetch/") + c.name + ".json";
        server().respond(path, answer(c.body ? c.body->dump() : "<html>"));
        test::LogCapture log;
        auto outcome = fetch_from(path, c.running);
        EXPECT_EQ(describe(outcome), c.expected);
        std::vector<std::string> warnings;
        for (const auto& record : log.records_of(kLogTarget))
            if (record.level == log::Level::Warn)
                warnings.push_back(record.message);
        EXPECT_EQ(warnings, c.warnings);
        if (outcome.update) {
            EXPECT_EQ(outcome.update->package_url, "https://downloads.korvan.com/zelvo.tar.gz");
            EXPECT_EQ(outcome.update->signature, "c2ln");
            EXPECT_EQ(outcome.update->manifest, *c.body);
            EXPECT_EQ(outcome.update->timeout, kManifestTimeout);
        }
    }
}

TEST(FetchUpdate, ReportsServerAndAddressFaultsWithTheirTexts)
{
    server().respond("/fetch/missing.json", answer("gone", 404));
    EXPECT_EQ(describe(fetch_from("/fetch/missing.json")),
        "error: Update check failed: the manifest request was answered with status 404");
    server().respond("/fetch/no-content.json", answer("", 204));
    EXPECT_EQ(describe(fetch_from("/fetch/no-content.json")), "none");

    auto fetch_at = [](std::optional<std::string> variable, std::string fallback) {
        test::ScopedEnv set(std::string(kManifestUrlVariable), variable ? variable->c_str() : nullptr);
        auto outcome = core::block_on([](std::string fallback) -> core::Task<Result<CheckOutcome>> {
            co_return co_await fetch_update(settings_at(fallback));
        }(std::move(fallback)));
        return describe(outcome.value());
    };
    server().respond("/fetch/default.json", answer(manifest("0.7.0").dump()));
    // An empty variable is no address: the default one is read.
    EXPECT_EQ(fetch_at("", server().url("/fetch/default.json")), "optional 0.7.0");
    EXPECT_EQ(fetch_at(std::nullopt, server().url("/fetch/default.json")), "optional 0.7.0");
    auto not_a_url = fetch_at("not a url", server().url("/fetch/default.json"));
    EXPECT_TRUE(not_a_url.starts_with("error: Invalid update endpoint not a url: ")) << not_a_url;
    EXPECT_GT(not_a_url.size(), std::string("error: Invalid update endpoint not a url: ").size());
    // Over plain http anyone on the path could declare an update required: refused before any request.
    auto before = server().requests().size();
    EXPECT_EQ(fetch_at("http://downloads.korvan.com/desktop/linux/latest.json", server().url("/fetch/default.json")),
        "error: Invalid update endpoint http://downloads.korvan.com/desktop/linux/latest.json: only https addresses "
        "are accepted");
    EXPECT_EQ(server().requests().size(), before);
}

// ---- the tray check in a live application ----

// A test program is no per-user install: every installation it tries fails this way.
const std::string kNotInstalledPerUser
    = "Update install failed: this copy of Zelvo was not installed per user with its launcher (it is "
      "package-managed or a development build); update it the way it was installed";

struct TrayCheck {
    test::ScopedEnv unset { std::string(kManifestUrlVariable), nullptr };
    std::shared_ptr<UpdateState> state = std::make_shared<UpdateState>();
    std::mutex mutex;
    std::vector<UpdateCheckOutcome> reports;

    std::shared_ptr<const Updater> updater(const test::LiveApp& live, std::string manifest_path)
    {
        return std::make_shared<Updater>(Updater { .app = live.app(),
            .state = state,
            .settings = settings_at(server().url(manifest_path)),
            .report = [this](UpdateCheckOutcome outcome) {
                std::lock_guard lock(mutex);
                reports.push_back(outcome);
            } });
    }
};

void run_tray_check(std::shared_ptr<const Updater> updater)
{
    ASSERT_TRUE(core::block_on([](std::shared_ptr<const Updater> updater) -> core::Task<Result<void>> {
        co_await check_for_updates_from_tray(std::move(updater));
        co_return Result<void> {};
    }(std::move(updater))));
}

// Dialog lines, as "title | message | buttons" (loading dialogs as "loading: title | message", closings too).
std::vector<std::string> dialogs_of(const test::LiveApp& live)
{
    std::vector<std::string> seen;
    for (const auto& line : live.lines()) {
        if (line.contains("dialog")) {
            const auto& d = line["dialog"];
            std::string buttons;
            for (const auto& label : d.value("buttons", Json::array()))
                buttons += (buttons.empty() ? "" : "/") + label.get<std::string>();
            seen.push_back(d["title"].get<std::string>() + " | " + d["message"].get<std::string>() + " | "
                + (d.contains("kind") ? d["kind"].get<std::string>() + " " : "") + buttons);
        } else if (line.contains("loading_dialog")) {
            seen.push_back("loading: " + line["loading_dialog"]["title"].get<std::string>());
        } else if (line.contains("loading_dialog_closed")) {
            seen.push_back("closed: " + line["loading_dialog_closed"].get<std::string>());
        }
    }
    return seen;
}

// dialogs_of without the loading dialogs: one closed before the main thread came to show it is skipped (a check
// against a loopback server, or an installation that fails at once as in a test program, which is no per-user
// install, may be that quick). A loading dialog that stays up is seen where a server holds its answer.
std::vector<std::string> dialogs_but_loading_of(const test::LiveApp& live)
{
    auto seen = dialogs_of(live);
    std::erase_if(
        seen, [](const std::string& line) { return line.starts_with("loading: ") || line.starts_with("closed: "); });
    return seen;
}

TEST(TrayCheck, ReportsNoUpdateAndErrorsInDialogs)
{
    server().respond("/tray/current.json", answer(manifest("0.5.11").dump()));
    test::LiveApp live({ .webviews = { { "zelvo-window" } } });
    TrayCheck check;
    run_tray_check(check.updater(live, "/tray/current.json"));
    run_tray_check(check.updater(live, "/tray/absent.json"));
    EXPECT_EQ(live.finish(), std::optional<int>(0));
    EXPECT_EQ(dialogs_but_loading_of(live),
        (std::vector<std::string> { "No updates available | Zelvo 0.5.11 is up to date. | ",
            "Update failed | Update check failed: the manifest request was answered with status 404 | error " }));
    EXPECT_FALSE(check.state->update_in_progress.load());
    EXPECT_TRUE(check.reports.empty());
}

// Later releases the flag: the next check offers the same update again; while a prompt is open a tray check does
// nothing; an optional installation that fails says so and the program goes on.
TEST(TrayCheck, AnOptionalUpdateIsPromptedPostponedAndItsFailedInstallReported)
{
    server().respond("/tray/optional.json", answer(manifest("0.6.0").dump()));
    test::LiveApp live({ .webviews = { { "zelvo-window" } }, .dialog_answers = { false, true } });
    TrayCheck check;
    auto updater = check.updater(live, "/tray/optional.json");
    run_tray_check(updater);
    // "Later" is answered on a dialog thread; once it is acted on, the flag is free again.
    check.state->update_in_progress.wait(true);
    run_tray_check(updater);
    ASSERT_TRUE(live.wait_for_line(
        [](const Json& line) { return line.contains("dialog") && line["dialog"]["title"] == "Update failed"; }));
    EXPECT_EQ(live.finish(), std::optional<int>(0));
    const std::string prompt = "Update available | Zelvo 0.6.0 is available. Zelvo will restart to finish installing. "
                               "| Update/Later";
    EXPECT_EQ(dialogs_but_loading_of(live),
        (std::vector<std::string> { prompt, prompt, "Update failed | " + kNotInstalledPerUser + " | error " }));
    EXPECT_FALSE(check.state->update_in_progress.load());
    EXPECT_FALSE(check.state->is_update_required());
    EXPECT_TRUE(check.reports.empty());
}

// A required update blocks the windows before the prompt; a failed installation asks again with the error on top;
// Quit ends the program with code 0. Meanwhile a further tray check does nothing.
TEST(TrayCheck, ARequiredUpdateBlocksAndItsFailedInstallAsksToRetryOrQuit)
{
    server().respond("/tray/required.json", answer(manifest("0.6.0", "0.6.0").dump()));
    test::LiveApp live({ .webviews = { { "zelvo-window" } }, .dialog_answers = { true, true, false } });
    TrayCheck check;
    auto updater = check.updater(live, "/tray/required.json");
    run_tray_check(updater);
    EXPECT_TRUE(check.state->is_update_required());
    run_tray_check(updater); // ignored: the prompt holds the flag
    EXPECT_EQ(live.wait_for_exit(), std::optional<int>(0));
    const std::string error = kNotInstalledPerUser;
    const std::string retry = error + "\n\nZelvo 0.6.0 is required to continue. Retry the update or quit. | Retry/Quit";
    EXPECT_EQ(dialogs_but_loading_of(live),
        (std::vector<std::string> {
            "Update required | This version of Zelvo is no longer supported. Update to Zelvo 0.6.0 to continue. "
            "Zelvo will restart to finish installing. | Update/Quit",
            "Update required | " + retry, "Update required | " + retry }));
    std::lock_guard lock(check.mutex);
    EXPECT_EQ(check.reports, std::vector<UpdateCheckOutcome> { UpdateCheckOutcome::UpdateRequired });
    EXPECT_TRUE(check.state->update_in_progress.load());
}

// A start-up check started while another check, prompt or installation holds the flag does nothing; once that one
// ends, a check runs, brings up the window, and releases the flag.
TEST(StartupCheck, StartedWhileAnotherIsUnderWayDoesNothing)
{
    server().respond("/startup/current.json", answer(manifest("0.5.11").dump()));
    test::LiveApp live;
    TrayCheck check;
    auto updater = check.updater(live, "/startup/current.json");
    auto before = server().requests().size();
    ASSERT_TRUE(check.state->try_begin_update()); // a tray check under way
    start_background_update_check(updater);
    check.state->end_update();
    start_background_update_check(updater);
    ASSERT_TRUE(server().wait_for_requests(before + 1));
    check.state->update_in_progress.wait(true);
    EXPECT_EQ(server().requests().size(), before + 1);
    std::lock_guard lock(check.mutex);
    EXPECT_EQ(check.reports, std::vector<UpdateCheckOutcome> { UpdateCheckOutcome::NoUpdateRequired });
    EXPECT_TRUE(dialogs_of(live).empty());
}

// A manifest server slower than the start-up check's 3 s (it answers only once that check gave up): the start-up
// check gives up, says so and brings up the window; a tray check asked at the same time waits behind its loading
// dialog and reports what the server said.
TEST(StartupCheck, GivesUpOnASlowServerWhileTheTrayCheckWaitsForIt)
{
    std::promise<void> release;
    auto body = manifest("0.5.11").dump();
    test::ScriptedResponse slow;
    slow.chunks = { body.substr(0, body.size() / 2), body.substr(body.size() / 2) };
    slow.before_chunk = [hold = release.get_future().share()](std::size_t) { hold.wait(); };
    server().respond("/slow/current.json", slow);
    test::LiveApp live({ .webviews = { { "zelvo-window" } } });
    test::LogCapture log;
    // Two programs' worth of flags: each check holds its own.
    TrayCheck startup;
    TrayCheck tray;
    ASSERT_TRUE(startup.state->try_begin_update());
    ASSERT_TRUE(tray.state->try_begin_update());
    core::spawn(check_for_updates(startup.updater(live, "/slow/current.json"), true));
    core::spawn(check_for_updates(tray.updater(live, "/slow/current.json"), false));
    startup.state->update_in_progress.wait(true);
    EXPECT_TRUE(tray.state->update_in_progress.load());
    release.set_value();
    tray.state->update_in_progress.wait(true);
    ASSERT_TRUE(live.wait_for_line([](const Json& line) { return line.contains("dialog"); }));
    EXPECT_EQ(live.finish(), std::optional<int>(0));
    EXPECT_EQ(dialogs_of(live),
        (std::vector<std::string> { "loading: Checking for updates", "closed: Checking for updates",
            "No updates available | Zelvo 0.5.11 is up to date. | " }));
    std::vector<std::string> warnings;
    for (const auto& record : log.records_of(kLogTarget))
        if (record.level == log::Level::Warn)
            warnings.push_back(record.message);
    EXPECT_EQ(warnings, std::vector<std::string> { "Startup update check timed out after 3 seconds" });
    std::lock_guard lock(startup.mutex);
    EXPECT_EQ(startup.reports, std::vector<UpdateCheckOutcome> { UpdateCheckOutcome::NoUpdateRequired });
    EXPECT_TRUE(tray.reports.empty());
}

} // namespace
} // namespace zelvo::updater
