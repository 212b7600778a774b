// Start at login through the XDG autostart file, in a temporary XDG_CONFIG_HOME.

#include "shell/plugins/autostart.h"

#include "support/temp_dir.h"

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zelvo::shell {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

TEST(Autostart, EnableWritesTheEntryDisableRemovesIt)
{
    TempDir config;
    // XDG_CONFIG_HOME points at a fresh temporary folder, so autostart_file resolves to an
    // "autostart" folder inside it and not inside the user's real configuration.
    ScopedEnv env("XDG_CONFIG_HOME", config.path().c_str());
    // Arguments given at construction follow the program on the Exec line; "two words" holds a
    // space, so the expected text shows it in double quotes.
    AutostartPlugin plugin({ "--minimized", "two words" });
    auto file = config.path() / "autostart" / "zelvo-desktop.desktop";

    ASSERT_EQ(plugin.is_enabled(), false);
    ASSERT_TRUE(plugin.enable().has_value());
    ASSERT_EQ(plugin.is_enabled(), true);
    auto text = test::read_test_file(file);
    // /proc/self/exe names the running test binary, which is the program the plug-in is expected
    // to start at login.
    auto program = fs::read_symlink("/proc/self/exe").string();
    // The expected Exec value passes the program through exec_argument, so the comparison holds
    // whether or not the binary's path needs quoting.
    EXPECT_EQ(text,
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Zelvo\n"
        "Exec="
            + AutostartPlugin::exec_argument(program)
            + " --minimized \"two words\"\n"
              "X-GNOME-Autostart-enabled=true\n"
              "NoDisplay=false\n");
    // Separately from exec_argument's output, the raw executable path must appear somewhere in the
    // file.
    EXPECT_NE(text.find(program), std::string::npos) << "the Exec line names this executable";

    // Enabling again leaves the file as it is, and no temporary file behind.
    ASSERT_TRUE(plugin.enable().has_value());
    // Exactly one directory entry means the second enable left only the desktop file; a leftover
    // temporary file from a write would make the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(test::read_test_file(file), text);

    ASSERT_TRUE(plugin.disable().has_value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(plugin.is_enabled(), false);
    // Removing an entry that is already gone counts as success, so disable can be repeated.
    EXPECT_TRUE(plugin.disable().has_value()) << "disabling when nothing is enabled succeeds";
}

// The entry is written only when its text changes: an equal file keeps its inode (it was not replaced), a
// different one is replaced whole by the entry of this program and these arguments.
TEST(Autostart, EnableWritesOnlyAnEntryThatDiffers)
{
    TempDir config;
    ScopedEnv env("XDG_CONFIG_HOME", config.path().c_str());
    auto file = config.path() / "autostart" / "zelvo-desktop.desktop";
    // The inode number tells a replaced file from an untouched one. If stat fails, the EXPECT
    // records the failure and the lambda still returns the zero-initialised st_ino.
    auto inode = [&] {
        struct stat info { };
        EXPECT_EQ(::stat(file.c_str(), &info), 0);
        return info.st_ino;
    };
    auto program = fs::read_symlink("/proc/self/exe").string();

    // With no arguments, the entry carries only the program on its Exec line.
    AutostartPlugin plain;
    ASSERT_TRUE(plain.enable().has_value());
    auto first = inode();
    ASSERT_TRUE(plain.enable().has_value());
    // Calling enable twice with the same arguments must not rewrite the file, so the inode stays
    // the same.
    EXPECT_EQ(inode(), first) << "an unchanged entry is not written again";

    AutostartPlugin minimized({ "--minimized" });
    ASSERT_TRUE(minimized.enable().has_value());
    // The text changed because the arguments did, so the file is replaced and gets a new inode.
    EXPECT_NE(inode(), first) << "other arguments replace the entry";
    // desktop_entry(program, arguments) yields the exact text enable writes, so it serves as the
    // expected file content.
    EXPECT_EQ(test::read_test_file(file), AutostartPlugin::desktop_entry(program, { "--minimized" }));

    // This entry has the right name but names another program. The following enable compares the
    // whole text, not just whether the file exists, so it rewrites the entry.
    test::write_test_file(file, "[Desktop Entry]\nExec=/elsewhere/zelvo-desktop\n");
    ASSERT_TRUE(minimized.enable().has_value());
    EXPECT_EQ(test::read_test_file(file), AutostartPlugin::desktop_entry(program, { "--minimized" }));
}

TEST(Autostart, FallsBackToHomeConfig)
{
    TempDir home;
    // With XDG_CONFIG_HOME given no value, the location falls back to $HOME/.config/autostart.
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv env("HOME", home.path().c_str());
    EXPECT_EQ(AutostartPlugin::autostart_file(), home.path() / ".config" / "autostart" / "zelvo-desktop.desktop");
    // A relative XDG_CONFIG_HOME also falls back to $HOME/.config, as the XDG base directory rules
    // accept only absolute paths.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(AutostartPlugin::autostart_file(), home.path() / ".config" / "autostart" / "zelvo-desktop.desktop");
}

TEST(Autostart, ErrorsCarryTheSystemsText)
{
    // make builds the broken setup under the given config folder. It returns false when that setup
    // cannot be produced in this environment, and the case is skipped.
    struct Case {
        const char* name;
        std::function<bool(const fs::path& config)> make; // false: cannot be set up here, skip
        const char* error;
    };
    const Case cases[] = {
        { "the configuration folder is a file",
            [](const fs::path& config) {
                // A regular file named "autostart" stands where the folder should be, so creating
                // or entering it fails with ENOTDIR, whose system text is "Not a directory".
                test::write_test_file(config / "autostart", "not a folder");
                return true;
            },
            "Not a directory" },
        { "the autostart folder is read-only",
            [](const fs::path& config) {
                fs::create_directories(config / "autostart");
                // Read and search permission without write makes creating the entry fail with
                // EACCES ("Permission denied").
                fs::permissions(config / "autostart", fs::perms::owner_read | fs::perms::owner_exec);
                // Root writes anyway; the row then proves nothing.
                return ::access((config / "autostart").c_str(), W_OK) != 0;
            },
            "Permission denied" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir config;
        ScopedEnv env("XDG_CONFIG_HOME", config.path().c_str());
        if (!c.make(config.path())) {
            // The case is skipped with a printed note instead of failing, and the loop goes on to
            // the remaining cases.
            std::printf("skipped \"%s\": cannot be set up here\n", c.name);
            continue;
        }
        // A default plug-in is enough here, since the failure comes from the folder. The error
        // text must hold both the system's message and the word "autostart" from the path.
        auto enabled = AutostartPlugin().enable();
        ASSERT_FALSE(enabled.has_value());
        EXPECT_NE(enabled.error().text().find(c.error), std::string::npos) << enabled.error().text();
        EXPECT_NE(enabled.error().text().find("autostart"), std::string::npos) << enabled.error().text();
    }
}

TEST(Autostart, ExecArgumentsAreQuotedAndEscaped)
{
    struct Case {
        const char* argument;
        const char* expected; // as written in the file
    };
    // Each expected value is the text in the file, after both Exec quoting and the desktop file's
    // string escaping. For example, the argument say "hi" is quoted, each inner quote becomes
    // backslash-quote, and that backslash is doubled again, giving "say \\"hi\\"". "$HOME"
    // likewise becomes "\\$HOME". "100%" stays unquoted but doubles the percent sign, which
    // otherwise starts a field code. A newline becomes the two characters backslash and n inside
    // quotes. An empty argument becomes "".
    const Case cases[] = {
        { "/usr/bin/zelvo-desktop", "/usr/bin/zelvo-desktop" },
        { "/opt/My Apps/zelvo", "\"/opt/My Apps/zelvo\"" },
        { "", "\"\"" },
        { "say \"hi\"", "\"say \\\\\"hi\\\\\"\"" },
        { "$HOME", "\"\\\\$HOME\"" },
        { "a\\b", "\"a\\\\\\\\b\"" },
        { "100%", "100%%" },
        { "line\nbreak", "\"line\\nbreak\"" },
        { "it's", "\"it's\"" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(AutostartPlugin::exec_argument(c.argument), c.expected) << c.argument;
}

} // namespace
} // namespace zelvo::shell
