#include "updater/update_check.h"

#include "core/build_info.h"
#include "core/fetch_child.h"
#include "core/log.h"
#include "core/test_mode.h"
#include "core/url.h"
#include "dialog/dialog.h"
#include "updater/semver.h"
#include "updater/update_install.h"
#include "updater/updater_plugin.h"

#include <cstdlib>
#include <fmt/format.h>

namespace zelvo::updater {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool is_loopback_host(const boost::urls::url_view_base& url)
{
    switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
        return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
        return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
        return url.encoded_host() == "localhost";
    default:
        return false;
    }
}

// The manifest address of this check: the variable when set and not empty, else the default.
std::string manifest_address(const UpdateSettings& settings)
{
    const char* value = std::getenv(std::string(kManifestUrlVariable).c_str());
    if (value && *value)
        return value;
    return settings.default_manifest_url;
}

std::string log_form(std::string_view address)
{
    auto url = core::parse_absolute_url(address);
    if (!url)
        return "(invalid address)";
    return std::string(url->scheme()) + "://" + std::string(url->encoded_host_and_port());
}

core::Task<CheckOutcome> fetch(UpdateSettings settings)
{
    auto address = manifest_address(settings);
    if (auto allowed = check_update_address(address); !allowed)
        co_return CheckOutcome::failure(fmt::format("Invalid update endpoint {}: {}", address, allowed.error().text()));

    auto running = SemVer::parse(settings.running_version);
    if (!running)
        co_return CheckOutcome::failure(fmt::format("Could not build updater: {}", running.error().text()));

    // The request goes out from a child process of its own (zelvo-fetch): libcurl and its TLS libraries, of which
    // libcrypto and p11-kit would stay resident for good once loaded, never come into this process for it.
    auto failed = [](std::string why) { return CheckOutcome::failure("Update check failed: " + why); };
    auto program = core::fetch_program();
    if (!program)
        co_return failed(program.error().text());
    log::info(kLogTarget, "checking for updates at {}", log_form(address));
    core::FetchRequest request { .url = address,
        .headers = { { "Accept", "application/json" } },
        .user_agent = fmt::format("{}/{}", build::kProductName, settings.running_version),
        .timeout = kManifestTimeout };
    auto sending = core::fetch_in_child(std::move(*program), std::move(request));
    auto response = co_await std::move(sending);
    if (!response)
        co_return failed(response.error().text());
    // A manifest server may say "nothing for you" without a body.
    if (response->status == 204)
        co_return CheckOutcome {};
    if (response->status < 200 || response->status > 299)
        co_return failed(fmt::format("the manifest request was answered with status {}", response->status));
    co_return read_update_manifest(response->body, *running);
}

void clear_in_progress(const Updater& updater)
{
    updater.state->end_update();
}

} // namespace

UpdateSettings update_settings_of(const shell::App& app)
{
    UpdateSettings settings;
    settings.running_version = std::string(build::kVersion);
    if (auto plugin = app.plugin<UpdaterPlugin>(); plugin && !plugin->endpoints().empty()) {
        auto address = replace_all(plugin->endpoints().front(), "{{target}}", "linux");
        address = replace_all(std::move(address), "{{arch}}", build::kArch);
        settings.default_manifest_url = replace_all(std::move(address), "{{current_version}}", build::kVersion);
        settings.public_key = plugin->public_key();
    }
    return settings;
}

Result<void> check_update_address(std::string_view address)
{
    const auto url = TRY(core::parse_absolute_url(address));
    if (url.scheme_id() == boost::urls::scheme::https && url.has_authority() && !url.encoded_host().empty())
        return {};
    if (url.scheme_id() == boost::urls::scheme::http && is_loopback_host(url))
        return {};
    return fail(Error(ErrorKind::Message, "only https addresses are accepted"));
}

core::Task<CheckOutcome> fetch_update(UpdateSettings settings)
{
    try {
        auto fetching = fetch(std::move(settings));
        co_return co_await std::move(fetching);
    } catch (const std::exception& error) {
        co_return CheckOutcome::failure(fmt::format("Update check failed: {}", error.what()));
    }
}

void start_background_update_check(std::shared_ptr<const Updater> updater)
{
    if (is_e2e_testing() || !updater)
        return;
    // Of two checks started at the same moment (the start-up check and one from the tray), the one that takes the
    // flag runs; the other does nothing.
    if (!updater->state->try_begin_update())
        return;
    core::spawn(check_for_updates(std::move(updater), true));
}

core::Task<void> check_for_updates_from_tray(std::shared_ptr<const Updater> updater)
{
    if (!updater->state->try_begin_update())
        co_return;
    co_await check_for_updates(std::move(updater), false);
}

core::Task<void> check_for_updates(std::shared_ptr<const Updater> updater, bool silent)
{
    CheckOutcome outcome;
    if (silent) {
        // Tasks are made before the co_await: g++ 12 mishandles non-trivial temporaries inside one.
        auto fetching = core::with_timeout(fetch_update(updater->settings), kStartupDeadline);
        auto raced = co_await std::move(fetching);
        outcome = raced ? std::move(*raced)
                        : CheckOutcome::failure(std::string("Startup update check timed out after 3 seconds"));
        // A failure is logged before the window comes up: once it is up the user may quit at once, and the end
        // of the process does not wait for this task.
        if (outcome.error)
            log::warn(kLogTarget, "{}", *outcome.error);
        // The window comes up before anything else is reported, also before an optional update's prompt.
        if (!(outcome.update && outcome.required))
            updater->report(UpdateCheckOutcome::NoUpdateRequired);
    } else {
        auto loading = dialog::LoadingDialog::show(
            updater->app, "Checking for updates", "Looking for a newer version of Zelvo\xE2\x80\xA6");
        auto fetching = fetch_update(updater->settings);
        outcome = co_await std::move(fetching);
        // No later dialog may open behind this one.
        co_await std::move(loading).close();
    }
    if (outcome.error) {
        clear_in_progress(*updater);
        if (!silent)
            show_update_failed(updater->app, *outcome.error);
        co_return;
    }
    if (!outcome.update) {
        clear_in_progress(*updater);
        log::info(kLogTarget, "no update is available");
        if (!silent)
            dialog::show_branded_message(updater->app, "No updates available",
                fmt::format("Zelvo {} is up to date.", updater->settings.running_version));
        co_return;
    }
    log::info(
        kLogTarget, "update {} offered ({})", outcome.update->version, outcome.required ? "required" : "optional");
    if (outcome.required) {
        updater->state->require_update();
        updater->report(UpdateCheckOutcome::UpdateRequired);
    }
    // update_in_progress stays set: the prompt takes it over.
    show_update_prompt(std::move(updater), std::move(*outcome.update), outcome.required, std::nullopt);
}

} // namespace zelvo::updater
