/*
 * Runs one InChild case of this test program as a separate process and reports how it ended.
 * run_in_child finds the running executable and builds its arguments. It builds the environment
 * from this process's own variables, applies the requested changes and adds the child marker. It
 * then spawns the child with standard output and error joined in one pipe, reads that pipe to its
 * end, and only then reaps the child, so a child that writes a lot never blocks on a full pipe.
 * in_child lets the child cases tell whether they were started this way.
 */
#include "support/child_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelvo::test {

namespace {
constexpr const char* kChildVariable = "ZELVO_TEST_CHILD";
}

bool in_child()
{
    const char* value = std::getenv(kChildVariable);
    // A variable that is set but empty counts as not set.
    return value && *value;
}

std::string keyring_launcher()
{
    return ZELVO_TEST_SOURCE_DIR "/support/with-keyring.sh";
}

ChildResult run_in_child(
    std::string_view test_name, const std::vector<EnvChange>& env, const std::vector<std::string>& launcher)
{
    ChildResult result;
    char self[4096];
    // readlink does not terminate what it writes, so one byte is kept free for the terminator
    // added below.
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        ADD_FAILURE() << "cannot find this program: " << std::strerror(errno);
        return result;
    }
    self[length] = '\0';

    std::vector<std::string> args = launcher;
    args.emplace_back(self);
    // The filter names exactly one case, which the "1 test" pass check below relies on.
    args.push_back("--gtest_filter=InChild." + std::string(test_name));

    // A sorted map keeps one entry per name, so a change or the marker replaces an inherited value
    // instead of adding a second one; entries without '=' are dropped.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals != std::string_view::npos)
            variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const auto& change : env) {
        if (change.value)
            variables[change.name] = *change.value;
        else
            variables.erase(change.name);
    }
    // Set after the changes, so nothing in env can remove the marker.
    variables[kChildVariable] = "1";

    std::vector<std::string> env_strings;
    for (const auto& [name, value] : variables)
        env_strings.push_back(name + "=" + value);
    // These pointers point into args and env_strings, which must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    // O_CLOEXEC keeps both ends out of the child; the write end reaches it only through the dup2
    // actions, whose copies do not carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) < 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] (the launcher's first entry, or this program)
    // must be a path.
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end is already closed, so the read loop below sees end of file once every
    // copy held by the child and its descendants is closed.
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        return result;
    }
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // Example: a child killed by signal 11 reports 128 + 11 = 139.
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = 128 + WTERMSIG(status);
    // A child whose filter matched nothing exits 0 having checked nothing: make that a failure.
    if (result.exit_code == 0 && result.output.find("[  PASSED  ] 1 test") == std::string::npos) {
        ADD_FAILURE() << "the child ran no test InChild." << test_name << ":\n" << result.output;
        // -1 also fails the parent's own assertion on the exit code.
        result.exit_code = -1;
    }
    return result;
}

std::vector<EnvChange> without_secret_service(const std::string& runtime_dir)
{
    return { { "DBUS_SESSION_BUS_ADDRESS", std::nullopt }, { "DISPLAY", std::nullopt },
        { "WAYLAND_DISPLAY", std::nullopt }, { "XDG_RUNTIME_DIR", runtime_dir } };
}

} // namespace zelvo::test
