/*
 * Test helpers that work on the real file system and process state. They provide a uniquely named
 * temporary folder that is removed on destruction and whole-file reads and writes that report
 * failures through the test framework. A sorted folder listing, a forked run under a small file
 * size limit, and a guard that restores an environment variable complete the set.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvo::test {

TempDir::TempDir()
{
    // mkdtemp replaces the trailing six X with random characters and creates the folder, so
    // parallel tests get distinct folders.
    auto base = std::filesystem::temp_directory_path() / "zelvo-test-XXXXXX";
    std::string pattern = base.string();
    // pattern.data() is writable since C++17, so mkdtemp edits the string in place.
    char* made = mkdtemp(pattern.data());
    if (!made)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    m_path = made;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Folders a test made unreadable would stop the removal; give them back their rights first.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped so that rights on folders outside the temporary folder are not
        // changed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(
                it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_path, ec);
}

void write_test_file(const std::filesystem::path& path, std::string_view content)
{
    std::error_code ec;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // ASSERT_* only returns from this void helper, so the calling test goes on unless it checks
    // for a fatal failure.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void run_killed_at_file_size_limit(const std::function<void()>& write)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << "fork: " << std::strerror(errno);
    // The child runs write and leaves through _exit, which skips atexit handlers and the test
    // framework's teardown inherited from the parent.
    if (child == 0) {
        rlimit no_core {};
        ::setrlimit(RLIMIT_CORE, &no_core);
        // Only the soft limit is lowered, to 4096 bytes; a write past it raises SIGXFSZ, whose
        // default action, restored below, ends the process.
        rlimit small { .rlim_cur = 4096, .rlim_max = RLIM_INFINITY };
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::signal(SIGXFSZ, SIG_DFL);
        write();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that exits normally, as when write stayed under 4096 bytes, fails the test here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the write was not killed: status " << status;
}

std::string read_test_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> entries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // A folder that does not exist gives an empty list rather than a failure.
    EXPECT_TRUE(!ec || ec == std::errc::no_such_file_or_directory) << "cannot list " << folder << ": " << ec.message();
    std::sort(names.begin(), names.end());
    return names;
}

ScopedEnv::ScopedEnv(std::string name, const char* value)
    : m_name(std::move(name))
{
    // The old value is copied before setenv, because that call may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(m_name.c_str())) {
        m_had_value = true;
        m_old = old;
    }
    if (value)
        setenv(m_name.c_str(), value, 1);
    else
        unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    // Restores the earlier state: a variable that was absent is removed again, not set to an empty
    // value.
    if (m_had_value)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

} // namespace zelvo::test
