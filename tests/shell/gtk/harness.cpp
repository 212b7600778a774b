// A whole shell on the GTK backend, for the tests of gtk_backend_test.cpp: a window "zelvo-window" whose web
// view shows an embedded test page, a hidden web view "printer" for printing, downloads and navigation, a
// loopback HTTP server for pages of another origin, and the global hot key Control+L.
//
// It writes what happens as JSON lines on standard output and takes commands as JSON lines on standard input:
//   {"do": "print", "path": P}          print the hidden view's page to the PDF file P
//   {"do": "render_pdf", "document": H, "output": P}   the hidden PDF renderer prints the HTML file H to P
//   {"do": "download", "dir": D}        the hidden view opens a download; it is saved in folder D
//   {"do": "navigate", "path": P}       the hidden view goes to the loopback page P (its hook denies "/denied*")
//   {"do": "close", "prevent": B}       the main window is asked to close; its handler keeps it when B
//   {"do": "ask", "title": T}           a worker thread asks a yes/no question and blocks until it is answered
//   {"do": "enable", "enabled": B}      once the input the display sent so far is handled, the main window is
//                                       enabled or disabled (B); enabled, its main web view takes the keyboard
//                                       focus. Says {"enabled": what the window reports, or an error text} after.
//   {"do": "quit"}                      ends the program (as does the end of the input)

#include "core/json.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/builder.h"
#include "shell/gtk/echo_arguments.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/gtk_webview.h"
#include "shell/plugins/core_plugin.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using zelvo::core::Json;
namespace shell = zelvo::shell;

// Serialises emit_line across threads, since the main loop, the input thread, dialog workers and
// reply threads all write, so two JSON records never interleave within one output line.
std::mutex g_output_mutex;

// Writes one JSON value as a single line on standard output and flushes it at once, so a reader
// sees each record as soon as it happens rather than when the buffer fills.
void emit_line(const Json& value)
{
    // The replace error handler substitutes invalid UTF-8 (from a URL or page text, say) instead
    // of throwing, so a strange string can never abort the program mid-record.
    auto text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(g_output_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Replaces every occurrence of from in text with to, in place; used to fill the @ORIGIN@,
// @CHILD_ORIGIN@ and @ECHO_ARGS@ placeholders of the embedded pages.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// ---- a loopback HTTP server for the pages of another origin ----

class LoopbackServer {
public:
    // One page the server answers: requests match path exactly, query string included, and the
    // reply carries content_type and body.
    struct Page {
        std::string path;
        std::string content_type;
        std::string body;
        // Raw header lines placed after Content-Length; each must already end in CRLF, as the
        // download page's Content-Disposition line does.
        std::string extra_headers;
    };

    // Listens on 127.0.0.1 with a port of the system's choice.
    bool start()
    {
        // SOCK_CLOEXEC keeps the listening socket out of any process the web engine starts.
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0)
            return false;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed sin_port asks the system for a free port; a failed bind or listen leaves
        // m_socket open and reports false, which main turns into exit code 2.
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_socket, 16) != 0)
            return false;
        socklen_t length = sizeof address;
        // Reads back the port the system picked, since the page origins and the CSP are built from
        // it.
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // The accept loop runs on a detached thread that uses this object, so the server must live
        // as long as the program; main keeps it on its own stack until run_app returns.
        std::thread([this] { serve(); }).detach();
        return true;
    }
    int port() const { return m_port; }
    void add(Page page)
    {
        std::lock_guard lock(m_mutex);
        m_pages.push_back(std::move(page));
    }

