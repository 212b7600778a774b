/*
 * Computes the application's folders from the environment alone. xdg_base picks an absolute XDG
 * variable or else HOME plus a fixed relative part, and app_folder appends the application
 * identifier and puts the folder's name before the reason. The public functions choose the
 * variable and fallback for each folder; the account and log folders extend the config and data
 * folders. Only runtime_dir has its own fallback, which cannot fail.
 */
#include "paths/paths.h"

#include "core/build_info.h"

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace zelvo::paths {

namespace {

// The base folder from an XDG variable, else HOME joined with `home_relative`. The error is the reason only;
// the caller names the folder it was looking for.
Result<std::filesystem::path> xdg_base(const char* variable, std::string_view home_relative)
{
    // A set but relative value is skipped rather than refused: XDG_CONFIG_HOME=".cfg" falls
    // through to HOME.
    if (const char* value = std::getenv(variable); value && value[0] != '\0') {
        std::filesystem::path path(value);
        if (path.is_absolute())
            return path;
    }
    const char* home = std::getenv("HOME");
    if (!home)
        return fail("HOME is not set");
    if (home[0] == '\0')
        return fail("HOME is empty");
    std::filesystem::path path(home);
    if (!path.is_absolute())
        return fail("HOME is not an absolute path");
    // For HOME=/home/u and ".local/share", the base is /home/u/.local/share, before the identifier
    // is appended.
    return path / home_relative;
}

Result<std::filesystem::path> app_folder(const char* variable, std::string_view home_relative, std::string_view what)
{
    auto base = xdg_base(variable, home_relative);
    if (!base)
        return fail(std::move(base).error().with_context(std::string("Could not find ") + std::string(what)));
    return *base / build::kAppIdentifier;
}

} // namespace

Result<std::filesystem::path> xdg_config_home()
{
    return xdg_base("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> config_dir()
{
    return app_folder("XDG_CONFIG_HOME", ".config", "config directory");
}

Result<std::filesystem::path> account_dir(std::string_view account_id)
{
    // The set is built with an explicit length of 2 so that the NUL byte is part of it; the bare
    // literal would end at the NUL and search only for '/'.
    if (account_id.empty() || account_id == "." || account_id == ".."
        || account_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return fail(Error::message("Refusing an account id that is not a single folder name"));
    // TRY passes config_dir's error on unchanged, so a valid id can still fail when HOME is
    // unusable.
    return TRY(config_dir()) / "accounts" / account_id;
}

Result<std::filesystem::path> local_data_dir()
{
    return app_folder("XDG_DATA_HOME", ".local/share", "local data directory");
}

Result<std::filesystem::path> cache_dir()
{
    return app_folder("XDG_CACHE_HOME", ".cache", "cache directory");
}

Result<std::filesystem::path> log_dir()
{
    return TRY(local_data_dir()) / "logs";
}

std::filesystem::path runtime_dir()
{
    // A value counts only when it starts with '/', the same test as is_absolute on Linux; an empty
    // value fails it.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return std::filesystem::path(runtime) / build::kAppIdentifier;
    // getuid always succeeds, so for user 1000 this is /tmp/<app id>-1000.
    return std::filesystem::path("/tmp") / (std::string(build::kAppIdentifier) + "-" + std::to_string(::getuid()));
}

} // namespace zelvo::paths
