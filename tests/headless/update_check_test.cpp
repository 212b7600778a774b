// The start-up update check of the real zelvo-headless (outside test mode), against a manifest server on loopback:
// the main window, created hidden, comes up unless an update is required; an offered update is prompted.

#include "app_config/command_names.h"
#include "core/json.h"
#include "support/http_server.h"
#include "support/process_watch.h"
#include "support/program/headless_program.h"
#include "support/update_package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>

namespace zelvo {
namespace {

using core::Json;
using test::Home;
using test::is_dialog;
using test::Program;

test::HttpServer& server()
{
    static test::HttpServer instance;
    return instance;
}

test::ScriptedResponse answer(std::string body)
{
    test::ScriptedResponse response;
    response.body = std::move(body);
    return response;
}

// `body`, of which the second half is sent once `hold` is ready.
test::ScriptedResponse held_answer(const std::string& body, std::shared_future<void> hold)
{
    test::ScriptedResponse response;
    response.chunks = { body.substr(0, body.size() / 2), body.substr(body.size() / 2) };
    response.before_chunk = [hold = std::move(hold)](std::size_t) { hold.wait(); };
    return response;
}

std::string manifest(std::string version, std::optional<std::string> minimum = std::nullopt)
{
    Json body = { { "version", version },
        { "platforms",
            { { "linux-x86_64",
                { { "url", server().url("/package/zelvo.tar.gz") }, { "signature", "c2lnbmF0dXJl" } } } } } };
    if (minimum)
        body["minimum_supported_version"] = *minimum;
    return body.dump();
}

bool main_window_shown(const Json& line)
{
    return line.value("window", "") == "zelvo-window" && line.value("shown", false);
}

// The lines kept aside by earlier reads, then the rest of the output up to its end.
std::vector<Json> remaining_lines(Program& program)
{
    std::vector<Json> lines = program.other_lines;
    while (auto text = program.child.read_line())
        lines.push_back(Json::parse(*text));
    return lines;
}

// Runs the program against the manifest at `path` (dialogs answered by `answers`) until it ends, and returns
// every line it wrote. The input ends once a prompt showed (`prompted`) or else the window came up.
std::vector<Json> run_against(const std::string& path, const std::string& answers, bool prompted)
{
    Home home;
    Program program(home, false, {},
        { { "ZELVO_UPDATE_MANIFEST_URL", server().url(path) }, { "ZELVO_HEADLESS_DIALOG_ANSWERS", answers } });
    auto lines = program.start_up();
    program.other_lines.push_back(program.next(prompted ? is_dialog : main_window_shown));
    program.child.close_input();
    for (auto& line : remaining_lines(program))
        lines.push_back(std::move(line));
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    return lines;
}

std::vector<std::string> dialog_titles(const std::vector<Json>& lines)
{
    std::vector<std::string> titles;
    for (const auto& line : lines)
        if (is_dialog(line))
            titles.push_back(
                line["dialog"]["title"].get<std::string>() + ": " + line["dialog"]["message"].get<std::string>());
    return titles;
}

bool any_shown(const std::vector<Json>& lines)
{
    return std::ranges::any_of(lines, main_window_shown);
}

TEST(StartupUpdateCheck, NothingNewerShowsTheWindowAndAsksNothing)
{
    server().respond("/current.json", answer(manifest("0.5.11")));
    auto lines = run_against("/current.json", "", false);
    EXPECT_TRUE(any_shown(lines));
    EXPECT_TRUE(dialog_titles(lines).empty());
    auto requests = server().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/current.json");
    EXPECT_EQ(requests.back().header("User-Agent"), "Zelvo/0.5.11");
}

// The window comes up before the prompt of an optional update; "Later" (the default answer) leaves it up.
TEST(StartupUpdateCheck, AnOptionalUpdateShowsTheWindowThenThePrompt)
{
    server().respond("/optional.json", answer(manifest("0.6.0")));
    auto lines = run_against("/optional.json", "", true);
    auto shown = std::ranges::find_if(lines, main_window_shown);
    auto prompt = std::ranges::find_if(lines, is_dialog);
    ASSERT_NE(shown, lines.end());
    ASSERT_NE(prompt, lines.end());
    EXPECT_LT(shown, prompt);
    EXPECT_EQ(dialog_titles(lines),
        std::vector<std::string> { "Update available: Zelvo 0.6.0 is available. Zelvo will restart to finish "
                                   "installing." });
}

// A required update keeps every window hidden; the prompt's Quit ends the program with code 0.
TEST(StartupUpdateCheck, ARequiredUpdateKeepsTheWindowHiddenAndQuitEndsTheProgram)
{
    server().respond("/required.json", answer(manifest("0.6.0", "0.5.12")));
    auto lines = run_against("/required.json", "no", true);
    EXPECT_FALSE(any_shown(lines));
    EXPECT_EQ(dialog_titles(lines),
        std::vector<std::string> { "Update required: This version of Zelvo is no longer supported. Update to Zelvo "
                                   "0.6.0 to continue. Zelvo will restart to finish installing." });
}

// A manifest server that does not answer: the start-up check gives up at 3 s, the child process that sent the
// request (zelvo-fetch, beside the program) goes then rather than at the request's own 15 s, and the window comes
// up.
TEST(StartupUpdateCheck, ASilentServerTimesOutAndTheWindowComesUp)
{
    test::ScriptedResponse silent;
    silent.never_answer = true;
    server().respond("/silent.json", silent);
    Home home;
    auto before = server().requests().size();
    Program program(home, false, {}, { { "ZELVO_UPDATE_MANIFEST_URL", server().url("/silent.json") } });
    program.start_up();
    ASSERT_TRUE(server().wait_for_requests(before + 1));
    auto sender = test::live_children(program.child.pid(), "zelvo-fetch");
    EXPECT_EQ(sender.size(), 1u);
    EXPECT_FALSE(program.next(main_window_shown).is_null());
    auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (
        !test::live_children(program.child.pid(), "zelvo-fetch").empty() && std::chrono::steady_clock::now() < gone_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(test::live_children(program.child.pid(), "zelvo-fetch"), std::vector<pid_t> {});
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    EXPECT_NE(program.child.stderr_text().find("[zelvo_lib::updater][WARN] Startup update check timed out after 3 "
                                               "seconds"),
        std::string::npos)
        << program.child.stderr_text();
}

// A copy of the program without zelvo-fetch beside it: the check fails with a text that names what is missing, and
// the window comes up.
TEST(StartupUpdateCheck, WithoutTheProgramThatSendsTheRequestTheCheckFailsAndTheWindowComesUp)
{
    server().respond("/alone.json", answer(manifest("0.6.0", "0.6.0")));
    Home home;
    auto alone = home.dir.path() / "alone" / "zelvo-headless";
    std::filesystem::create_directories(alone.parent_path());
    std::filesystem::copy_file(Program::program_path(), alone);
    auto before = server().requests().size();
    Program program(home, false, {}, { { "ZELVO_UPDATE_MANIFEST_URL", server().url("/alone.json") } }, alone.string());
    program.start_up();
    EXPECT_FALSE(program.next(main_window_shown).is_null());
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    EXPECT_NE(program.child.stderr_text().find("[zelvo_lib::updater][WARN] Update check failed: the program "
                  + (alone.parent_path() / "zelvo-fetch").string()
                  + " is missing or cannot be run (No such file or directory)"),
        std::string::npos)
        << program.child.stderr_text();
    EXPECT_EQ(server().requests().size(), before);
}

Json check_for_updates_from(std::string where)
{
    const char* key = where == "zelvo-tray" ? "tray" : "window";
    return Json { { "control", "click_menu" }, { key, std::move(where) }, { "item", "check-updates" } };
}

// Three starters at once: while the start-up check waits for its manifest, "Check for Updates" from the tray and
// from the menu bar start nothing (no request, no loading dialog, no dialog), and the start-up check ends as if
// they had not been chosen.
TEST(StartupUpdateCheck, TheMenusStartNoSecondCheckWhileItRuns)
{
    std::promise<void> release;
    server().respond("/starters.json", held_answer(manifest("0.5.11"), release.get_future().share()));
    Home home;
    auto before = server().requests().size();
    Program program(home, false, {}, { { "ZELVO_UPDATE_MANIFEST_URL", server().url("/starters.json") } });
    program.start_up();
    ASSERT_TRUE(server().wait_for_requests(before + 1));
    for (const char* where : { "zelvo-tray", "zelvo-window" })
        program.child.write_line(check_for_updates_from(where).dump());
    // Answered after both choices were handled: each has taken its decision by then.
    EXPECT_EQ(program.call({ { "cmd", "is_account_signed_in" } })["ok"], false);
    release.set_value();
    program.other_lines.push_back(program.next(main_window_shown));
    program.child.close_input();
    auto lines = remaining_lines(program);
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    EXPECT_FALSE(std::ranges::any_of(lines, [](const Json& line) {
        return is_dialog(line) || line.contains("loading_dialog") || line.contains("error");
    })) << Json(lines).dump();
    auto requests = server().requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, "/starters.json");
}

// Who may call: every page of the program, as the caller fields of a call line.
std::vector<std::pair<const char*, Json>> every_page()
{
    return {
        { "the sign-in page", Json::object() },
        { "the web app", { { "url", "https://zelvo.korvan.com/u/0/chat" } } },
        { "the settings overlay",
            { { "webview", "settings-overlay" }, { "window", "zelvo-window" },
                { "url", "zelvo://localhost/settings.html" } } },
        { "the quick-ask page", { { "webview", "search" }, { "url", "zelvo://localhost/search.html" } } },
    };
}

// The updater plug-in's commands are no way around the update check and the prompt: no page may call them, and
// calling them fetches nothing.
TEST(UpdaterPlugIn, NoPageMayCheckOrInstall)
{
    server().respond("/plug-in.json", answer(manifest("0.6.0")));
    Home home;
    auto before = server().requests().size();
    Program program(home, true, {}, { { "ZELVO_UPDATE_MANIFEST_URL", server().url("/plug-in.json") } });
    program.start_up();
    for (const auto& [page, caller] : every_page()) {
        for (const std::string command : { "updater.check", "updater.download_and_install" }) {
            Json message = caller;
            message["cmd"] = command;
            message["args"] = Json::object();
            EXPECT_EQ(program.call(message).value("error", ""), "unknown command: " + command) << page;
        }
    }
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    EXPECT_EQ(server().requests().size(), before);
}

// In test mode no start-up check runs: nothing is requested, and the window is up from the start.
TEST(StartupUpdateCheck, TestModeRunsNoCheck)
{
    server().respond("/test-mode.json", answer(manifest("0.6.0", "0.6.0")));
    Home home;
    auto before = server().requests().size();
    Program program(home, true, {}, { { "ZELVO_UPDATE_MANIFEST_URL", server().url("/test-mode.json") } });
    program.start_up();
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0);
    EXPECT_EQ(server().requests().size(), before);
    EXPECT_EQ(program.child.stderr_text().find("zelvo_lib::updater"), std::string::npos);
}

// ---- installation, in a per-user install of zelvo-headless ----

namespace fs = std::filesystem;

// A home whose per-user install holds a copy of zelvo-headless (and zelvo-fetch) as version 0.5.11, with its launcher;
// the new version's program is a script that notes it ran.
struct PerUserInstall {
    Home home;
    fs::path app = home.dir.path() / "data" / "com.korvan.zelvo" / "app";
    fs::path launcher = app / "zelvo-headless";
    fs::path marker = home.dir.path() / "data" / "restarted";
    test::SigningKey key = test::SigningKey::make(home.dir.path() / "keys");