private:
    // Accepts forever and gives each connection its own detached thread, so a slow client never
    // holds up another frame's request; a failed accept is simply retried.
    void serve()
    {
        for (;;) {
            int client = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::thread([this, client] { answer(client); }).detach();
        }
    }
    // Answers a single request and closes the connection: reads up to the end of the headers,
    // takes the target from the request line and replies with the matching page or an empty 404.
    void answer(int client)
    {
        std::string request;
        char buffer[4096];
        // Only the header block is read; a request body is ignored. A closed or failed connection
        // stops reading early and whatever arrived is parsed.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<size_t>(got));
        }
        std::string path;
        // The target lies between the first two spaces; for "GET /frame.html HTTP/1.1" the spaces
        // are at 3 and 15, so substr(4, 11) gives "/frame.html". Without a second space the length
        // wraps and the rest of the request is taken.
        if (auto first_space = request.find(' '); first_space != std::string::npos) {
            auto second_space = request.find(' ', first_space + 1);
            path = request.substr(first_space + 1, second_space - first_space - 1);
        }
        std::string response;
        {
            std::lock_guard lock(m_mutex);
            const Page* found = nullptr;
            // No break: when two pages share a path, the one added last wins. The lock covers the
            // search because add may run from another thread.
            for (const auto& page : m_pages)
                if (page.path == path)
                    found = &page;
            if (found) {
                // Content-Length comes from the body's size and Connection: close tells the client
                // that this socket carries one response only.
                response = "HTTP/1.1 200 OK\r\nContent-Type: " + found->content_type
                    + "\r\nContent-Length: " + std::to_string(found->body.size()) + "\r\n" + found->extra_headers
                    + "Connection: close\r\n\r\n" + found->body;
            } else {
                response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
        }
        size_t sent = 0;
        // send may write only part of the response, so it loops until all bytes are out or the
        // peer stops accepting them.
        while (sent < response.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE,
            // which would otherwise end the whole program.
            ssize_t wrote = send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0)
                break;
            sent += static_cast<size_t>(wrote);
        }
        close(client);
    }

    // The listening socket; -1 until start succeeds.
    int m_socket { -1 };
    // The port the system chose, valid after a successful start.
    int m_port { 0 };
    // Guards m_pages between add on the main thread and the answering threads.
    std::mutex m_mutex;
    // Pages served, searched linearly per request.
    std::vector<Page> m_pages;
};

// ---- the embedded test pages, compressed as the build compresses the real ones ----

constexpr const char* kIndexHtml = R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Zelvo bridge test</title>
<link rel="stylesheet" href="/style.css">
<script>window.inlineScriptRan = true;</script>
<script src="/marker.js"></script>
<script src="/app.js"></script>
</head>
<body>
<h1>Zelvo</h1>
<p id="status">waiting</p>
<iframe id="local" src="/overlay.html"></iframe>
<iframe id="remote" src="@ORIGIN@/frame.html"></iframe>
<iframe id="child" src="@CHILD_ORIGIN@/child.html"></iframe>
</body>
</html>
)html";

// Gives the local frame and the top page the same solid colour, and fixes the size of the three
// frames.
constexpr const char* kStyleCss
    = R"css(html, body { margin: 0; height: 100%; background: #2a7d4f; color: #ffffff; font: 16px sans-serif; }
h1 { margin: 0; padding: 16px; }
iframe { border: 0; width: 160px; height: 40px; background: #2a7d4f; }
)css";

// Loaded as an external script so the report can tell it ran under a script-src of 'self'.
constexpr const char* kMarkerJs = "window.externalScriptRan = true;\n";

// The page's part of the tests: it calls commands through the real bridge and hands what it saw to test_report.
constexpr const char* kAppJs = R"js("use strict";
const FRAME_ORIGIN = "@ORIGIN@";
const CHILD_ORIGIN = "@CHILD_ORIGIN@";
const fromFrame = new Promise((resolve) => {
    window.addEventListener("message", (event) => {
        if (event.origin === FRAME_ORIGIN)
            resolve(event.data);
    });
});
function fromChild(key) {
    return new Promise((resolve) => {
        window.addEventListener("message", (event) => {
            if (event.origin === CHILD_ORIGIN && event.data && event.data[key] !== undefined)
                resolve(event.data[key]);
        });
    });
}
const childReady = fromChild("child_ready");

async function settle(promise) {
    try {
        return { resolved: await promise };
    } catch (reason) {
        return { rejected: reason };
    }
}

// Every key that reaches the page, as {"key": …}.
window.addEventListener("keydown", (event) => window.__ZELVO__.invoke("test_key", { key: event.key }));

