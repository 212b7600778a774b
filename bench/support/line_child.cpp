/*
 * Runs a line-speaking child program on two close-on-exec pipes wrapped as stdio streams: the
 * constructor forks and executes it, ask writes one line and reads the reply through read_line,
 * and the destructor closes both streams, then reaps the child. initialize_interleaved adds the
 * interleaving and aggregates flags before handing the arguments to Google Benchmark.
 */
#include "support/line_child.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvo::bench {

LineChild::LineChild(const std::string& program, const std::vector<std::string>& args)
{
    int to_child[2];
    int from_child[2];
    // Close-on-exec, so that a second child never holds this one's pipes open (dup2 clears the flag on 0 and 1).
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        return;
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; _exit keeps the child from running the benchmark's own
        // code, and 127 becomes its exit status.
        _exit(127);
    }
    // The parent drops the child's ends, so a read sees end of input once the child exits.
    close(to_child[0]);
    close(from_child[1]);
    m_in = fdopen(to_child[1], "w");
    m_out = fdopen(from_child[0], "r");
}

LineChild::~LineChild()
{
    if (m_in)
        std::fclose(m_in);
    if (m_out)
        std::fclose(m_out);
    if (m_pid <= 0)
        return;
    // The child gets two seconds to end on its own after its input closes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= give_up) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string LineChild::read_line()
{
    std::string line;
    char buffer[4096];
    // fgets stops after 4095 characters, so a longer line is joined over several reads until its
    // line end arrives.
    while (m_out && std::fgets(buffer, sizeof buffer, m_out)) {
        line += buffer;
        if (line.back() == '\n')
            break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

std::string LineChild::ask(const std::string& line)
{
    if (!m_in)
        return "";
    std::fprintf(m_in, "%s\n", line.c_str());
    std::fflush(m_in);
    return read_line();
}

bool initialize_interleaved(int argc, char** argv)
{
    std::vector<char*> arguments(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    // The flags go right after the program name, ahead of the user's own arguments, which
    // therefore take precedence.
    arguments.insert(arguments.begin() + 1, { interleave.data(), aggregates.data() });
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    return !benchmark::ReportUnrecognizedArguments(count, arguments.data());
}

} // namespace zelvo::bench
