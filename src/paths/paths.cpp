#include "paths/paths.h"

#include "core/build_info.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace zelvo::paths {

namespace {

// HOME, when it is an absolute path. The error is the reason only.
Result<std::filesystem::path> home_path()
{
    const char* home = std::getenv("HOME");
    if (!home)
        return fail("HOME is not set");
    if (home[0] == '\0')
        return fail("HOME is empty");
    std::filesystem::path path(home);
    if (!path.is_absolute())
        return fail("HOME is not an absolute path");
    return path;
}

// The base folder from an XDG variable, else HOME joined with `home_relative`. The error is the reason only;
// the caller names the folder it was looking for.
Result<std::filesystem::path> xdg_base(const char* variable, std::string_view home_relative)
{
    if (const char* value = std::getenv(variable); value && value[0] != '\0') {
        std::filesystem::path path(value);
        if (path.is_absolute())
            return path;
    }
    return TRY(home_path()) / home_relative;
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

namespace {

// The folder a line `XDG_DOWNLOAD_DIR="..."` of user-dirs.dirs names, or none when the line is not of that form.
std::optional<std::filesystem::path> user_dirs_download(std::string_view line, const std::filesystem::path& home)
{
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(kKey) || !line.ends_with('"') || line.size() < kKey.size() + 1)
        return std::nullopt;
    std::string_view value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    if (value.starts_with("$HOME/"))
        return home / std::string(value.substr(6));
    if (value.starts_with('/'))
        return std::filesystem::path(std::string(value));
    return std::nullopt;
}

} // namespace

Result<std::filesystem::path> download_dir()
{
    auto home = home_path();
    if (!home)
        return fail(std::move(home).error().with_context("Could not find download directory"));
    if (auto config = xdg_config_home()) {
        std::ifstream dirs(*config / "user-dirs.dirs");
        std::string line;
        while (std::getline(dirs, line)) {
            if (auto named = user_dirs_download(line, *home))
                return *named;
        }
    }
    return *home / "Downloads";
}

Result<std::filesystem::path> config_dir()
{
    return app_folder("XDG_CONFIG_HOME", ".config", "config directory");
}

Result<std::filesystem::path> account_dir(std::string_view account_id)
{
    if (account_id.empty() || account_id == "." || account_id == ".."
        || account_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return fail(Error::message("Refusing an account id that is not a single folder name"));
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
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return std::filesystem::path(runtime) / build::kAppIdentifier;
    return std::filesystem::path("/tmp") / (std::string(build::kAppIdentifier) + "-" + std::to_string(::getuid()));
}

} // namespace zelvo::paths
