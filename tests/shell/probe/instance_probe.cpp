// A program that starts the shell the way the product does for its single-instance and deep-link plug-ins, with
// the headless backend. Its standard output tells the single-instance test what happened, one JSON line each:
//   {"ready": true, "current": <deep-link current link(s) or null>}   the loop runs (first launch only)
//   {"deep_link": <payload>}                                          a "deep-link://new-url" event reached the
//                                                                     native listeners
//   {"second_launch": {"argv": [...], "cwd": "..."}}                  the callback for a later launch ran
//   {"error": "<text>"}                                               the shell could not be built (exit code 3)
// A later launch ends with exit code 0 during the build and writes nothing. The loop ends when standard input
// ends; the headless backend's own lines go to standard error.

#include "core/json.h"
#include "shell/app.h"
#include "shell/builder.h"
#include "shell/config.h"
#include "shell/headless/headless_backend.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/single_instance.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <climits>
#include <unistd.h>

namespace {

using zelvo::core::Json;
namespace shell = zelvo::shell;

void print_line(const Json& value)
{
    auto text = value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
        print_line(Json { { "error", "no working directory" } });
        return 3;
    }

    shell::AppConfig config;
    config.product_name = "Zelvo";
    config.identifier = "com.korvan.zelvo";
    config.version = "0.5.11";
    config.plugin_settings
        = Json { { "deep-link", { { "desktop", { { "schemes", Json::array({ "korvan-zelvo" }) } } } } } };

    auto deep_link = std::make_shared<shell::DeepLinkPlugin>();
    shell::Builder builder;
    builder.command_line(args, cwd);
    builder.plugin(std::make_shared<shell::SingleInstancePlugin>(
        [deep_link](const shell::App& app, std::vector<std::string> launch_argv, std::string launch_cwd) {
            // As the product's handler does: the deep-link rule first, then whatever else a second launch does.
            deep_link->handle_cli_arguments(app, launch_argv);
            print_line(Json { { "second_launch", { { "argv", launch_argv }, { "cwd", launch_cwd } } } });
        }));
    builder.plugin(deep_link);

    shell::headless::Options options;
    options.input = stdin;
    options.output = stderr;
    auto app = builder.build(config, shell::headless::make_backend(std::move(options)));
    if (!app) {
        print_line(Json { { "error", app.error().text() } });
        return 3;
    }
    int code = app->backend().run(*app, [&] {
        app->listen_any(std::string(shell::DeepLinkPlugin::kNewUrlEvent), [](const Json& payload) {
            print_line(Json { { "deep_link", payload } });
        });
        auto current = deep_link->current();
        print_line(Json { { "ready", true }, { "current", current ? Json(*current) : Json() } });
    });
    // As the product does: the listener thread is still in accept(); end without static destructors.
    std::fflush(nullptr);
    _exit(code);
}