    PerUserInstall()
    {
        fs::create_directories(app / "0.5.11" / "bin");
        fs::copy_file(Program::program_path(), app / "0.5.11" / "bin" / "zelvo-headless");
        // The install tree holds the program that sends the update check's request beside the program.
        fs::copy_file(
            fs::path(Program::program_path()).parent_path() / "zelvo-fetch", app / "0.5.11" / "bin" / "zelvo-fetch");
        std::ofstream(app / "0.5.11" / "VERSION") << "0.5.11\n";
        fs::create_directory_symlink("0.5.11", app / "current");
        std::ofstream(launcher) << "#!/bin/sh\nexec \"$(dirname \"$0\")/current/bin/zelvo-headless\" \"$@\"\n";
        fs::permissions(launcher, fs::perms::owner_all);
    }

    // Serves a signed package of `version` (holding `version_inside` in its VERSION file) at `name`, and returns
    // its manifest.
    // With `hold`, the package's second half is sent once `hold` is ready.
    // With `manifest_hold`, so is the manifest's.
    std::string publish(const std::string& name, const std::string& version, const std::string& version_inside,
        std::optional<std::string> minimum = std::nullopt, std::optional<std::shared_future<void>> hold = std::nullopt,
        std::optional<std::shared_future<void>> manifest_hold = std::nullopt)
    {
        return publish_members(
            name, version, program_members(version_inside), test::PackageFormat::Pax, minimum, hold, manifest_hold);
    }

