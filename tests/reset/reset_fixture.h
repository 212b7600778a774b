#pragma once
// Real folders for the reset: the configuration and local data folders of the program inside a temporary
// folder (through the XDG variables), with helpers to lay out accounts, secrets and links.

#include "account/account_id.h"
#include "core/build_info.h"
#include "core/crypto.h"
#include "reset/reset.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace zelvo::reset::testing {

namespace fs = std::filesystem;

// "ok", or the error's text: an outcome as one comparable, printable value.
inline std::string outcome(const Result<void>& result)
{
    return result ? std::string("ok") : result.error().text();
}

class ResetFolders : public ::testing::Test {
protected:
    fs::path config() const { return m_dir / "config" / build::kAppIdentifier; }
    fs::path marker() const { return config() / "reset-pending"; }
    fs::path account(std::string_view id) const { return config() / "accounts" / id; }
    fs::path secrets(std::string_view id) const
    {
        return m_dir / "data" / build::kAppIdentifier / "secrets" / core::sha256_hex(id);
    }
    fs::path outside(std::string_view name) const { return m_dir / "outside" / name; }

    // An account with its settings, a nested folder and one encrypted secret file.
    void lay_out_account(std::string_view id) const
    {
        test::write_test_file(account(id) / "settings.json", "{}");
        test::write_test_file(account(id) / "tools" / "cache.json", "[]");
        test::write_test_file(secrets(id) / "0a1b", "blob");
    }

    void write_marker(std::string_view content) const { test::write_test_file(marker(), content); }

    // Whether the entry exists itself (a dangling link counts).
    static bool exists(const fs::path& path)
    {
        struct stat status { };
        return ::lstat(path.c_str(), &status) == 0;
    }

    test::TempDir m_dir;
    test::ScopedEnv m_config { "XDG_CONFIG_HOME", (m_dir.path() / "config").c_str() };
    test::ScopedEnv m_data { "XDG_DATA_HOME", (m_dir.path() / "data").c_str() };
    test::ScopedEnv m_no_local_app_data { "LOCALAPPDATA", nullptr };
};

} // namespace zelvo::reset::testing