async function main() {
    const z = window.__ZELVO__;
    const report = {};
    report.inline_script_ran = window.inlineScriptRan === true;
    report.init_script = window.initScript === undefined ? null : window.initScript;
    report.external_script_ran = window.externalScriptRan === true;

    const original = z.invoke;
    try { z.invoke = () => Promise.resolve("replaced"); } catch (_) {}
    try { window.__ZELVO__ = { invoke: () => Promise.resolve("replaced") }; } catch (_) {}
    try { delete window.__ZELVO__; } catch (_) {}
    report.interface = {
        frozen: Object.isFrozen(z) && Object.isFrozen(z.log) && Object.isFrozen(z.dialog),
        kept: window.__ZELVO__ === z && z.invoke === original,
        native_binding_visible: typeof window.__zelvoBridge !== "undefined",
    };

    report.echo = await settle(z.invoke("test_echo", @ECHO_ARGS@));
    report.echo_async = await settle(z.invoke("test_echo_async", { n: 7 }));
    report.fail = await settle(z.invoke("test_fail", { reason: "bad input" }));
    report.unhandled = await settle(z.invoke("test_unhandled", {}));
    report.unmentioned = await settle(z.invoke("no_such_command", {}));
    report.remote_only = await settle(z.invoke("test_remote_only", {}));
    report.unserialisable = await settle(z.invoke("test_echo", { n: 10n }));
    const many = await Promise.all([1, 2, 3, 4, 5, 6, 7, 8].map((n) => z.invoke("test_echo_async", { n })));
    report.concurrent = many.map((reply) => reply.echo.n);
    report.frame = await fromFrame;
    const child = await childReady;
    report.child_caller = child.caller;
    report.child_init_script = child.init_script;

    // Events reach the listeners of the top frame, as data, until they stop listening.
    const pings = [];
    const stopPings = await z.listen("test:ping", (event) => pings.push(event));
    let pongArrived;
    const pong = new Promise((resolve) => { pongArrived = resolve; });
    await z.listen("test:pong", (event) => pongArrived(event));
    await z.invoke("test_emit", { event: "test:ping", payload: @ECHO_ARGS@ });
    stopPings();
    await z.invoke("test_emit", { event: "test:ping", payload: "after unlisten" });
    await z.invoke("test_emit", { event: "test:pong", payload: null });
    const childCount = fromChild("child_count");
    const pongEvent = await pong;
    document.getElementById("child").contentWindow.postMessage("count?", CHILD_ORIGIN);
    report.events = { pings: pings, pong: pongEvent, child_count: await childCount };
    report.listen_refused = await settle(z.listen("Not a valid name!", () => {}));
    // The first frame, a local page, answered from the program's memory long before the two frames of the loopback
    // server loaded and their pages called: the shell refused its response, so it keeps its empty document (a refused
    // load fires no load event to wait for).
    report.local_frame = document.getElementById("local").contentWindow.location.href;
    window.open(FRAME_ORIGIN + "/popup.html");

    document.getElementById("status").textContent = "done";
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await z.invoke("test_report", report);
}

main().catch((error) => window.__ZELVO__.invoke("test_report", { crashed: String(error) }));
)js";

// The local page for the overlay web view and for the index page's first frame.
constexpr const char* kOverlayHtml = R"html(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/overlay.css"></head><body></body></html>
)html";

constexpr const char* kOverlayCss = "html, body { margin: 0; height: 100%; background: #b03a2e; }\n";

// Loaded by the hidden "printer" view and printed by the "print" command.
constexpr const char* kPrintHtml = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Zelvo print test</title></head>
<body><h1>Zelvo print test</h1><p>A page printed to PDF.</p></body></html>
)html";

// A page of another origin that the test pages' grants reach, in a frame of the test page: it calls a command,
// listens to the event the top page listens to, and tells its parent what it saw.
constexpr const char* kChildHtml = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head><body>child
<script>
"use strict";
(async () => {
    const z = window.__ZELVO__;
    let received = 0;
    const echo = await z.invoke("test_echo", { from: "child" });
    await z.listen("test:ping", () => { received += 1; });
    window.addEventListener("message", (event) => {
        if (event.source === parent && event.data === "count?")
            parent.postMessage({ child_count: received }, "zelvo://localhost");
    });
    parent.postMessage({ child_ready: { caller: echo.caller, init_script: window.initScript === undefined ? null : window.initScript } },
        "zelvo://localhost");
})();
</script>
</body></html>
)html";

// A page of another origin, shown in the test page's frame: it tries a command and tells its parent the outcome.
constexpr const char* kFrameHtml = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head><body>remote
<script>
(async () => {
    const z = window.__ZELVO__;
    const result = { has_interface: typeof z === "object" && z !== null };
    try {
        await z.invoke("test_echo", { from: "frame" });
        result.outcome = "resolved";
    } catch (reason) {
        result.outcome = reason;
    }
    parent.postMessage(result, "*");
})();
</script>
</body></html>
)html";

