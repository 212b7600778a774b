// The connectors bridge in a real WebKitGTK web view with the program's own command dispatcher: a window
// "zelvo-window" whose web view gets dist/scripts/connectors.js as its first bridge script and shows a test page
// of its own (not shipped). The registry holds what test mode's connector set holds for the page (the echo
// connector and the reader of stored results); the approval gate asks the page, which approves.
//
// The page lists the tools through ZelvoConnectors, calls echo "ask" and approves the prompt; it hands what it saw
// to "test_report", which this program writes as one JSON line {"report": ...} before it ends. A page that never
// reports ends the program after 60 s with the line {"report": null}.

#include "account/active_account.h"
#include "app/dispatch.h"
#include "core/files.h"
#include "core/json.h"
#include "shell/app.h"
#include "shell/builder.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/plugins/core_plugin.h"
#include "tools/approvals/approval_gate.h"
#include "tools/connectors/echo/echo_connector.h"
#include "tools/registry/tool_registry.h"

#include <brotli/encode.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using zelvo::core::Json;
namespace shell = zelvo::shell;
namespace tools = zelvo::tools;

// Writes one value as a single compact line and flushes at once, so a reader of stdout sees each
// line as soon as it is written; invalid UTF-8 in strings is replaced instead of throwing, and
// non-ASCII text stays as UTF-8.
void emit_line(const Json& value)
{
    auto text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Compresses a page asset with Brotli; a failure ends the program with code 2, the same code main
// uses when the app cannot be built.
std::string brotli(std::string_view text)
{
    // size starts as the worst-case bound for the output buffer; the encoder overwrites it with
    // the bytes actually written, which the resize below keeps.
    size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
            reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()))) {
        std::fputs("connectors harness: brotli compression failed\n", stderr);
        std::exit(2);
    }
    out.resize(size);
    return out;
}

// The script is loaded from its own file, not inline, because the content security policy in main
// allows scripts only from the page's own origin.
constexpr const char* kIndexHtml = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Connectors bridge test</title><script src="/test.js"></script></head>
<body><p>connectors</p></body></html>
)html";

// The approval listener is added before the echo__ask call, so the approval request that call
// raises is answered; every request is approved and its tool name recorded. Any thrown error is
// reported as text, so the page reports in every case.
constexpr const char* kTestJs = R"js("use strict";
(async () => {
    const report = (value) => window.__ZELVO__.invoke("test_report", { value: value });
    try {
        await window.ZelvoConnectors.ready;
        const approvals = [];
        window.addEventListener("zelvo:tool-approval-request", (event) => {
            approvals.push(event.detail.toolName);
            window.ZelvoConnectors.respondToolApproval(event.detail.requestId, true);
        });
        const tools = window.ZelvoConnectors.getAvailableTools().map((tool) => tool.name);
        const result = await window.ZelvoConnectors.executeToolCall(
            { id: "call-1", function: { name: "echo__ask", arguments: JSON.stringify({ message: "hi" }) } });
        await report({ tools: tools, result: result, approvals: approvals,
            external: typeof window.ZelvoDesktop.external_tools.executeToolCall });
    } catch (error) {
        await report({ error: String(error && error.message || error) });
    }
})();
)js";

// Answers test_report here and hands every other command to the program's dispatcher.
bool handle_command(const shell::App& app, shell::InvokeRequest& request)
{
    if (request.command == "test_report") {
        // A call with no "value" argument is reported as null.
        emit_line(Json { { "report", request.args.value("value", Json()) } });
        // The reply is sent before exit so the page's invoke promise settles; the report line is
        // already flushed.
        request.responder.reply_ok(nullptr);
        app.exit(0);
        return true;
    }
    return zelvo::app::handle_invoke(app, request);
}

