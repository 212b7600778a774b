// The shell on the GTK backend showing the benchmark page, from process start to the page's first paint: the
// figure compared with bare_webkit.c. The page is an embedded local page (brotli, under our scheme, with the
// page interface and the web-process extension), and it reports its paint through the real bridge.

extern "C" {
#include "bench_measure.h"
#include "bench_page.h"
}

#include "shell/builder.h"
#include "shell/gtk/gtk_backend.h"

#include <cstdio>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace {

namespace shell = zelvo::shell;

std::string brotli(std::string_view text)
{
    size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
        reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Nothing of the web views is kept on disk.
shell::gtk::GtkOptions ephemeral_session()
{
    shell::gtk::GtkOptions options;
    options.ephemeral = true;
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    static const std::string index = brotli(kBenchIndexHtml);
    static const std::string paint = brotli(kBenchPaintJs);
    static const shell::EmbeddedFile files[] = {
        { "/index.html", index, "text/html; charset=utf-8" },
        { "/paint.js", paint, "text/javascript; charset=utf-8" },
    };

    shell::AppConfig config;
    config.product_name = "Zelvo";
    config.identifier = "com.korvan.zelvo.bench";
    config.version = "0.0.0";
    config.csp = { { "default-src", "'self'" }, { "script-src", "'self'" }, { "style-src", "'self' 'unsafe-inline'" } };
    config.assets = shell::EmbeddedAssets(files);
    config.catalog.add_own("allow-bench", { "bench_painted" });
    shell::Capability local;
    local.identifier = "bench";
    local.windows = { "*" };
    local.permissions = { "allow-bench" };
    config.capabilities.push_back(local);

    auto app = shell::Builder()
                   .invoke_handler([](const shell::App&, shell::InvokeRequest& request) {
                       if (request.command != "bench_painted")
                           return false;
                       bench_report_and_exit(bench_elapsed_ms());
                       return true;
                   })
                   .setup([](shell::App& app) -> zelvo::Result<void> {
                       shell::WindowSpec window;
                       window.label = "zelvo-window";
                       window.title = "Zelvo";
                       window.width = 800;
                       window.height = 600;
                       window.center = false;
                       TRY(app.create_window(window));
                       shell::WebviewSpec view;
                       view.label = "zelvo-window";
                       view.url = "/index.html";
                       TRY(app.create_webview("zelvo-window", view));
                       return {};
                   })
                   .command_line(std::vector<std::string>(argv, argv + argc), "/")
                   .build(std::move(config), shell::gtk::make_gtk_backend(ephemeral_session()));
    if (!app) {
        std::fprintf(stderr, "zelvo_startup: %s\n", app.error().text().c_str());
        return 1;
    }
    shell::run_app(*app, nullptr);
}
