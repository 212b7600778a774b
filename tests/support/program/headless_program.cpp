#include "support/program/headless_program.h"

#include <atomic>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace zelvo::test {

namespace {

using core::Json;

std::vector<std::string> program_argv(std::string launcher, std::vector<std::string> args)
{
    args.insert(args.begin(), std::move(launcher));
    return args;
}

ProgramEnv merge(ProgramEnv a, ProgramEnv b)
{
    for (auto& [k, v] : b)
        a[k] = v;
    return a;
}

// Names the standard-error files of the programs a test program starts, so none overwrites another's.
std::atomic<int> g_started { 0 };

} // namespace

ProgramEnv Home::env(bool test_mode) const
{
    auto run = dir.path() / "run";
    std::filesystem::create_directories(run);
    chmod(run.c_str(), 0700);
    return {
        { "HOME", dir.path().string() },
        { "XDG_CONFIG_HOME", (dir.path() / "config").string() },
        { "XDG_DATA_HOME", (dir.path() / "data").string() },
        { "XDG_RUNTIME_DIR", run.string() },
        { "LOCALAPPDATA", std::nullopt },
        { "DBUS_SESSION_BUS_ADDRESS", std::nullopt },
        { "DISPLAY", std::nullopt },
        { "ZELVO_E2E_TESTING", test_mode ? std::optional<std::string>("1") : std::nullopt },
        // Outside test mode the start-up update check runs: by default it finds a closed loopback port (port 1,
        // which no unprivileged test can bind) and the window comes up at once, without reaching the network.
        { "ZELVO_UPDATE_MANIFEST_URL", std::string(kNoUpdateServer) },
    };
}

std::string Program::program_path()
{
    return ZELVO_HEADLESS_BIN;
}

Program::Program(
    const Home& home, bool test_mode, std::vector<std::string> args, ProgramEnv extra_env, std::string launcher)
    : child(program_argv(std::move(launcher), std::move(args)), merge(home.env(test_mode), std::move(extra_env)),
        home.dir.path() / ("stderr-" + std::to_string(g_started++) + ".log"))
{
}

std::vector<Json> Program::start_up()
{
    std::vector<std::string> seen;
    // The main window's hooks are the last state the set-up registers before the tray: by then the main web view
    // exists and every state a page's command reads is registered.
    auto line = child.read_until(R"("managed":"MainViewHooks")", &seen);
    EXPECT_TRUE(line) << "no main web view; stderr:\n" << child.stderr_text();
    std::vector<Json> parsed;
    for (auto& text : seen)
        parsed.push_back(Json::parse(text));
    return parsed;
}

Json Program::call(Json message)
{
    auto id = ++next_id;
    message["id"] = id;
    child.write_line(message.dump());
    for (;;) {
        auto line = child.read_line();
        if (!line) {
            ADD_FAILURE() << "no reply to " << message.dump() << "; stderr:\n" << child.stderr_text();
            return Json();
        }
        auto reply = Json::parse(*line);
        if (reply.is_object() && reply.contains("id") && reply["id"] == id)
            return reply;
        other_lines.push_back(reply);
    }
}

int Program::send(Json message)
{
    message["id"] = ++next_id;
    child.write_line(message.dump());
    return next_id;
}

Json Program::next(const std::function<bool(const Json&)>& pick)
{
    for (auto kept = other_lines.begin(); kept != other_lines.end(); ++kept) {
        if (pick(*kept)) {
            Json found = std::move(*kept);
            other_lines.erase(kept);
            return found;
        }
    }
    for (;;) {
        auto line = child.read_line();
        if (!line) {
            ADD_FAILURE() << "no more output; stderr:\n" << child.stderr_text();
            return Json();
        }
        auto parsed = Json::parse(*line, nullptr, false);
        if (pick(parsed))
            return parsed;
        other_lines.push_back(std::move(parsed));
    }
}

Json Program::next_event(const std::string& name)
{
    return next([&](const Json& line) { return line.value("event", "") == name; });
}

Json Program::reply_to(int id)
{
    return next([&](const Json& line) { return line.contains("id") && line["id"] == id; });
}

} // namespace zelvo::test
