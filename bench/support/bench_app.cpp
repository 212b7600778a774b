/*
 * Sets up benchmarks that drive the app's invoke commands without a window or a screen.
 * use_temporary_home moves HOME, the XDG folders and the log into a fresh folder under /tmp.
 * make_signed_in_app builds the app's configuration on the headless backend, grants the web-app
 * capability for build::kZelvoUrl and adds the managed state a signed-in session uses: the active
 * account, the tool registry with its approval gate and host, and the connector set. call hands
 * one command to app::handle_invoke under a given caller identity and waits for its reply.
 * hosted_app_caller makes such an identity.
 */
#include "support/bench_app.h"

#include "account/account_id.h"
#include "account/active_account.h"
#include "app/dispatch.h"
#include "app/theme.h"
#include "app_config/app_config.h"
#include "browser_login/pending_handoff.h"
#include "core/build_info.h"
#include "downloads/downloads.h"
#include "main_window/main_window.h"
#include "settings/pending_tab.h"
#include "shell/builder.h"
#include "shell/headless/headless_backend.h"
#include "tools/approvals/approval_gate.h"
#include "tools/assembly/connector_set.h"
#include "tools/registry/tool_registry.h"
#include "updater/update_state.h"

#include "core/log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include <sys/stat.h>

namespace zelvo::bench {

// Every set-up failure in this file ends here: the message goes to standard error and the process
// exits with status 1, so callers never get a failed result back.
void give_up(const char* what, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    std::exit(1);
}

std::filesystem::path use_temporary_home(std::string_view prefix)
{
    // mkdtemp replaces the six X's in place, so afterwards pattern holds the name of the folder it
    // made.
    std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        give_up("no temporary folder", std::strerror(errno));
    const std::filesystem::path home = pattern;
    std::filesystem::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    log::Settings settings;
    settings.directory = home / "log";
    settings.console = log::Console::None;
    if (auto initialised = log::init(settings); !initialised)
        give_up("the log was not set up", initialised.error().text());
    return home;
}

shell::CallerIdentity hosted_app_caller()
{
    // Static, so one cache serves every call.
    static shell::PageOriginCache origins;
    shell::CallerIdentity identity;
    identity.webview_label = "zelvo-window";
    identity.window_label = "zelvo-window";
    identity.source.local = false;
    // The identity is a main-frame page that is not local, under build::kZelvoUrl, the address
    // make_signed_in_app grants the web-app capability for.
    identity.source.url = std::string(build::kZelvoUrl) + "/chat/4f1c9e2a";
    identity.source.main_frame = true;
    identity.source.origin = origins.origin_of(identity.source.url);
    return identity;
}

std::string call(const shell::App& app, const shell::CallerIdentity& identity, std::string command, core::Json args)
{
    // The promise is shared with the responder so that it stays alive if the reply comes after
    // call has already returned on timeout.
    auto reply = std::make_shared<std::promise<std::string>>();
    auto answer = reply->get_future();
    shell::InvokeRequest request { std::move(command), std::move(args), identity,
        shell::Responder(
            [reply](bool ok, std::string payload) { reply->set_value((ok ? "ok " : "error ") + payload); }) };
    app::handle_invoke(app, request);
    // Replies come back as "ok " or "error " followed by the payload; after 60 s without one, this
    // text is returned instead.
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return "no reply (an approval prompt?)";
    return answer.get();
}

shell::App make_signed_in_app(std::string_view account_id)
{
    auto config = app_config::build_app_config();
    if (!config)
        give_up("the configuration was not built", config.error().text());
    shell::headless::Options options;
    // The headless backend reads and writes anonymous temporary files, not the terminal.
    options.input = std::tmpfile();
    options.output = std::tmpfile();
    auto app
        = shell::Builder()
              .invoke_handler([](const shell::App& a, shell::InvokeRequest& r) { return app::handle_invoke(a, r); })
              .build(std::move(*config), shell::headless::make_backend(std::move(options)));
    if (!app)
        give_up("the shell was not built", app.error().text());
    auto capability = app_config::web_app_capability_text(build::kZelvoUrl);
    if (!capability)
        give_up("no web-app capability", capability.error().text());
    if (auto added = app->add_capability(*capability); !added)
        give_up("the web-app capability was refused", added.error().text());

    app->manage(std::make_shared<updater::UpdateState>());
    app->manage(std::make_shared<downloads::Downloads>());
    app->manage(std::make_shared<browser_login::PendingHandoff>());
    app->manage(std::make_shared<main_window::LoginPage>());
    app->manage(std::make_shared<settings::PendingSettingsTab>());
    app->manage(std::make_shared<app::WebThemeState>());
    auto active = std::make_shared<account::ActiveAccount>();
    auto account = account::validate_account_id(account_id);
    if (!account)
        give_up("the account id was refused", account.error().text());
    // The account is switched before the state is managed, so the registry and connector set below
    // start with it in place.
    account::switch_active_account(*active, *account);
    app->manage(active);

    auto registry = std::make_shared<tools::ToolRegistry>();
    registry->install_approval_gate(std::make_shared<tools::approvals::AppApprovalGate>(*app));
    registry->install_host(std::make_shared<tools::AppRegistryHost>(*app, registry, active));
    app->manage(registry);
    // The owner of the connector set, as set-up makes it: the tool-server commands change the set through it.
    app->manage(std::make_shared<tools::assembly::ConnectorSet>(active, registry));
    registry->result_store()->start_store_session(true);
    return *app;
}

} // namespace zelvo::bench
