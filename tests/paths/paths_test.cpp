/*
 * Checks the folder functions against the environment: each XDG folder comes from its variable
 * when that is absolute, else from HOME with a fixed suffix, else an error giving the reason HOME
 * could not serve. Environment values are set per case with ScopedEnv below a fresh temporary
 * folder, and each table case also checks that computing a path made nothing on disk. The log,
 * runtime and account folders are checked on top of these, including exactly which errors they
 * pass through and which account ids are refused.
 */
#include "paths/paths.h"

#include "core/build_info.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace zelvo::paths {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Every folder ends in the app identifier from the build.
constexpr std::string_view kAppId = build::kAppIdentifier;

// What a folder function returns for one environment: the XDG folder, the HOME fallback, or an error with
// the resolver's reason.
enum class From { Xdg, Home, Error };

// Per the table, a relative or empty XDG value falls back to HOME, and HOME is checked only then;
// reason is read only for From::Error rows and is appended to the folder's error prefix.
struct Row {
    const char* name;
    const char* xdg; // nullptr: unset
    const char* home; // nullptr: unset
    From from;
    const char* reason = "";
};

// The same environments apply to both XDG folders; absolute values are made below the test's folder.
const Row kRows[] = {
    { "xdg absolute, home set", "/XDG", "/HOME", From::Xdg },
    { "xdg absolute, home unset", "/XDG", nullptr, From::Xdg },
    { "xdg absolute, home relative", "/XDG", "relative/home", From::Xdg },
    { "xdg unset, home set", nullptr, "/HOME", From::Home },
    { "xdg empty, home set", "", "/HOME", From::Home },
    { "xdg relative, home set", "relative/xdg", "/HOME", From::Home },
    { "xdg unset, home unset", nullptr, nullptr, From::Error, "HOME is not set" },
    { "xdg empty, home unset", "", nullptr, From::Error, "HOME is not set" },
    { "xdg relative, home unset", "relative/xdg", nullptr, From::Error, "HOME is not set" },
    { "xdg unset, home empty", nullptr, "", From::Error, "HOME is empty" },
    { "xdg unset, home relative", nullptr, "relative/home", From::Error, "HOME is not an absolute path" },
    { "xdg relative, home relative", "relative/xdg", "relative/home", From::Error, "HOME is not an absolute path" },
};

// "/XDG" and "/HOME" stand for folders below `root`; other values are used as they are.
std::string placed(const char* value, const std::filesystem::path& root)
{
    // "/XDG" becomes root/XDG so that no case touches folders outside its own; relative and empty
    // values pass through so their handling is tested as given.
    std::string text(value);
    if (text == "/XDG" || text == "/HOME")
        return (root / text.substr(1)).string();
    return text;
}

// One row per folder function: the variable it reads, the folder below HOME it falls back to, and
// the start of its error text.
struct Folder {
    const char* function;
    std::function<Result<std::filesystem::path>()> call;
    const char* variable;
    const char* home_relative;
    const char* error_prefix;
};

const Folder kFolders[] = {
    { "config_dir", config_dir, "XDG_CONFIG_HOME", ".config", "Could not find config directory: " },
    { "local_data_dir", local_data_dir, "XDG_DATA_HOME", ".local/share", "Could not find local data directory: " },
    { "cache_dir", cache_dir, "XDG_CACHE_HOME", ".cache", "Could not find cache directory: " },
};

TEST(Paths, XdgFolderElseHomeElseAnErrorWithTheReason)
{
    for (const auto& folder : kFolders) {
        for (const auto& row : kRows) {
            TempDir root;
            // Unset is passed as nullptr to ScopedEnv, while an empty string makes the variable
            // set but empty.
            const std::string xdg = row.xdg ? placed(row.xdg, root.path()) : "";
            const std::string home = row.home ? placed(row.home, root.path()) : "";
            ScopedEnv xdg_env(folder.variable, row.xdg ? xdg.c_str() : nullptr);
            ScopedEnv home_env("HOME", row.home ? home.c_str() : nullptr);
            const auto label = std::string(folder.function) + ", " + row.name;

            const auto result = folder.call();
            switch (row.from) {
            case From::Xdg:
                ASSERT_TRUE(result) << label << ": " << result.error().text();
                EXPECT_EQ(*result, std::filesystem::path(xdg) / kAppId) << label;
                break;
            case From::Home:
                ASSERT_TRUE(result) << label << ": " << result.error().text();
                EXPECT_EQ(*result, std::filesystem::path(home) / folder.home_relative / kAppId) << label;
                break;
            case From::Error:
                ASSERT_FALSE(result) << label << ": " << *result;
                EXPECT_EQ(result.error().text(), std::string(folder.error_prefix) + row.reason) << label;
                break;
            }
            // Computing a path creates nothing.
            EXPECT_TRUE(std::filesystem::is_empty(root.path())) << label;
        }
    }
}