// One embedded file: its URL path and its Brotli-compressed bytes.
struct Asset {
    std::string path;
    std::string compressed;
};

// Compresses text with Brotli at default quality; a failure writes to standard error and exits
// with code 2, the exit code main uses for its other setup failures.
std::string brotli(std::string_view text)
{
    // The buffer is first sized to the encoder's worst case; size then goes in as the capacity and
    // comes back as the bytes actually written.
    size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
            reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()))) {
        std::fputs("harness: brotli compression failed\n", stderr);
        std::exit(2);
    }
    // Trims the worst-case buffer to the real compressed length.
    out.resize(size);
    return out;
}

// ---- the shell ----

struct Harness {
    // Filled in by main once the builder succeeds; command and idle handlers read it later on the
    // main loop.
    shell::App app;
    std::string origin;
    // Set by "download" before the navigation starts and read by the printer view's on_download to
    // build the destination path.
    std::string download_dir;
    // Set by "close" before the window is asked to close; the close handler in set_up reads it to
    // decide whether to keep the window.
    std::atomic<bool> prevent_close { false };
    // Empty until a "loading" command runs; "close_loading" calls it only when set.
    std::function<void()> close_loading; // the open loading dialog's close request; input thread
};

// Shared by the command handler, the input commands and the window callbacks.
Harness g_harness;

// Invoke handler: answers the test commands through each request's responder and returns true; any
// other name, test_unhandled included, returns false without using the responder.
bool handle_command(const shell::App& app, shell::InvokeRequest& request)
{
    const auto& command = request.command;
    if (command == "test_echo") {
        const auto& caller = request.caller;
        // The caller record lets the page compare what each frame is seen as: labels, local or
        // remote, URL and whether it is the main frame.
        request.responder.reply_ok(Json { { "echo", request.args },
            { "caller",
                Json { { "webview", caller.webview_label }, { "window", caller.window_label },
                    { "local", caller.source.local }, { "url", caller.source.url },
                    { "main_frame", caller.source.main_frame } } } });
        return true;
    }
    if (command == "test_echo_async") {
        // Answered from another thread, as commands that run as tasks are.
        std::thread([responder = std::move(request.responder), args = request.args]() mutable {
            responder.reply_ok(Json { { "echo", args } });
        }).detach();
        return true;
    }
    if (command == "test_fail") {
        request.responder.reply_error("test failure: " + request.args.value("reason", std::string()));
        return true;
    }
    if (command == "test_emit") {
        // A missing event name becomes an empty string and a missing payload becomes null; the
        // reply is sent only after emit returns.
        app.emit(request.args.value("event", std::string()), request.args.value("payload", Json()));
        request.responder.reply_ok(nullptr);
        return true;
    }
    if (command == "test_key") {
        emit_line(Json { { "key", request.args.value("key", std::string()) } });
        request.responder.reply_ok(nullptr);
        return true;
    }
    if (command == "test_report") {
        emit_line(Json { { "report", request.args } });
        request.responder.reply_ok(true);
        return true;
    }
    // Not a test command: the shell decides what becomes of the request.
    return false;
}

