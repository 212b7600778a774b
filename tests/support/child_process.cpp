/*
 * Runs a program as a child process for tests that talk to it one line at a time. The child's
 * stdin and stdout are pipes and its stderr goes to a file. The constructor builds the environment
 * from the parent's, with each map entry overriding or removing a variable, then forks and execs.
 * write_line feeds input, and read_line and read_until read output against deadlines, buffering
 * partial lines between calls. wait reaps the child or kills it once the deadline passes. The
 * destructor closes input and waits up to five seconds.
 */
#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zelvo::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env,
    std::filesystem::path stderr_file)
    : m_stderr_file(std::move(stderr_file))
{
    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC closes each end that exec does not need; the dup2 copies on descriptors 0 and 1
    // lose the flag and stay open.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // An entry with a value overrides the inherited variable and a nullopt entry removes it. For
    // example, {HOME: nullopt, X: "1"} drops HOME and sets X=1.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto eq = text.find('=');
        if (eq != std::string::npos)
            merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value)
            merged[name] = *value;
        else
            merged.erase(name);
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged)
        env_text.push_back(name + "=" + value);
    // The strings and pointer arrays are built before fork, so the child only calls dup2, open,
    // execve and _exit. env_text and argv must outlive the execve call.
    std::vector<char*> env_ptrs;
    for (auto& text : env_text)
        env_ptrs.push_back(text.data());
    env_ptrs.push_back(nullptr);
    std::vector<char*> arg_ptrs;
    for (auto& arg : argv)
        arg_ptrs.push_back(arg.data());
    arg_ptrs.push_back(nullptr);

    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        // If the file cannot be opened, the child keeps the parent's stderr.
        int err = open(m_stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        if (err >= 0)
            dup2(err, 2);
        // execve does no PATH search, so argv[0] must be a path. If exec fails, the child exits
        // with 127.
        execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        _exit(127);
    }
    // Closing the child's ends here is what lets read see end of file when the child exits, and
    // lets the child see end of file on stdin after close_input.
    close(in_pipe[0]);
    close(out_pipe[1]);
    m_in = in_pipe[1];
    m_out = out_pipe[0];
}

ChildProcess::~ChildProcess()
{
    // Input is closed first, so a child that reads stdin to the end can finish. wait kills the
    // child after five seconds.
    close_input();
    if (!m_exit)
        wait(std::chrono::seconds(5));
    if (m_out >= 0)
        close(m_out);
}

void ChildProcess::write_line(const std::string& line)
{
    std::string text = line + "\n";
    size_t done = 0;
    // Repeats partial writes and retries on EINTR; a write of zero bytes or an error throws.
    while (done < text.size()) {
        ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("write to child failed");
        done += static_cast<size_t>(n);
    }
}

void ChildProcess::close_input()
{
    if (m_in >= 0) {
        close(m_in);
        m_in = -1;
    }
}

// Buffered lines are returned before any new read. Text after the last newline stays in m_buffer;
// after end of file it is never returned.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        if (m_eof)
            return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fd { m_out, POLLIN, 0 };
        int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char chunk[65536];
        ssize_t n = ::read(m_out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes, or a read error other than EINTR, marks end of file. The loop then checks
        // the buffer once more before returning nullopt.
        if (n <= 0) {
            m_eof = true;
            continue;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}

// One deadline covers all the lines read. When seen is given, it gets every line read, the
// matching one included.
std::optional<std::string> ChildProcess::read_until(
    const std::string& needle, std::vector<std::string>* seen, std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto line = read_line(left);
        if (!line)
            return std::nullopt;
        if (seen)
            seen->push_back(*line);
        if (line->find(needle) != std::string::npos)
            return line;
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline)
{
    // Once the exit code is known, later calls return it at once.
    if (m_exit)
        return m_exit;
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // Death by a signal maps to 128 plus the signal number, so SIGTERM (15) gives 143.
            m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_exit;
        }
        // At the deadline the child is killed and reaped, and 137 is stored. The call still
        // returns nullopt to show the timeout; later calls return 137.
        if (std::chrono::steady_clock::now() >= until) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_exit = 128 + SIGKILL;
            return std::nullopt;
        }
        // Polls every 5 ms, since waitpid with WNOHANG does not block.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ChildProcess::stderr_text() const
{
    // Reads the whole file on every call, so the text includes everything the child has written so
    // far.
    std::ifstream in(m_stderr_file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace zelvo::test