TEST(Paths, EnvironmentIsReadAtEveryCall)
{
    TempDir root;
    ScopedEnv home("HOME", root.path().c_str());
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", (root / "first").c_str());
        // The second value is seen at once, so nothing is cached between calls.
        EXPECT_EQ(config_dir().value(), root / "first" / kAppId);
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", (root / "second").c_str());
        EXPECT_EQ(config_dir().value(), root / "second" / kAppId);
    }
}

TEST(Paths, LogDirIsBelowLocalDataWithItsError)
{
    TempDir root;
    {
        ScopedEnv data("XDG_DATA_HOME", (root / "data").c_str());
        EXPECT_EQ(log_dir().value(), root / "data" / kAppId / "logs");
    }
    // With both unset, local_data_dir fails, and log_dir must return that same error.
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    ASSERT_FALSE(log_dir());
    EXPECT_EQ(log_dir().error(), local_data_dir().error());
    EXPECT_EQ(log_dir().error().text(), "Could not find local data directory: HOME is not set");
}

TEST(Paths, RuntimeDirFollowsXdgRuntimeDirElseAFolderOfTheUserInTmp)
{
    // The fallback is a per-user folder in /tmp named from the app id and the user id, used when
    // XDG_RUNTIME_DIR is unset, empty or relative.
    const std::filesystem::path fallback = "/tmp/" + std::string(kAppId) + "-" + std::to_string(::getuid());
    struct Case {
        const char* value;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        { "/run/user/4242", std::filesystem::path("/run/user/4242") / kAppId },
        { nullptr, fallback },
        { "", fallback },
        { "relative/dir", fallback },
    };
    ScopedEnv home("HOME", nullptr); // plays no part
    for (const auto& c : cases) {
        ScopedEnv env("XDG_RUNTIME_DIR", c.value);
        // runtime_dir returns a path directly, with no error case.
        EXPECT_EQ(runtime_dir(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(Paths, AccountFolderIsDirectlyBelowAccounts)
{
    TempDir root;
    ScopedEnv config("XDG_CONFIG_HOME", (root / "config").c_str());
    // Long and punctuated ids are accepted as long as they form a single folder name.
    const std::string ids[] = { "a", std::string(128, 'Z'), "Ab-9=_x" };
    for (const auto& id : ids) {
        const auto dir = account_dir(id);
        ASSERT_TRUE(dir) << id;
        EXPECT_EQ(dir->parent_path(), root / "config" / kAppId / "accounts") << id;
        EXPECT_EQ(dir->filename(), id) << id;
    }
    // Computing account folders creates none of them.
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(Paths, AccountFolderCarriesConfigDirsErrorExactly)
{
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    ASSERT_FALSE(account_dir("a"));
    EXPECT_EQ(account_dir("a").error(), config_dir().error());
    EXPECT_EQ(account_dir("a").error().text(), "Could not find config directory: HOME is not set");
}

TEST(Paths, AccountIdThatIsNotOneFolderNameIsRefused)
{
    TempDir root;
    ScopedEnv config("XDG_CONFIG_HOME", (root / "config").c_str());
    // Empty ids, "." and "..", any slash and an embedded NUL are refused; the last id is three
    // bytes with a NUL inside, built with an explicit length.
    const std::string ids[] = { "", ".", "..", "a/b", "/etc", "../other", "a/", std::string("a\0b", 3) };
    for (const auto& id : ids) {
        const auto dir = account_dir(id);
        ASSERT_FALSE(dir) << id << " gave " << *dir;
        EXPECT_EQ(dir.error().kind(), ErrorKind::Message) << id;
        EXPECT_EQ(dir.error().text(), "Refusing an account id that is not a single folder name") << id;
    }
}

} // namespace
} // namespace zelvo::paths