    // The members of a package that holds `version_inside` and a program that notes it ran (a line each time).
    static std::vector<test::PackageMember> program_members(const std::string& version_inside)
    {
        return { { "VERSION", test::PackageMember::Kind::File, version_inside + "\n" },
            { "bin/zelvo-headless", test::PackageMember::Kind::File,
                "#!/bin/sh\necho \"" + version_inside + " $*\" >> \"$XDG_DATA_HOME/restarted\"\n", "", 0755 } };
    }

    // publish with the package's members as given, stored in `format`; returns the manifest's address.
    std::string publish_members(const std::string& name, const std::string& version,
        const std::vector<test::PackageMember>& members, test::PackageFormat format = test::PackageFormat::Pax,
        std::optional<std::string> minimum = std::nullopt, std::optional<std::shared_future<void>> hold = std::nullopt,
        std::optional<std::shared_future<void>> manifest_hold = std::nullopt)
    {
        auto file = home.dir.path() / (name + ".tar.gz");
        test::write_package(file, members, format);
        auto bytes = test::read_test_file(file);
        server().respond("/package/" + name, hold ? held_answer(bytes, *hold) : answer(bytes));
        Json body = { { "version", version },
            { "platforms",
                { { "linux-x86_64",
                    { { "url", server().url("/package/" + name) }, { "signature", key.sign(file) } } } } } };
        if (minimum)
            body["minimum_supported_version"] = *minimum;
        server().respond(
            "/manifest/" + name, manifest_hold ? held_answer(body.dump(), *manifest_hold) : answer(body.dump()));
        return server().url("/manifest/" + name);
    }

    // Starts the program through the launcher as the ordinary user a per-user install belongs to: under root, without
    // the capabilities that let root pass over a file's modes (setpriv drops them), so that a folder's modes bind the
    // program as they bind its owner.
    Program start(const std::string& manifest_url, const std::string& answers, test::ProgramEnv extra_env = {})
    {
        extra_env["ZELVO_UPDATE_MANIFEST_URL"] = manifest_url;
        extra_env["ZELVO_HEADLESS_DIALOG_ANSWERS"] = answers;
        extra_env["ZELVO_HEADLESS_UPDATER_PUBKEY"] = key.public_base64();
        if (::geteuid() != 0)
            return Program(home, false, {}, std::move(extra_env), launcher.string());
        return Program(home, false, { "--bounding-set=-dac_override,-dac_read_search", launcher.string() },
            std::move(extra_env), "/usr/bin/setpriv");
    }

    // The names in the install folder, sorted, a link as "name -> target". Tests list it while the program
    // removes leftovers, so a link that goes between the listing and the reading of its target is left out.
    std::vector<std::string> contents() const
    {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(app)) {
            std::error_code gone;
            bool link = item.is_symlink(gone);
            auto target = link ? fs::read_symlink(item.path(), gone) : fs::path();
            if (gone)
                continue;
            names.push_back(item.path().filename().string() + (link ? " -> " + target.string() : ""));
        }
        std::ranges::sort(names);
        return names;
    }

    std::string current() const { return fs::read_symlink(app / "current").string(); }
};

// "Update" installs the signed package, switches the install to it and restarts through the launcher, which
// starts the new version.
TEST(UpdateInstall, ASignedUpdateInstallsAndRestartsThroughTheLauncher)
{
    PerUserInstall install;
    auto program = install.start(install.publish("good", "0.6.0", "0.6.0"), "yes");
    program.start_up();
    EXPECT_FALSE(program.next([](const Json& line) { return line.contains("loading_dialog_closed"); }).is_null());
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    std::ifstream marker(install.marker);
    std::string ran;
    std::getline(marker, ran);
    EXPECT_EQ(ran, "0.6.0 ");
    EXPECT_EQ(install.current(), "0.6.0");
    EXPECT_TRUE(fs::exists(install.app / "0.5.11" / "bin" / "zelvo-headless"));
}

