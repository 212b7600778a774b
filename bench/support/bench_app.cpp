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
#include "tools/registry/tool_registry.h"
#include "updater/update_state.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zelvo::bench {

void give_up(const char* what, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    std::exit(1);
}

shell::App make_signed_in_app(std::string_view account_id)
{
    auto config = app_config::build_app_config();
    if (!config)
        give_up("the configuration was not built", config.error().text());
    shell::headless::Options options;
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
    account::switch_active_account(*active, *account);
    app->manage(active);

    auto registry = std::make_shared<tools::ToolRegistry>();
    registry->install_approval_gate(std::make_shared<tools::approvals::AppApprovalGate>(*app));
    registry->install_host(std::make_shared<tools::AppRegistryHost>(*app, registry, active));
    app->manage(registry);
    registry->result_store()->start_store_session(true);
    return *app;
}

} // namespace zelvo::bench
