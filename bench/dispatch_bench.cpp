// The cost of one page command answered at once, as the shell delivers it: get_web_theme from the request the
// backend hands over to the reply handed to the responder, through App::dispatch_invoke (the permission check
// of the program's real configuration, with the hosted app's capability added as set-up adds it), the update
// gate, the name match, argument extraction and the body. Once from a local page and once from the hosted web
// app in the main window. Also the dispatcher alone (handle_invoke, no permission check) and the name match.
//
// The application is the real shell (Builder + headless backend, the generated configuration) with the managed
// state that set-up registers before WebThemeState, in set-up's order, so that state lookups scan as far as they
// do in the program.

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
#include "updater/update_state.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

namespace {

using namespace zelvo;

[[noreturn]] void give_up(const char* what, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    std::exit(1);
}

shell::App make_app()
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
    auto theme = std::make_shared<app::WebThemeState>();
    theme->store(app::WebTheme::Dark);
    app->manage(theme);
    return *app;
}

// Who calls, as the backend states it for every call from that frame: a remote page's origin comes from the
// backend's cache of its document, parsed once.
shell::CallerIdentity main_window_caller(std::string url, bool local)
{
    static shell::PageOriginCache origins;
    shell::CallerIdentity identity;
    identity.webview_label = "zelvo-window";
    identity.window_label = "zelvo-window";
    identity.source.local = local;
    identity.source.url = std::move(url);
    identity.source.main_frame = true;
    if (!local)
        identity.source.origin = origins.origin_of(identity.source.url);
    return identity;
}

void run_dispatch(benchmark::State& state, const shell::CallerIdentity& identity)
{
    auto app = make_app();
    std::size_t replies = 0;
    for (auto _ : state) {
        shell::InvokeRequest request { "get_web_theme", core::Json::object(), identity,
            shell::Responder([&replies](bool ok, std::string payload) {
                replies += ok ? 1 : 0;
                benchmark::DoNotOptimize(payload);
            }) };
        app.dispatch_invoke(std::move(request));
    }
    if (replies != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a call did not reply with success");
}

void BM_DispatchFromLocalPage(benchmark::State& state)
{
    run_dispatch(state, main_window_caller("zelvo://localhost/login.html", true));
}

void BM_DispatchFromHostedApp(benchmark::State& state)
{
    run_dispatch(state, main_window_caller(std::string(build::kZelvoUrl) + "/chat/4f1c9e2a", false));
}

// The dispatcher alone: what runs after the permission check.
void BM_HandleInvokeOnly(benchmark::State& state)
{
    auto app = make_app();
    const auto identity = main_window_caller("zelvo://localhost/login.html", true);
    std::size_t replies = 0;
    for (auto _ : state) {
        shell::InvokeRequest request { "get_web_theme", core::Json::object(), identity,
            shell::Responder([&replies](bool ok, std::string payload) {
                replies += ok ? 1 : 0;
                benchmark::DoNotOptimize(payload);
            }) };
        benchmark::DoNotOptimize(app::handle_invoke(app, request));
    }
    if (replies != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a call did not reply with success");
}

// The name match alone, for the longest name (the most bytes compared).
void BM_FindCommand(benchmark::State& state)
{
    std::string name = "desktop_notification_permission_state";
    for (auto _ : state)
        benchmark::DoNotOptimize(app::find_command(name));
}

} // namespace

BENCHMARK(BM_DispatchFromLocalPage);
BENCHMARK(BM_DispatchFromHostedApp);
BENCHMARK(BM_HandleInvokeOnly);
BENCHMARK(BM_FindCommand);
BENCHMARK_MAIN();