// An optional update whose download fails is reported once ("Update failed", the window stays up) and ends the
// check: "Check for Updates" from the tray then offers the update again, and with the server mended it installs
// and restarts through the launcher.
TEST(UpdateInstall, AFailedOptionalDownloadIsReportedAndTheNextTrayCheckInstalls)
{
    PerUserInstall install;
    auto manifest_url = install.publish("again", "0.6.0", "0.6.0");
    test::ScriptedResponse broken;
    broken.status = 500;
    server().respond("/package/again", broken);
    // Update; OK on "Update failed"; Update.
    auto program = install.start(manifest_url, "yes,yes,yes");
    program.start_up();
    auto failed
        = program.next([](const Json& line) { return is_dialog(line) && line["dialog"]["title"] == "Update failed"; });
    EXPECT_EQ(failed["dialog"].value("message", ""),
        "Update install failed: the package request was answered with status 500");
    EXPECT_EQ(failed["dialog"].value("kind", ""), "error");
    EXPECT_EQ(install.current(), "0.5.11");
    program.other_lines.push_back(failed);

    install.publish("again", "0.6.0", "0.6.0");
    program.child.write_line(check_for_updates_from("zelvo-tray").dump());
    auto lines = remaining_lines(program);
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    const std::string prompt = "Update available: Zelvo 0.6.0 is available. Zelvo will restart to finish installing.";
    EXPECT_EQ(dialog_titles(lines),
        (std::vector<std::string> { prompt,
            "Update failed: Update install failed: the package request was answered with status 500", prompt }));
    EXPECT_TRUE(any_shown(lines));
    EXPECT_FALSE(std::ranges::any_of(lines, [](const Json& line) { return line.contains("disabled"); }));
    std::ifstream marker(install.marker);
    std::string ran;
    std::getline(marker, ran);
    EXPECT_EQ(ran, "0.6.0 ");
    EXPECT_EQ(install.current(), "0.6.0");
}

// A package whose VERSION is older than the offered one (a replay of an old signed package) is refused after its
// signature passed; a required update then asks to retry or quit, and while it is required every command is
// refused.
TEST(UpdateInstall, AReplayedOlderPackageIsRefusedAndARequiredUpdateBlocksEveryCommand)
{
    PerUserInstall install;
    std::promise<void> release;
    auto program
        = install.start(install.publish("replay", "0.6.0", "0.5.12", "0.6.0", release.get_future().share()), "yes,no");
    program.start_up();
    // The download is held until the command was refused.
    EXPECT_FALSE(program.next([](const Json& line) { return line.contains("loading_dialog"); }).is_null());
    auto refused = program.call({ { "cmd", "get_web_theme" } });
    release.set_value();
    EXPECT_EQ(refused.value("error", ""), "Update Zelvo to continue");
    // The prompt again, with the error; its "Quit" ends the program.
    program.other_lines.push_back(program.next([](const Json& line) {
        return is_dialog(line) && line["dialog"]["buttons"] == Json::array({ "Retry", "Quit" });
    }));
    program.child.close_input();
    auto lines = remaining_lines(program);
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    auto titles = dialog_titles(lines);
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[1],
        "Update required: Update install failed: the package holds version \"0.5.12\", not the offered 0.6.0\n\nZelvo "
        "0.6.0 is required to continue. Retry the update or quit.");
    EXPECT_FALSE(any_shown(lines));
    EXPECT_EQ(install.current(), "0.5.11");
    EXPECT_FALSE(fs::exists(install.marker));
    EXPECT_EQ(std::distance(fs::directory_iterator(install.app), fs::directory_iterator()), 3);
}

bool window_line(const Json& line, const std::string& label, const std::string& what)
{
    return line.value("window", "") == label && line.value(what, false);
}

// A required update found while the quick-ask window is up: every window is disabled, then hidden, before the
// prompt; from then on every command is refused without running (no arguments are even read) from every page that
// may call it, also one that was answered a moment before; a page that may not call a command is refused by the
// permission check first, as ever. The windows and the commands stay so through the installation.
TEST(UpdateInstall, ARequiredUpdateDisablesAndHidesEveryWindowAndRefusesEveryCommand)
{
    PerUserInstall install;
    std::promise<void> manifest_release;
    std::promise<void> package_release;
    auto manifest_url = install.publish("sweep", "0.6.0", "0.5.12", "0.6.0", package_release.get_future().share(),
        manifest_release.get_future().share());
    auto program = install.start(manifest_url, "yes,no");
    program.start_up();
    // While the start-up check waits for its manifest, the program serves pages and opens quick ask.
    EXPECT_EQ(program.call({ { "cmd", "get_web_theme" } }).value("ok", Json("not answered")), nullptr);
    program.child.write_line(Json { { "control", "press_shortcut" }, { "shortcut", "Control+L" } }.dump());
    EXPECT_FALSE(program.next([](const Json& line) { return window_line(line, "search", "focused"); }).is_null());
    // Quick ask's last step: the main window, hidden away, is kept so.
    EXPECT_FALSE(program.next([](const Json& line) { return window_line(line, "zelvo-window", "hidden"); }).is_null());
    // What came before the update was found is done with.
    program.other_lines.clear();
    manifest_release.set_value();

    std::vector<std::string> seen;
    program.next([&](const Json& line) {
        for (const char* what : { "disabled", "hidden", "shown" })
            for (const char* label : { "zelvo-window", "search" })
                if (window_line(line, label, what))
                    seen.push_back(std::string(label) + " " + what);
        if (is_dialog(line))
            seen.push_back("prompt " + line["dialog"]["title"].get<std::string>());
        return line.contains("loading_dialog");
    });
    EXPECT_EQ(seen,
        (std::vector<std::string> { "zelvo-window disabled", "zelvo-window hidden", "search disabled", "search hidden",
            "prompt Update required" }));

    // The download is held: the installation is under way while every command is tried.
    for (const auto& command : app_config::kOwnCommands) {
        const std::string name(command.name);
        int gated = 0;
        for (const auto& [page, caller] : every_page()) {
            Json message = caller;
            message["cmd"] = name;
            auto error = program.call(message).value("error", "");
            if (error == "Update Zelvo to continue")
                ++gated;
            else
                EXPECT_EQ(error, "command " + name + " is not allowed for this page") << name << " from " << page;
        }
        EXPECT_GT(gated, 0) << name << " reached no page's gate";
    }
    package_release.set_value();

    // The installation fails (the package is not the offered version); Quit on the second prompt ends the program.
    program.child.close_input();
    auto lines = remaining_lines(program);
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    EXPECT_FALSE(std::ranges::any_of(lines, [](const Json& line) {
        return window_line(line, "zelvo-window", "shown") || window_line(line, "search", "shown")
            || window_line(line, "zelvo-window", "enabled") || window_line(line, "search", "enabled");
    }));
    EXPECT_EQ(install.current(), "0.5.11");
}

