// The cost of one page command answered at once: get_web_theme through handle_invoke on a real application
// (Builder + headless backend), from the name match to the reply handed to the responder.

#include "app/dispatch.h"
#include "app/theme.h"
#include "shell/builder.h"
#include "shell/headless/headless_backend.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

namespace {

using namespace zelvo;

shell::App make_app()
{
    shell::headless::Options options;
    options.input = std::tmpfile();
    options.output = std::tmpfile();
    auto app = shell::Builder().build(shell::AppConfig {}, shell::headless::make_backend(std::move(options)));
    if (!app) {
        std::fprintf(stderr, "the shell was not built: %s\n", app.error().text().c_str());
        std::exit(1);
    }
    return *app;
}

shell::CallerIdentity caller()
{
    shell::CallerIdentity identity;
    identity.webview_label = "zelvo-window";
    identity.window_label = "zelvo-window";
    identity.source.local = true;
    identity.source.url = "zelvo://localhost/index.html";
    return identity;
}

void run_get_web_theme(benchmark::State& state, bool with_theme)
{
    auto app = make_app();
    auto theme = std::make_shared<app::WebThemeState>();
    if (with_theme)
        theme->store(app::WebTheme::Dark);
    app.manage(theme);
    const auto identity = caller();
    std::size_t replies = 0;
    for (auto _ : state) {
        // The request as the shell hands it over: name, parsed arguments, caller, responder.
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

void BM_GetWebThemeNone(benchmark::State& state)
{
    run_get_web_theme(state, false);
}
void BM_GetWebThemeDark(benchmark::State& state)
{
    run_get_web_theme(state, true);
}

// The name match alone, for the longest name (the most bytes compared).
void BM_FindCommand(benchmark::State& state)
{
    std::string name = "desktop_notification_permission_state";
    for (auto _ : state)
        benchmark::DoNotOptimize(app::find_command(name));
}

} // namespace

BENCHMARK(BM_GetWebThemeNone);
BENCHMARK(BM_GetWebThemeDark);
BENCHMARK(BM_FindCommand);
BENCHMARK_MAIN();
