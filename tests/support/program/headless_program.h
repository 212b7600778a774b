#pragma once
// Whole-program tests of zelvo-headless: a home of temporary data folders and the real program started in it,
// driven through its JSON lines as the pages would drive it.
//
//     test::Home home;                                  // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR
//     test::Program program(home);                      // zelvo-headless, its environment pointing into `home`
//     program.start_up();                               // the set-up's lines, up to the main view's hooks
//     auto reply = program.call({ { "cmd", "get_web_theme" } });   // {"id": 1, "ok": null}
//     program.child.close_input();
//     EXPECT_EQ(program.child.wait(), 0);

#include "core/json.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::test {

using ProgramEnv = std::map<std::string, std::optional<std::string>>;

// The update manifest address of a home's environment: a closed loopback port, so that a start-up check fails at
// once without reaching the network.
inline constexpr std::string_view kNoUpdateServer = "http://127.0.0.1:1/desktop/linux/latest.json";

// The account test mode signs in.
inline constexpr const char* kTestAccount = "e2e-test-account";

// A call's line without its id (Program::call numbers it): {"cmd": name, "args": args}.
inline core::Json command(std::string name, core::Json args = core::Json::object())
{
    return core::Json { { "cmd", std::move(name) }, { "args", std::move(args) } };
}

// Whether an output line shows a dialog (the headless dialogs write {"dialog": {...}}).
inline bool is_dialog(const core::Json& line)
{
    return line.contains("dialog");
}

// The folders of one user below a temporary folder.
struct Home {
    test::TempDir dir;
    // The environment that points the program at this home (and away from the machine's session bus, display and
    // local-data override, and the update check away from the network: kNoUpdateServer); test mode sets
    // ZELVO_E2E_TESTING. Makes the runtime folder (mode 0700).
    ProgramEnv env(bool test_mode = false) const;
    // The program's configuration folder.
    std::filesystem::path config() const { return dir.path() / "config" / "com.korvan.zelvo"; }
};

// A running zelvo-headless whose standard error goes to a file of the home.
struct Program {
    // `extra_env` is added to (and overrides) the home's environment, e.g. ZELVO_HEADLESS_DIALOG_ANSWERS.
    // `launcher`: a program that runs zelvo-headless itself (its path is then among `args`), e.g. prlimit; by
    // default zelvo-headless is started directly.
    Program(const Home& home, bool test_mode = false, std::vector<std::string> args = {}, ProgramEnv extra_env = {},
        std::string launcher = program_path());

    // The path of zelvo-headless.
    static std::string program_path();

    // Reads output lines until the set-up routine has created the main window and registered its hooks (the
    // states that page commands read are all registered then), and returns them.
    std::vector<core::Json> start_up();
    // One call and its reply: the message gets the next id; other lines before the reply go to other_lines.
    core::Json call(core::Json message);

    // Sends a call without waiting for its reply; returns its id.
    int send(core::Json message);
    // The first line that `pick` accepts: taken from other_lines if one is kept there, else read (the lines read
    // before it are kept in other_lines). A failure and null when the output ends first.
    core::Json next(const std::function<bool(const core::Json&)>& pick);
    // next() for the event `name`, and for the reply to the call `id`.
    core::Json next_event(const std::string& name);
    core::Json reply_to(int id);

    test::ChildProcess child;
    std::vector<core::Json> other_lines;
    int next_id { 0 };
};

} // namespace zelvo::test