bool update_failed(const Json& line)
{
    return is_dialog(line) && line["dialog"]["title"] == "Update failed";
}

// Runs the program of `install` against `manifest_url`, answering "Update" and then OK on "Update failed", and
// returns that dialog's message once the program has ended.
std::string failed_install(PerUserInstall& install, const std::string& manifest_url, test::ProgramEnv extra_env = {})
{
    auto program = install.start(manifest_url, "yes,yes", std::move(extra_env));
    program.start_up();
    auto failed = program.next(update_failed);
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    return failed.is_null() ? "(no \"Update failed\")" : failed["dialog"].value("message", "");
}

// Publishes the signed package of `members` (stored in `format`) to a fresh per-user install and answers "Update":
// the installation fails with `error`, the install is left as it was, and no new program ran.
void expect_refused(const std::vector<test::PackageMember>& members, const std::string& error,
    test::PackageFormat format = test::PackageFormat::Pax)
{
    PerUserInstall install;
    auto before = install.contents();
    EXPECT_EQ(failed_install(install, install.publish_members("refused", "0.6.0", members, format)),
        "Update install failed: " + error);
    EXPECT_EQ(install.contents(), before);
    EXPECT_FALSE(fs::exists(install.marker));
}

// A good package of 0.6.0 (its version file and program) and `extra` after them.
std::vector<test::PackageMember> with_program(const std::vector<test::PackageMember>& extra)
{
    auto members = PerUserInstall::program_members("0.6.0");
    members.insert(members.end(), extra.begin(), extra.end());
    return members;
}

// Packages whose links would lead out of the new version's tree through "." or empty parts of a name, or through
// another link member: each is refused after its signature passed, reported as a failed installation, and the
// install is left as it was.
TEST(UpdateInstall, APackageWhoseLinksLeaveTheTreeIsRefused)
{
    using Kind = test::PackageMember::Kind;
    std::string dots;
    std::string climb;
    for (int i = 0; i < 12; ++i) {
        dots += "/.";
        climb += "../";
    }
    struct Case {
        const char* name;
        std::vector<test::PackageMember> members;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "a dot part", { { "lib/./up", Kind::Symlink, "", "../../escaped" } },
            "the package member \"lib/./up\" links out of the tree" },
        { "twelve dot parts", { { "lib" + dots + "/up", Kind::Symlink, "", "../" + climb + "etc/passwd" } },
            "the package member \"lib" + dots + "/up\" links out of the tree" },
        { "an empty part", { { "lib//up", Kind::Symlink, "", "../../escaped" } },
            "the package member \"lib//up\" links out of the tree" },
        { "an empty last part", { { "lib/up/", Kind::Symlink, "", "../../escaped" } },
            "the package member \"lib/up/\" links out of the tree" },
        // The link stays inside from where it stands; a hard link of it two folders higher would not.
        { "a hard link of a link",
            { { "lib/zelvo/up", Kind::Symlink, "", "../.." }, { "up", Kind::Hardlink, "", "lib/zelvo/up" } },
            "the package member \"up\" is a hard link to no file of the package before it" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(with_program(c.members), c.error);
    }
}

// Signed packages of the offered version whose tree the launcher could not start (also a program that is empty or
// neither a script nor an ELF file), or whose program, run through a link, could not find its install to update it
// again: each is refused before "current" is switched, and the install is left as it was.
TEST(UpdateInstall, APackageThatCannotStartIsRefused)
{
    using Kind = test::PackageMember::Kind;
    const test::PackageMember version { "VERSION", Kind::File, "0.6.0\n" };
    const auto program = PerUserInstall::program_members("0.6.0")[1].content;
    struct Case {
        const char* name;
        std::vector<test::PackageMember> members;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "only its version file", { version }, "it holds no folder bin" },
        { "a bin folder without the program", { version, { "bin/zelvo-fetch", Kind::File, program, "", 0755 } },
            "it holds no bin/zelvo-headless" },
        { "a program that is not executable", { version, { "bin/zelvo-headless", Kind::File, program, "", 0644 } },
            "its bin/zelvo-headless is not executable" },
        { "bin a link to the top",
            { version, { "zelvo-headless", Kind::File, program, "", 0755 }, { "bin", Kind::Symlink, "", "." } },
            "its bin is a link, not a folder" },
        { "a program that is a link",
            { version, { "lib/zelvo-headless", Kind::File, program, "", 0755 },
                { "bin/zelvo-headless", Kind::Symlink, "", "../lib/zelvo-headless" } },
            "its bin/zelvo-headless is no regular file" },
        { "an empty program", { version, { "bin/zelvo-headless", Kind::File, "", "", 0755 } },
            "its bin/zelvo-headless is empty" },
        { "a program of text", { version, { "bin/zelvo-headless", Kind::File, "launch me", "", 0755 } },
            "its bin/zelvo-headless is no program: it starts with neither \"#!\" nor the ELF magic" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(c.members, "the package cannot start: " + c.error);
    }
}

