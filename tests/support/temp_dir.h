#pragma once
// A real temporary folder for one test, removed with everything in it when the object dies.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Writes a file (and its parent folders) for a test fixture; fails the test on error.
void write_test_file(const std::filesystem::path& path, std::string_view content);
// Reads a whole file; fails the test on error.
std::string read_test_file(const std::filesystem::path& path);
// The names of a folder's entries, sorted; none when the folder does not exist, a failure when it cannot be read.
std::vector<std::string> entries(const std::filesystem::path& folder);

// Runs `write` in a forked child whose file size limit is 4 KiB (no core file), so that a write of more is killed
// by SIGXFSZ half way, as a crash or a kill would stop it: what it leaves on disk is what an interrupted write
// leaves. Fails the test unless the child was killed by that signal.
void run_killed_at_file_size_limit(const std::function<void()>& write);

// Sets an environment variable for the life of the object and restores the earlier state after it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value); // nullptr unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    bool m_had_value { false };
    std::string m_old;
};

} // namespace zelvo::test
