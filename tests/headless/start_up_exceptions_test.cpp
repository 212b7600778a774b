// A start of the real zelvo-headless throws no exception, from its first line to the heap trim that ends start-up
// (after the web application has loaded behind the sign-in page and the update check has answered): a throw reads
// the program's unwind tables, most of a megabyte of its file that a start otherwise never touches. The throw
// recorder (tests/support/preload/throw_recorder.cpp), preloaded into the program and the children it starts,
// notes each process's first exception and each heap trim in a file of the test's.

#include "support/program/headless_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelvo {
namespace {

using test::Home;
using test::Program;

std::string read_record(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The record's blocks ("throw PID PROGRAM TYPE" and the frames, up to an empty line) of the programs named.
std::vector<std::string> throws_of(const std::string& record, const std::vector<std::string>& programs)
{
    std::vector<std::string> found;
    std::size_t at = 0;
    while ((at = record.find("throw ", at)) != std::string::npos) {
        const auto end = record.find("\n\n", at);
        std::string block = record.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::string head = block.substr(0, block.find('\n'));
        for (const auto& program : programs)
            if (head.find(" " + program + " ") != std::string::npos)
                found.push_back(block);
        at = end == std::string::npos ? record.size() : end;
    }
    return found;
}

// Whether the record holds the heap trim of a process of `program`.
bool trimmed(const std::string& record, const std::string& program)
{
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("malloc_trim ") && line.ends_with(" " + program))
            return true;
    return false;
}

TEST(StartUp, ThrowsNoExceptionUpToItsHeapTrim)
{
    struct Case {
        const char* name;
        const char* launcher; // null: zelvo-headless itself
    };
    const Case cases[] = {
        { "no Secret Service", nullptr },
        { "an unlocked keyring", ZV_TESTS_DIR "/support/with-keyring.sh" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        const auto record = home.dir.path() / "throws.txt";
        const test::ProgramEnv env { { "LD_PRELOAD", ZV_THROW_RECORDER }, { "ZELVO_THROW_RECORD", record.string() },
            // Under the address sanitizer the recorder stands before its run time in the list of libraries.
            { "ASAN_OPTIONS", "verify_asan_link_order=0" } };
        Program program = c.launcher ? Program(home, false, { Program::program_path() }, env, c.launcher)
                                     : Program(home, false, {}, env);
        program.start_up();
        // Outside test mode the main window shows once the update check (at a closed port) has answered.
        EXPECT_FALSE(program
                         .next([](const core::Json& line) {
                             return line.value("window", "") == "zelvo-window" && line.value("shown", false);
                         })
                         .is_null());
        // The trim runs on the blocking pool a moment after the web application's page has loaded. The bound only
        // keeps a program that never trims from hanging the test.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!trimmed(read_record(record), "zelvo-headless") && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto recorded = read_record(record);
        ASSERT_TRUE(trimmed(recorded, "zelvo-headless")) << recorded << program.child.stderr_text();
        EXPECT_EQ(throws_of(recorded, { "zelvo-headless", "zelvo-fetch" }), std::vector<std::string> {});
        program.child.close_input();
        EXPECT_EQ(program.child.wait(), 0) << program.child.stderr_text();
    }
}

} // namespace
} // namespace zelvo