// Runs one input command on the main loop, because the input thread posts every line there; an
// unparseable or non-object line or an unknown verb is answered with an error line.
void handle_input(const std::string& line)
{
    // The false argument makes a parse failure return a discarded value instead of throwing.
    auto parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        emit_line(Json { { "error", "unreadable command: " + line } });
        return;
    }
    auto verb = parsed.value("do", std::string());
    auto& app = g_harness.app;
    if (verb == "quit") {
        app.exit(0);
    } else if (verb == "print") {
        // The cast reaches print_to_pdf, which is declared on the GTK web view type; the callback
        // reports the path with a null error on success.
        auto printer = std::dynamic_pointer_cast<shell::gtk::GtkShellWebview>(app.webview("printer"));
        auto path = parsed.value("path", std::string());
        printer->print_to_pdf(path, [path](zelvo::Result<void> done) {
            emit_line(Json { { "printed", path }, { "error", done ? Json() : Json(done.error().text()) } });
        });
    } else if (verb == "render_pdf") {
        auto output = parsed.value("output", std::string());
        // Each render gets its own new gate object; the output path is kept separately so the
        // callback can name it.
        shell::PdfRenderJob job { parsed.value("document", std::string()), output };
        app.backend().pdf_renderer().render(
            std::move(job), std::make_shared<shell::PdfRenderGate>(), [output](zelvo::Result<void> done) {
                emit_line(Json { { "rendered", output }, { "error", done ? Json() : Json(done.error().text()) } });
            });
    } else if (verb == "download") {
        g_harness.download_dir = parsed.value("dir", std::string());
        // file.bin is served with Content-Disposition: attachment, so this navigation turns into a
        // download, saved by on_download as report.bin inside download_dir.
        auto navigated = app.webview("printer")->navigate(g_harness.origin + "/file.bin");
        if (!navigated)
            emit_line(Json { { "error", navigated.error().text() } });
    } else if (verb == "navigate") {
        // The path is appended to the loopback origin, e.g. "/denied.html" gives the origin plus
        // "/denied.html", which the printer's on_navigation hook refuses.
        auto navigated = app.webview("printer")->navigate(g_harness.origin + parsed.value("path", std::string()));
        if (!navigated)
            emit_line(Json { { "error", navigated.error().text() } });
    } else if (verb == "close") {
        // Stored before close is called, because the close handler reads the flag during that
        // request; a missing "prevent" means false.
        g_harness.prevent_close = parsed.value("prevent", false);
        auto closed = app.window("zelvo-window")->close();
        if (!closed)
            emit_line(Json { { "error", closed.error().text() } });
    } else if (verb == "ask") {
        shell::MessageDialog dialog;
        dialog.title = parsed.value("title", std::string());
        dialog.message = "Do you want to continue?";
        dialog.kind = shell::MessageKind::Warning;
        dialog.buttons = { "Continue", "Cancel" };
        // A pointer to the backend's dialogs goes into the thread; the dialog itself is copied, so
        // it outlives this function.
        auto* dialogs = &app.backend().dialogs();
        // Asked from a worker thread that waits for the answer, as a command task does.
        std::thread([dialogs, dialog] {
            bool answer = dialogs->show_message_blocking(dialog);
            emit_line(Json { { "dialog_answer", answer } });
        }).detach();
    } else if (verb == "branded") {
        shell::BrandedDialog dialog;
        dialog.title = parsed.value("title", std::string());
        dialog.message = "This link goes to example.org, outside Korvan.";
        dialog.buttons = { "Open", "Cancel" };
        // The answer comes back through the callback as a boolean or as an error text.
        dialog.owned = true;
        app.backend().dialogs().show_branded(dialog, [](zelvo::Result<bool> answer) {
            emit_line(answer ? Json { { "branded_answer", *answer } } : Json { { "error", answer.error().text() } });
        });
    } else if (verb == "enable") {
        // The round trip brings every event the display sent before it; the idle runs once they are handled.
        gdk_display_sync(gdk_display_get_default());
        // The flag travels to the idle callback packed in the pointer value, so nothing is
        // allocated and no destroy notifier is needed.
        gboolean enable = parsed.value("enabled", true) ? TRUE : FALSE;
        // Idle priority puts the callback after the input events the sync just drew in, so they
        // are handled with the window still in its former state.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                bool enabled = GPOINTER_TO_INT(data) != 0;
                auto window = g_harness.app.window("zelvo-window");
                auto set = window->set_enabled(enabled);
                // Focus is moved only when enabling and only if that succeeded; whichever step
                // fails first ends the callback with its error text.
                if (set && enabled)
                    set = g_harness.app.webview("zelvo-window")->set_focus();
                if (!set) {
                    emit_line(Json { { "enabled", set.error().text() } });
                    return G_SOURCE_REMOVE;
                }
                auto now = window->is_enabled();
                emit_line(Json { { "enabled", now ? Json(*now) : Json(now.error().text()) } });
                return G_SOURCE_REMOVE;
            },
            GINT_TO_POINTER(enable), nullptr);
    } else if (verb == "loading") {
        // The final true is the spec's third field; the returned function, when called, asks the
        // dialog to close, and the callback reports that it is gone.
        shell::LoadingDialogSpec dialog { parsed.value("title", std::string()), "Looking for a newer Zelvo…", true };
        g_harness.close_loading = app.backend().dialogs().show_loading(dialog, [] {
            emit_line(Json { { "loading_gone", true } });
        });
    } else if (verb == "close_loading") {
        // Does nothing when no loading dialog has been opened yet.
        if (g_harness.close_loading)
            g_harness.close_loading();
    } else {
        emit_line(Json { { "error", "unknown command: " + verb } });
    }
}

