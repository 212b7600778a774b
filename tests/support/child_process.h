#pragma once
// A real child process for whole-program tests: its standard input and output are pipes the test drives line by
// line; its standard error goes to a file the test can read when something fails. Waits are bounded.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelvo::test {

class ChildProcess {
public:
    // Starts `argv[0]` with the arguments; `env` entries are added to (or, with a null value, removed from) the
    // test's own environment.
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env,
        std::filesystem::path stderr_file);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write_line(const std::string& line);
    void close_input();
    // The next line of output, or nullopt when the deadline passed or the output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Reads lines until one contains `needle`; the lines read meanwhile are appended to `seen`.
    std::optional<std::string> read_until(const std::string& needle, std::vector<std::string>* seen = nullptr,
        std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // The exit code (128 + signal for a signal), or nullopt when the child did not end in time (it is then killed).
    std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    std::string stderr_text() const;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid { -1 };
    int m_in { -1 };
    int m_out { -1 };
    std::string m_buffer;
    bool m_eof { false };
    std::filesystem::path m_stderr_file;
    std::optional<int> m_exit;
};

} // namespace zelvo::test