// The lines the new version's program wrote, one per start.
std::vector<std::string> restarts(const PerUserInstall& install)
{
    std::ifstream marker(install.marker);
    std::vector<std::string> lines;
    for (std::string line; std::getline(marker, line);)
        lines.push_back(line);
    return lines;
}

// Two instances sharing the install (two sessions of one user, each with its own runtime folder) both answer
// "Update" to a required update. The second waits while the first installs, then finds in place the update it was
// offered or a newer one (the first read a newer manifest): it downloads nothing and restarts into what the first
// installed, never back to an older version.
TEST(UpdateInstall, ASecondInstanceRestartsIntoTheUpdateTheFirstInstalled)
{
    struct Case {
        const char* name;
        std::string first;
        std::string second;
    };
    const std::vector<Case> cases = {
        { "the same update", "0.6.0", "0.6.0" },
        { "the second offered an older one", "0.7.0", "0.6.0" },
    };
    auto loading = [](const Json& line) { return line.contains("loading_dialog"); };
    auto prompt_only = [](const std::string& version) {
        const std::string prompt = "Update required: This version of Zelvo is no longer supported. Update to Zelvo ";
        return std::vector<std::string> { prompt + version + " to continue. Zelvo will restart to finish installing." };
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PerUserInstall install;
        std::promise<void> release;
        const std::string first_name = std::string("first-") + c.first;
        auto first_url = install.publish(first_name, c.first, c.first, c.first, release.get_future().share());
        const std::string second_name = c.second == c.first ? first_name : std::string("second-") + c.second;
        auto second_url = c.second == c.first ? first_url : install.publish(second_name, c.second, c.second, c.second);
        auto before = server().requests().size();
        auto first = install.start(first_url, "yes,no");
        first.start_up();
        EXPECT_FALSE(first.next(loading).is_null());
        // Its manifest and its package: the first holds the install while its download is held.
        ASSERT_TRUE(server().wait_for_requests(before + 2));
        auto second_run = install.home.dir.path() / "run-second";
        fs::create_directories(second_run);
        fs::permissions(second_run, fs::perms::owner_all, fs::perm_options::replace);
        auto second = install.start(second_url, "yes,no", { { "XDG_RUNTIME_DIR", second_run.string() } });
        second.start_up();
        EXPECT_FALSE(second.next(loading).is_null());
        release.set_value();

        for (auto [program, version] : { std::pair { &first, c.first }, std::pair { &second, c.second } }) {
            auto lines = remaining_lines(*program);
            EXPECT_EQ(program->child.wait(), 0) << program->child.stderr_text();
            EXPECT_EQ(dialog_titles(lines), prompt_only(version));
        }
        EXPECT_NE(second.child.stderr_text().find("version " + c.first
                      + " is installed already (by another instance), not older than the offered " + c.second
                      + "; nothing to download"),
            std::string::npos)
            << second.child.stderr_text();
        auto requests = server().requests();
        for (const auto& name : { first_name, second_name })
            EXPECT_EQ(std::ranges::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                          [&](const auto& request) { return request.target == "/package/" + name; }),
                name == first_name ? 1 : 0)
                << name;
        EXPECT_EQ(restarts(install), (std::vector<std::string> { c.first + " ", c.first + " " }));
        EXPECT_EQ(install.contents(),
            (std::vector<std::string> { "0.5.11", c.first, "current -> " + c.first, "zelvo-headless" }));
    }
}

// Names beyond ASCII as a packager's tar writes them in a UTF-8 session (pax records of UTF-8): the package installs
// with every name as its bytes are, though the program runs in the C locale, and the program restarts into it.
TEST(UpdateInstall, APackageWithNamesBeyondAsciiInstalls)
{
    using Kind = test::PackageMember::Kind;
    PerUserInstall install;
    auto members = with_program({ { "bin/ü中", Kind::File, "ü", "", 0755 }, { "dü", Kind::Folder, "", "", 0755 },
        { "dü/データ.txt", Kind::File, "data" }, { "lib/verknüpft", Kind::Symlink, "", "../dü/データ.txt" },
        { "share/kopie-ü", Kind::Hardlink, "", "dü/データ.txt" } });
    auto program = install.start(install.publish_members("beyond-ascii", "0.6.0", members), "yes");
    program.start_up();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    EXPECT_EQ(restarts(install), std::vector<std::string> { "0.6.0 " });
    EXPECT_EQ(install.current(), "0.6.0");
    auto tree = install.app / "0.6.0";
    EXPECT_EQ(test::read_test_file(tree / "bin" / "ü中"), "ü");
    EXPECT_TRUE(fs::is_directory(tree / "dü"));
    EXPECT_EQ(fs::read_symlink(tree / "lib" / "verknüpft"), "../dü/データ.txt");
    EXPECT_EQ(test::read_test_file(tree / "lib" / "verknüpft"), "data");
    EXPECT_EQ(test::read_test_file(tree / "share" / "kopie-ü"), "data");
}

