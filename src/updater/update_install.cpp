#include "updater/update_install.h"

#include "core/http.h"
#include "core/log.h"
#include "core/uuid.h"
#include "dialog/dialog.h"
#include "paths/paths.h"
#include "shell/backend.h"
#include "shell/restart.h"
#include "shell/services.h"
#include "updater/install.h"
#include "updater/semver.h"
#include "updater/signature.h"

#include <charconv>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <strings.h>

namespace zelvo::updater {

namespace {

// "512 MiB", "64 KiB" or "1000 bytes": a size as the error of an oversized package states it.
std::string size_text(std::uint64_t bytes)
{
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return fmt::format("{} MiB", bytes >> 20);
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0)
        return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

// Fetches the package into a temporary file of the install folder, hashing the bytes as they are written. A
// package that announces or brings more than `max_bytes` is stopped there: the signature is checked only after
// the whole file is in, so without a bound a server could fill the disk first.
Result<void> download(
    const UpdateRecord& update, const std::filesystem::path& file, SignatureCheck& check, std::uint64_t max_bytes)
{
    core::HttpClientOptions options;
    options.user_agent = "Zelvo";
    auto client = TRY(core::HttpClient::create(std::move(options)));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        return fail(Error(ErrorKind::Io, fmt::format("could not write {}", file.string())));
    long status = 0;
    std::uint64_t received = 0;
    bool too_large = false;
    core::HttpRequest request;
    request.url = update.package_url;
    request.timeout = update.timeout;
    request.on_response_start = [&](long code, const std::vector<core::HttpHeader>& headers) {
        status = code;
        for (const auto& header : headers) {
            std::uint64_t announced = 0;
            const auto& value = header.value;
            if (::strcasecmp(header.name.c_str(), "Content-Length") == 0
                && std::from_chars(value.data(), value.data() + value.size(), announced).ec == std::errc()
                && announced > max_bytes)
                too_large = true;
        }
        return code >= 200 && code <= 299 && !too_large;
    };
    request.on_body_chunk = [&](std::string_view chunk) {
        received += chunk.size();
        if (received > max_bytes) {
            too_large = true;
            return false;
        }
        check.update(chunk);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        return bool(out);
    };
    auto response = client.send(request);
    out.close();
    if (status != 0 && (status < 200 || status > 299))
        return fail(Error(ErrorKind::Http, fmt::format("the package request was answered with status {}", status)));
    if (too_large)
        return fail(Error(ErrorKind::Message,
            fmt::format("the package is larger than {}, the most an update package may be; the download was stopped",
                size_text(max_bytes))));
    const auto answered = TRY(response);
    if (answered.status < 200 || answered.status > 299)
        return fail(
            Error(ErrorKind::Http, fmt::format("the package request was answered with status {}", answered.status)));
    if (!out)
        return fail(Error(ErrorKind::Io, fmt::format("could not write {}", file.string())));
    return {};
}

void remove_leftovers(const std::filesystem::path& root, const InstallHold& hold)
{
    auto removed = remove_install_leftovers(root, hold);
    if (!removed)
        log::warn(kLogTarget, "could not remove what interrupted updates left in {}: {}", root.string(),
            removed.error().text());
    else if (*removed > 0)
        log::info(kLogTarget, "removed {} leftovers of interrupted updates in {}", *removed, root.string());
}

// Downloads, verifies and installs `update` (blocking; on the blocking pool). The package is checked against its
// signature over the exact bytes written, before anything is unpacked. When "current" names the update's version or
// a newer one once the hold is taken, nothing is downloaded: that version is the one to restart into.
// Returns the launcher to restart through.
Result<std::string> download_and_install(const Updater& updater, const UpdateRecord& update)
{
    auto local_data = TRY(paths::local_data_dir());
    auto layout = TRY(running_install(local_data));
    if (auto allowed = check_update_address(update.package_url); !allowed)
        return fail(Error(ErrorKind::Message,
            fmt::format("invalid package address {}: {}", update.package_url, allowed.error().text())));
    auto signature = TRY(parse_minisign_signature(update.signature));
    // Held until the switch is done: what an interrupted installation left is then stale, and goes first.
    auto hold = TRY(InstallHold::take(layout.root));
    remove_leftovers(layout.root, hold);
    // Another instance of the program sharing this install may have installed the same update while this one
    // waited for the hold, or a newer one that its manifest offered: it is in place, and this instance restarts into
    // it as the other one did. Installing the offered one would go back, and remove the folder the other runs from.
    // Newer is the update check's order.
    const auto offered = TRY(SemVer::parse(update.version));
    if (auto installed = current_version(layout); installed && *installed >= offered) {
        log::info(kLogTarget,
            "version {} is installed already (by another instance), not older than the offered {}; nothing to "
            "download",
            installed->to_string(), update.version);
        return layout.launcher().string();
    }
    auto file = layout.root / fmt::format("{}{}", kDownloadPrefix, TRY(core::uuid_v4()));
    SignatureCheck check;
    auto installed = [&]() -> Result<void> {
        TRY(download(update, file, check, updater.settings.max_package_bytes));
        TRY(check.verify(signature, updater.settings.public_key));
        return install_package(layout, file, update.version);
    }();
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    TRY(installed);
    return layout.launcher().string();
}

core::Task<void> install_update(std::shared_ptr<const Updater> updater, UpdateRecord update, bool required)
{
    auto loading = dialog::LoadingDialog::show(
        updater->app, "Updating Zelvo", "Downloading and installing the update\xE2\x80\xA6");
    update.timeout = kDownloadTimeout;
    // Made before the co_await: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
    auto installing = core::spawn_blocking([updater, update] { return download_and_install(*updater, update); });
    auto installed = co_await std::move(installing);
    co_await std::move(loading).close();
    if (installed) {
        log::info(kLogTarget, "update {} installed; restarting", update.version);
        // Through the launcher: this executable is still the old version.
        shell::restart_through(updater->app, *installed);
        co_return;
    }
    auto message = fmt::format("Update install failed: {}", installed.error().text());
    log::warn(kLogTarget, "{}", message);
    if (required) {
        show_update_prompt(std::move(updater), std::move(update), true, std::move(message));
        co_return;
    }
    updater->state->end_update();
    show_update_failed(updater->app, std::move(message));
}

} // namespace

void show_update_prompt(std::shared_ptr<const Updater> updater, UpdateRecord update, bool required,
    std::optional<std::string> previous_error)
{
    std::string title = required ? "Update required" : "Update available";
    std::string text;
    dialog::BrandedButtons buttons { "Update", required ? "Quit" : "Later" };
    if (previous_error) {
        text = fmt::format(
            "{}\n\nZelvo {} is required to continue. Retry the update or quit.", *previous_error, update.version);
        buttons.primary = "Retry";
    } else if (required) {
        text = fmt::format("This version of Zelvo is no longer supported. Update to Zelvo {} to continue. Zelvo "
                           "will restart to finish installing.",
            update.version);
    } else {
        text = fmt::format("Zelvo {} is available. Zelvo will restart to finish installing.", update.version);
    }
    auto app = updater->app;
    dialog::show_branded_dialog(app, std::move(title), std::move(text), std::move(buttons),
        [updater = std::move(updater), update = std::move(update), required](bool chosen) mutable {
            if (chosen) {
                start_update_install(std::move(updater), std::move(update), required);
            } else if (required) {
                log::info(kLogTarget, "required update {} declined; quitting", update.version);
                updater->app.exit(0);
            } else {
                log::info(kLogTarget, "update {} postponed", update.version);
                updater->state->end_update();
            }
        });
}

void remove_leftovers_at_start(const std::filesystem::path& local_data)
{
    const auto root = local_data / "app";
    // An installation under way holds the folder: what lies there is its own, not stale. No folder, no hold.
    if (auto hold = InstallHold::try_take(root))
        remove_leftovers(root, *hold);
}

void start_update_install(std::shared_ptr<const Updater> updater, UpdateRecord update, bool required)
{
    core::spawn(install_update(std::move(updater), std::move(update), required));
}

void show_update_failed(const shell::App& app, std::string message)
{
    app.post_to_main([app, message = std::move(message)]() mutable {
        shell::MessageDialog dialog;
        dialog.title = "Update failed";
        dialog.message = std::move(message);
        dialog.kind = shell::MessageKind::Error;
        app.backend().dialogs().show_message(std::move(dialog), [](bool) {});
    });
}

} // namespace zelvo::updater