// Names a window event kind for the output lines; "unknown" covers a value outside the listed
// kinds.
const char* event_name(shell::WindowEventKind kind)
{
    switch (kind) {
    case shell::WindowEventKind::CloseRequested:
        return "close_requested";
    case shell::WindowEventKind::Destroyed:
        return "destroyed";
    case shell::WindowEventKind::Focused:
        return "focused";
    case shell::WindowEventKind::Blurred:
        return "blurred";
    case shell::WindowEventKind::Shown:
        return "shown";
    case shell::WindowEventKind::Hidden:
        return "hidden";
    case shell::WindowEventKind::Resized:
        return "resized";
    case shell::WindowEventKind::Moved:
        return "moved";
    case shell::WindowEventKind::ThemeChanged:
        return "theme_changed";
    }
    return "unknown";
}

// Setup hook the builder calls with the new app: makes the window, three web views and the
// Control+L shortcut, starts the input thread, then writes {"ready": true}. Any failed TRY returns
// its error.
zelvo::Result<void> set_up(shell::App& app)
{
    shell::WindowSpec window_spec;
    window_spec.label = "zelvo-window";
    window_spec.title = "Zelvo test";
    window_spec.width = 800;
    window_spec.height = 600;
    // The window's label is what web views, commands and events name it by.
    auto window = TRY(app.create_window(window_spec));
    // The handler is handed the app to look windows up; it reports close requests and, for
    // Destroyed and Hidden, whether the window is still known.
    window->on_window_event([app](shell::WindowEvent& event) {
        if (event.kind == shell::WindowEventKind::CloseRequested) {
            // The decision goes back through event.prevent_close, and a kept window is hidden, so
            // the test sees "hidden" instead of "destroyed".
            bool prevent = g_harness.prevent_close.load();
            *event.prevent_close = prevent;
            if (prevent)
                (void)app.window(event.window_label)->hide();
            emit_line(Json { { "window_event", "close_requested" }, { "prevented", prevent } });
        } else if (event.kind == shell::WindowEventKind::Destroyed || event.kind == shell::WindowEventKind::Hidden) {
            // The label is copied because the posted task runs after the event object is gone.
            std::string label = event.window_label;
            emit_line(Json { { "window_event", event_name(event.kind) } });
            // Once the event is over, the application knows whether it still has the window.
            app.post_to_main([app, label] { emit_line(Json { { "window_known", app.window(label) != nullptr } }); });
        }
    });

    shell::WebviewSpec main_view;
    // The main web view carries the window's label, which is how the "enable" idle finds it to
    // focus.
    main_view.label = "zelvo-window";
    main_view.url = "/index.html";
    // Runs before the page's scripts, after the page interface, in the top frame only.
    main_view.init_scripts
        = { "window.initScript = { version: \"0.5.11\", sawInterface: typeof window.__ZELVO__ === \"object\" };" };
    // Reports every finished page load of the main view, URL and view label.
    main_view.on_page_loaded = [](const std::string& url) {
        emit_line(Json { { "loaded", url }, { "webview", "zelvo-window" } });
    };
    // Reports the page's window.open calls, such as the popup the test page opens at its end.
    main_view.on_new_window = [](const shell::NewWindowRequest& request) {
        emit_line(Json { { "new_window", request.url } });
    };
    TRY(app.create_webview("zelvo-window", main_view));

    shell::WebviewSpec printer;
    printer.label = "printer";
    printer.url = "/print.html";
    // Hidden, but it still loads, prints, navigates and downloads.
    printer.visible = false;
    printer.on_page_loaded = [](const std::string& url) {
        emit_line(Json { { "loaded", url }, { "webview", "printer" } });
    };
    // Denies any URL containing "/denied" and allows the rest; on denial it posts a task that,
    // after the decision, writes the URL the view actually shows.
    printer.on_navigation = [app](const shell::NavigationRequest& request) {
        bool deny = request.url.find("/denied") != std::string::npos;
        emit_line(Json { { "navigation", request.url }, { "decision", deny ? "deny" : "allow" } });
        if (deny) {
            // The task runs after the hook has returned, so the URL read there reflects the
            // denial.
            app.post_to_main([app] {
                emit_line(Json { { "printer_url", app.webview("printer")->url().value_or("") } });
            });
            return shell::NavigationDecision::Deny;
        }
        return shell::NavigationDecision::Allow;
    };
    printer.on_download = [](const shell::DownloadRequest& request) -> shell::DownloadDecision {
        emit_line(Json {
            { "download_request", request.url }, { "suggested", request.suggested_file_name }, { "id", request.id } });
        // The decision is the destination path, e.g. download_dir "/tmp/d" and suggested name
        // "report.bin" give "/tmp/d/report.bin".
        return g_harness.download_dir + "/" + request.suggested_file_name;
    };
    printer.on_download_finished = [](const shell::DownloadFinished& finished) {
        emit_line(Json { { "download_finished", finished.url }, { "path", finished.path },
            { "success", finished.success }, { "error", finished.error }, { "id", finished.id } });
    };
    // Also attached to the main window, after the main view.
    TRY(app.create_webview("zelvo-window", printer));

    // A second view over the first, placed at one set of bounds and then moved to another.
    shell::WebviewSpec overlay;
    overlay.label = "overlay";
    overlay.url = "/overlay.html";
    // The view starts at these bounds and is moved right after creation, so both placement and
    // later movement are exercised.
    overlay.bounds = shell::Bounds { 20, 400, 100, 100 };
    overlay.on_page_loaded = [](const std::string& url) {
        emit_line(Json { { "loaded", url }, { "webview", "overlay" } });
    };
    auto overlay_view = TRY(app.create_webview("zelvo-window", overlay));
    // A failed move fails setup like any other step.
    TRY(overlay_view->set_bounds(shell::Bounds { 500, 50, 240, 120 }));

    auto& shortcuts = app.backend().shortcuts();
    // The handler is set before registering, so no press is missed; it writes the shortcut's text
    // and whether it was pressed or released.
    shortcuts.set_handler([](const shell::Shortcut& shortcut, shell::ShortcutState state) {
        emit_line(Json { { "shortcut", shortcut.to_string() }, { "pressed", state == shell::ShortcutState::Pressed } });
    });
    auto control_l = TRY(shell::parse_shortcut("Ctrl+L"));
    // A failed registration is written as its error text rather than failing setup, next to
    // whether global shortcuts are available at all.
    auto registered = shortcuts.register_shortcut(control_l);
    emit_line(Json { { "shortcut_available", shortcuts.available() },
        { "shortcut_registered", registered ? Json(control_l.to_string()) : Json(registered.error().text()) } });

    // Reads standard input on its own thread and posts each line to the main loop, so every
    // command runs there; the end of input exits with code 0, as "quit" does.
    std::thread([app] {
        std::string line;
        while (std::getline(std::cin, line))
            app.post_to_main([line] { handle_input(line); });
        app.exit(0);
    }).detach();
    // Written once the window, the three views and the shortcut are in place.
    emit_line(Json { { "ready", true } });
    return {};
}