// A name whose bytes are not UTF-8 (here Latin-1) is refused, the member named with each byte at fault shown: in a
// ustar header, in a pax record marked as bytes, in a pax record that says it is UTF-8, and as a link's target.
TEST(UpdateInstall, APackageWithNamesThatAreNotUtf8IsRefused)
{
    using Kind = test::PackageMember::Kind;
    using test::PackageFormat;
    struct Case {
        const char* name;
        PackageFormat format;
        test::PackageMember member;
        std::string error;
    };
    const std::string not_utf8 = "the package member \"lib/caf\\x{e9}\" has a name that is not UTF-8";
    const std::vector<Case> cases = {
        { "a ustar name", PackageFormat::Ustar, { "lib/caf\xE9" }, not_utf8 },
        { "a pax name marked as bytes", PackageFormat::Pax, { "lib/caf\xE9" }, not_utf8 },
        { "a pax name that says it is UTF-8", PackageFormat::PaxUnmarked, { "lib/caf\xE9" }, not_utf8 },
        { "a link's target", PackageFormat::Ustar, { "lib/cafe", Kind::Symlink, "", "caf\xE9" },
            "the package member \"lib/cafe\" links to a name that is not UTF-8" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(with_program({ c.member }), c.error, c.format);
    }
}

// Member names reach the "Update failed" dialog quoted, their control, bidirectional and other characters that do
// not print escaped: the member at fault and the link or earlier member its refusal names.
TEST(UpdateInstall, MemberNamesInARefusalShowEveryCharacter)
{
    using Kind = test::PackageMember::Kind;
    struct Case {
        const char* name;
        std::vector<test::PackageMember> members;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "an absolute name", { { "/abs\u202Eevil\n\x1b[31mred" } },
            "the package member \"/abs\\u{202e}evil\\n\\u{1b}[31mred\" has an absolute name" },
        { "a member inside a link",
            { { "lib/\u202Ehere", Kind::Symlink, "", "." }, { "lib/\u202Ehere/x\x1b", Kind::File, "x" } },
            "the package member \"lib/\\u{202e}here/x\\u{1b}\" lies inside the link \"lib/\\u{202e}here\"" },
        { "a link over an earlier member",
            { { "lib/a/b\u200B\r", Kind::File, "x" }, { "lib/a", Kind::Symlink, "", "." } },
            "the package member \"lib/a\" is a link over the earlier member \"lib/a/b\\u{200b}\\r\"" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(with_program(c.members), c.error);
    }
}

// Bytes that gzip cannot shrink much.
std::string incompressible(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

// A signed package larger than the most an update may be (64 KiB in this test) is stopped there, whether its
// length is announced or it just keeps coming: the partial download is removed and the failure is reported as any
// failed installation.
TEST(UpdateInstall, ADownloadStopsAtTheLargestPackageSize)
{
    for (bool announced : { true, false }) {
        SCOPED_TRACE(announced ? "its length announced" : "streamed without a length");
        PerUserInstall install;
        auto before = install.contents();
        auto members = PerUserInstall::program_members("0.6.0");
        members.push_back({ "lib/filler", test::PackageMember::Kind::File, incompressible(512 * 1024) });
        auto manifest_url = install.publish_members("large", "0.6.0", members);
        if (!announced) {
            auto bytes = test::read_test_file(install.home.dir.path() / "large.tar.gz");
            test::ScriptedResponse streamed;
            for (std::size_t at = 0; at < bytes.size(); at += 16 * 1024)
                streamed.chunks.push_back(bytes.substr(at, 16 * 1024));
            server().respond("/package/large", streamed);
        }
        EXPECT_EQ(failed_install(install, manifest_url, { { "ZELVO_HEADLESS_UPDATE_MAX_BYTES", "65536" } }),
            "Update install failed: the package is larger than 64 KiB, the most an update package may be; the "
            "download was stopped");
        EXPECT_EQ(install.contents(), before);
        EXPECT_FALSE(fs::exists(install.marker));
    }
}

// What interrupted installations leave in the install folder, and entries beside them that only look alike.
struct Leftovers {
    std::vector<std::string> stale;

    // Makes a download, an unpacking folder and a switch link of an installation that was killed, in `app`;
    // `tag` (one hexadecimal digit) keeps the names of two sets apart.
    // With `locked`, the unpacking folder and its bin have mode 000, as an earlier version of the program unpacked a
    // package's folders.
    static Leftovers make(const fs::path& app, char tag, bool locked = false)
    {
        std::string uuid = "3b241101-e2bb-4255-8caf-4136c566a96";
        uuid += tag;
        Leftovers made { { ".download-" + uuid, ".unpacking-" + uuid, ".current-" + uuid + " -> 0.5.11" } };
        std::ofstream(app / (".download-" + uuid)) << std::string(4096, 'z');
        const auto unpacking = app / (".unpacking-" + uuid);
        fs::create_directories(unpacking / "bin");
        std::ofstream(unpacking / "bin" / "zelvo-headless") << "#!/bin/sh\n";
        fs::create_directory_symlink("0.5.11", app / (".current-" + uuid));
        if (locked)
            for (const auto& folder : { unpacking / "bin", unpacking })
                fs::permissions(folder, fs::perms::none, fs::perm_options::replace);
        return made;
    }

    bool gone_from(const std::vector<std::string>& contents) const
    {
        return std::ranges::none_of(stale, [&](const auto& name) { return std::ranges::count(contents, name) > 0; });
    }
};

// Polls `install`'s folder until `leftovers` are gone or 20 seconds passed (a safety net, not a measure).
bool wait_until_gone(const PerUserInstall& install, const Leftovers& leftovers)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!leftovers.gone_from(install.contents()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return leftovers.gone_from(install.contents());
}

// At start, the program removes what killed installations left in its install folder, and nothing else: not the
// version folders, "current", the launcher, nor entries of other names or types, and no link is followed.
TEST(UpdateInstall, StartRemovesWhatInterruptedInstallationsLeft)
{
    PerUserInstall install;
    fs::create_directories(install.app / "0.5.10");
    std::ofstream(install.app / "0.5.10" / "VERSION") << "0.5.10\n";
    std::ofstream(install.app / ".download-notes") << "kept";
    fs::create_directories(install.app / ".download-3b241101-e2bb-4255-8caf-4136c566a9ff");
    auto outside = install.home.dir.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "kept") << "kept";
    fs::create_directory_symlink(outside, install.app / ".unpacking-3b241101-e2bb-4255-8caf-4136c566a9fe");
    auto kept = install.contents();
    auto leftovers = Leftovers::make(install.app, '1');

    server().respond("/current.json", answer(manifest("0.5.11")));
    auto program = install.start(server().url("/current.json"), "");
    program.start_up();
    EXPECT_TRUE(wait_until_gone(install, leftovers));
    program.child.close_input();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    EXPECT_EQ(install.contents(), kept);
    EXPECT_TRUE(fs::exists(outside / "kept"));
    EXPECT_NE(program.child.stderr_text().find("removed 3 leftovers of interrupted updates in "), std::string::npos)
        << program.child.stderr_text();
}

// Before an installation, what an earlier one left is removed too: here left once start-up had cleaned up, while
// the update check waited for its manifest.
TEST(UpdateInstall, AnInstallationFirstRemovesWhatInterruptedOnesLeft)
{
    PerUserInstall install;
    auto at_start = Leftovers::make(install.app, '1');
    std::promise<void> release;
    auto manifest_url = install.publish(
        "after-leftovers", "0.6.0", "0.6.0", std::nullopt, std::nullopt, release.get_future().share());
    auto program = install.start(manifest_url, "yes");
    program.start_up();
    ASSERT_TRUE(wait_until_gone(install, at_start));
    auto before_install = Leftovers::make(install.app, '2');
    release.set_value();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    EXPECT_EQ(install.current(), "0.6.0");
    EXPECT_EQ(
        install.contents(), (std::vector<std::string> { "0.5.11", "0.6.0", "current -> 0.6.0", "zelvo-headless" }));
}

bool owner_may_use(const fs::path& folder)
{
    return (fs::symlink_status(folder).permissions() & fs::perms::owner_all) == fs::perms::owner_all;
}

// Folders of mode 000 (a package's, and those of trees an earlier version of the program unpacked so) stop none of
// the program's own trees, though the program runs as their ordinary owner: the new version is unpacked with folders
// its owner may enter and change, and installs; the start-up and the installation remove what interrupted ones left,
// and the installation removes the version folder older than the previous one.
TEST(UpdateInstall, FoldersOfMode000StopNoTreeOfTheInstall)
{
    using Kind = test::PackageMember::Kind;
    PerUserInstall install;
    fs::create_directories(install.app / "0.5.10" / "lib" / "locked");
    std::ofstream(install.app / "0.5.10" / "VERSION") << "0.5.10\n";
    std::ofstream(install.app / "0.5.10" / "lib" / "locked" / "data") << "data";
    fs::permissions(install.app / "0.5.10" / "lib" / "locked", fs::perms::none, fs::perm_options::replace);
    auto at_start = Leftovers::make(install.app, '1', true);
    std::promise<void> release;
    // Each folder before what it holds, as tar writes a tree.
    std::vector<test::PackageMember> members { { "VERSION", Kind::File, "0.6.0\n" }, { "bin", Kind::Folder, "", "", 0 },
        PerUserInstall::program_members("0.6.0")[1], { "lib/locked", Kind::Folder, "", "", 0 },
        { "lib/locked/data", Kind::File, "data" } };
    auto manifest_url = install.publish_members(
        "locked", "0.6.0", members, test::PackageFormat::Pax, std::nullopt, std::nullopt, release.get_future().share());
    auto program = install.start(manifest_url, "yes");
    program.start_up();
    ASSERT_TRUE(wait_until_gone(install, at_start));
    Leftovers::make(install.app, '2', true);
    release.set_value();
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    EXPECT_EQ(restarts(install), std::vector<std::string> { "0.6.0 " });
    EXPECT_EQ(
        install.contents(), (std::vector<std::string> { "0.5.11", "0.6.0", "current -> 0.6.0", "zelvo-headless" }));
    for (const char* folder : { "bin", "lib/locked" })
        EXPECT_TRUE(owner_may_use(install.app / "0.6.0" / folder)) << folder;
    EXPECT_EQ(test::read_test_file(install.app / "0.6.0" / "lib" / "locked" / "data"), "data");
    EXPECT_EQ(program.child.stderr_text().find("could not remove"), std::string::npos) << program.child.stderr_text();
}

// A refused package with a folder of mode 000, installed as an ordinary user and retried: each attempt removes its
// unpacked tree, and the install is left as it was.
TEST(UpdateInstall, ARefusedPackageLeavesNoTreeAtAnyRetry)
{
    using Kind = test::PackageMember::Kind;
    PerUserInstall install;
    auto before = install.contents();
    auto members = PerUserInstall::program_members("0.5.12");
    members.push_back({ "lib/locked", Kind::Folder, "", "", 0 });
    members.push_back({ "lib/locked/data", Kind::File, "data" });
    // Update; Retry; Quit.
    auto program = install.start(
        install.publish_members("locked-refused", "0.6.0", members, test::PackageFormat::Pax, "0.6.0"), "yes,yes,no");
    program.start_up();
    auto lines = remaining_lines(program);
    EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    const std::string retry = "Update required: Update install failed: the package holds version \"0.5.12\", not "
                              "the offered 0.6.0\n\nZelvo 0.6.0 is required to continue. Retry the update or quit.";
    auto titles = dialog_titles(lines);
    ASSERT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[1], retry);
    EXPECT_EQ(titles[2], retry);
    EXPECT_EQ(install.contents(), before);
    EXPECT_EQ(program.child.stderr_text().find("could not remove"), std::string::npos) << program.child.stderr_text();
}

} // namespace
} // namespace zelvo
