#pragma once
// Running one test case of this test program in a child process of its own, for cases that need an
// environment the running process cannot return from (no D-Bus session, a keyring of its own, a process-wide
// setting that is set only once).
//
// The child cases live in the suite "InChild" and do their work only when started by run_in_child (they
// skip otherwise); tests/CMakeLists.txt leaves them out of ctest's list. The parent case asserts on the
// child's exit status and output.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::test {

struct ChildResult {
    int exit_code { -1 }; // the exit status, or 128 + the signal number
    std::string output; // standard output and standard error together
};

struct EnvChange {
    std::string name;
    std::optional<std::string> value; // nullopt removes the variable
};

// Starts this program (/proc/self/exe) with --gtest_filter=InChild.<test_name>, the environment of this
// process changed by `env`, and ZELVO_TEST_CHILD set; `launcher` (e.g. the keyring wrapper) is put before the
// program. Waits for it and returns what it did. Fails the calling test when the child cannot be started.
ChildResult run_in_child(
    std::string_view test_name, const std::vector<EnvChange>& env = {}, const std::vector<std::string>& launcher = {});

// Whether this process is a child started by run_in_child (the InChild cases skip otherwise).
bool in_child();

// The keyring wrapper (tests/support/with-keyring.sh), for `launcher`.
std::string keyring_launcher();

// For `env`: no D-Bus session bus can be reached (nor one started from a display), and the runtime folder is
// `runtime_dir`, so that no Secret Service answers.
std::vector<EnvChange> without_secret_service(const std::string& runtime_dir);

} // namespace zelvo::test

// At the top of an InChild case: skips it unless run_in_child started this process.
#define ZELVO_CHILD_ONLY()                                                                                             \
    do {                                                                                                               \
        if (!::zelvo::test::in_child())                                                                                \
            GTEST_SKIP() << "runs only in a child process started by its parent case";                                 \
    } while (0)