// Nothing of the web views is kept on disk.
shell::gtk::GtkOptions ephemeral_session()
{
    shell::gtk::GtkOptions options;
    // Asks the GTK backend for a session that keeps nothing of the web views on disk.
    options.ephemeral = true;
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    // The server starts first because its port goes into the page origins, the CSP and the grants
    // below.
    LoopbackServer server;
    if (!server.start()) {
        std::fputs("harness: cannot listen on 127.0.0.1\n", stderr);
        return 2;
    }
    // The origin of the remote frame, the popup and the navigation and download targets.
    g_harness.origin = "http://127.0.0.1:" + std::to_string(server.port());
    server.add({ "/frame.html", "text/html; charset=utf-8", kFrameHtml, "" });
    server.add({ "/child.html", "text/html; charset=utf-8", kChildHtml, "" });
    // The same server under another name: another origin, granted what the local pages are.
    const std::string child_origin = "http://localhost:" + std::to_string(server.port());
    // Targets of window.open and of the "navigate" command.
    server.add({ "/popup.html", "text/html; charset=utf-8", "<!doctype html><p>popup</p>", "" });
    server.add({ "/allowed.html", "text/html; charset=utf-8", "<!doctype html><p>allowed</p>", "" });
    server.add({ "/denied.html", "text/html; charset=utf-8", "<!doctype html><p>denied</p>", "" });
    // The extra header makes the engine treat this response as a download with the suggested name
    // report.bin.
    server.add({ "/file.bin", "application/octet-stream", "zelvo download body\n",
        "Content-Disposition: attachment; filename=\"report.bin\"\r\n" });

    // The placeholders are filled before compression, so the embedded pages carry the real origins
    // and echo arguments.
    std::string index = kIndexHtml;
    replace_all(index, "@ORIGIN@", g_harness.origin);
    replace_all(index, "@CHILD_ORIGIN@", child_origin);
    std::string app_js = kAppJs;
    replace_all(app_js, "@ORIGIN@", g_harness.origin);
    replace_all(app_js, "@CHILD_ORIGIN@", child_origin);
    // The shared echo arguments go into both the echo call and the first ping payload of the page
    // script.
    replace_all(app_js, "@ECHO_ARGS@", zelvo::tests::kEchoArguments);

    // Static storage keeps the compressed bytes and the file list alive until the program ends.
    static std::vector<Asset> assets = {
        { "/index.html", brotli(index) },
        { "/style.css", brotli(kStyleCss) },
        { "/marker.js", brotli(kMarkerJs) },
        { "/app.js", brotli(app_js) },
        { "/print.html", brotli(kPrintHtml) },
        { "/overlay.html", brotli(kOverlayHtml) },
        { "/overlay.css", brotli(kOverlayCss) },
    };
    // Each file gets its MIME type from its path, e.g. "/app.js" and "/style.css" get their script
    // and style types.
    static std::vector<shell::EmbeddedFile> files;
    for (const auto& asset : assets)
        files.push_back(shell::EmbeddedFile { asset.path, asset.compressed, shell::mime_type_for(asset.path) });

    shell::AppConfig config;
    config.product_name = "Zelvo";
    config.identifier = "com.korvan.zelvo.test";
    config.version = "0.0.0";
    // Scripts, styles and defaults only from the app itself; frames may also come from the two
    // loopback origins, so both iframes can load.
    config.csp = {
        { "default-src", "'self'" },
        { "script-src", "'self'" },
        { "style-src", "'self'" },
        { "frame-src", "'self' " + g_harness.origin + " " + child_origin },
    };
    config.assets = shell::EmbeddedAssets(files);
    // Named permission sets: the test commands, and listening to and stopping events.
    config.catalog.add_own("allow-test-commands",
        { "test_echo", "test_echo_async", "test_fail", "test_report", "test_unhandled", "test_emit", "test_key" });
    config.catalog.add_own("allow-test-events", { "core.event.listen", "core.event.unlisten" });
    // Grants the local pages of every window the test commands and events.
    shell::Capability local;
    local.identifier = "test-local-pages";
    local.local = true;
    local.windows = { "*" };
    local.permissions = { "allow-test-commands", "allow-test-events" };
    config.capabilities.push_back(local);
    shell::Capability child = local;
    child.identifier = "test-child-frame";
    child.local = false;
    child.remote_urls = { child_origin };
    config.capabilities.push_back(child);
    // A command granted to a remote origin only: local pages are refused it.
    config.catalog.add_own("allow-remote-only", { "test_remote_only" });
    shell::Capability remote;
    remote.identifier = "test-remote-pages";
    remote.local = false;
    // No page here has this origin, so test_remote_only is refused to every caller in the test.
    remote.remote_urls = { "https://zelvo.example" };
    remote.windows = { "*" };
    remote.permissions = { "allow-remote-only" };
    config.capabilities.push_back(remote);

    // The whole command line is handed to the builder, with "/" as its second argument.
    std::vector<std::string> arguments(argv, argv + argc);
    // The core plugin, the test command handler and the setup hook are wired in before the GTK
    // backend is built with the ephemeral session.
    auto app = shell::Builder()
                   .plugin(std::make_shared<shell::CorePlugin>())
                   .invoke_handler(handle_command)
                   .setup(set_up)
                   .command_line(arguments, "/")
                   .build(std::move(config), shell::gtk::make_gtk_backend(ephemeral_session()));
    // A failed build writes its error and exits with code 2, like the other setup failures.
    if (!app) {
        std::fprintf(stderr, "harness: %s\n", app.error().text().c_str());
        return 2;
    }
    // Stored only after a successful build; the main-loop handlers that read it run after this
    // point.
    g_harness.app = *app;
    // Runs the main loop until the app exits, through "quit", the end of input or the shell
    // itself.
    shell::run_app(*app, nullptr);
}