zelvo::Result<void> set_up(shell::App& app)
{
    auto active = std::make_shared<zelvo::account::ActiveAccount>();
    // The account id is a fixed literal validated in place; the registry is managed after it.
    zelvo::account::switch_active_account(*active, zelvo::account::validate_account_id("e2e-test-account").value());
    app.manage(active);
    auto registry = std::make_shared<tools::ToolRegistry>();
    // The gate is installed before the connector is registered, and it routes approval prompts
    // back through the app to the page.
    registry->install_approval_gate(std::make_shared<tools::approvals::AppApprovalGate>(app));
    app.manage(registry);
    registry->result_store()->start_store_session(true);
    registry->register_connector(std::make_shared<tools::connectors::echo::EchoConnector>());

    // The window and its web view share the label "zelvo-window", the name the web view is
    // attached to below.
    shell::WindowSpec window_spec;
    window_spec.label = "zelvo-window";
    window_spec.title = "Zelvo connectors test";
    window_spec.width = 800;
    window_spec.height = 600;
    TRY(app.create_window(window_spec));

    auto bridge = TRY(zelvo::core::read_file(std::string(ZELVO_DIST_DIR) + "/scripts/connectors.js"));
    shell::WebviewSpec main_view;
    main_view.label = "zelvo-window";
    main_view.url = "/index.html";
    // connectors.js is the only init script, so ZelvoConnectors exists before test.js runs.
    main_view.init_scripts = { std::move(bridge) };
    TRY(app.create_webview("zelvo-window", main_view));

    // Watchdog: after 60 s it posts to the main thread, where the null report is written and the
    // app exits with code 3. The thread is detached, so a report that comes first ends the process
    // before it wakes.
    std::thread([app] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        app.post_to_main([app] {
            emit_line(Json { { "report", nullptr } });
            app.exit(3);
        });
    }).detach();
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    struct Asset {
        std::string path;
        std::string compressed;
    };
    // Each asset is stored Brotli-compressed and served with a MIME type derived from its path.
    static std::vector<Asset> assets = { { "/index.html", brotli(kIndexHtml) }, { "/test.js", brotli(kTestJs) } };
    static std::vector<shell::EmbeddedFile> files;
    for (const auto& asset : assets)
        files.push_back(shell::EmbeddedFile { asset.path, asset.compressed, shell::mime_type_for(asset.path) });

    shell::AppConfig config;
    config.product_name = "Zelvo";
    config.identifier = "com.korvan.zelvo.test";
    config.version = "0.0.0";
    config.csp = { { "default-src", "'self'" }, { "script-src", "'self'" } };
    config.assets = shell::EmbeddedAssets(files);
    // Local pages in any window are granted test_report plus the registry, tool, approval and
    // event commands the bridge and page use.
    config.catalog.add_own("allow-connector-test-commands",
        { "test_report", "get_tool_registry", "get_builtin_tools", "get_desktop_feature_flags", "invoke_tool",
            "respond_tool_approval" });
    config.catalog.add_own("allow-connector-test-events", { "core.event.listen", "core.event.unlisten" });
    shell::Capability local;
    local.identifier = "connector-test-local-pages";
    local.local = true;
    local.windows = { "*" };
    local.permissions = { "allow-connector-test-commands", "allow-connector-test-events" };
    config.capabilities.push_back(local);

    std::vector<std::string> arguments(argv, argv + argc);
    shell::gtk::GtkOptions options;
    options.ephemeral = true;
    // CorePlugin is registered, handle_command takes each invoke, and set_up runs once the app is
    // built.
    auto app = shell::Builder()
                   .plugin(std::make_shared<shell::CorePlugin>())
                   .invoke_handler(handle_command)
                   .setup(set_up)
                   .command_line(arguments, "/")
                   .build(std::move(config), shell::gtk::make_gtk_backend(options));
    // A build failure prints its text and ends with code 2.
    if (!app) {
        std::fprintf(stderr, "connectors harness: %s\n", app.error().text().c_str());
        return 2;
    }
    shell::run_app(*app, nullptr);
}
