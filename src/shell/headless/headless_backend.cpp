#include "shell/headless/headless_backend.h"

#include "core/json.h"
#include "core/lifetime.h"
#include "core/url.h"
#include "shell/app.h"
#include "shell/app_inner.h"
#include "shell/headless/headless_browser.h"
#include "shell/headless/headless_dialogs.h"
#include "shell/headless/headless_launcher.h"
#include "shell/headless/headless_menus.h"
#include "shell/headless/headless_notifications.h"
#include "shell/headless/headless_pdf_renderer.h"
#include "shell/headless/headless_shortcuts.h"
#include "shell/headless/headless_webview.h"
#include "shell/headless/headless_window.h"
#include "shell/headless/output.h"
#include "shell/headless/outstanding.h"
#include "shell/headless/refused_line.h"
#include "shell/local_pages.h"
#include "shell/window_labels.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zelvo::shell::headless {

namespace {

using core::Json;

// The longest input line that is read as a call; a longer one gets an error line.
constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

class HeadlessBackend final : public Backend, private Outstanding {
public:
    explicit HeadlessBackend(Options options)
        : m_options(std::move(options))
        , m_out(std::make_shared<Output>(m_options.output))
        , m_outstanding(std::make_shared<OutstandingLink>(static_cast<Outstanding&>(*this)))
        , m_dialogs(m_out, m_options.dialog_answers, m_options.picked_paths, m_outstanding)
        , m_notifications(m_out)
        , m_shortcuts(m_out, !m_options.shortcuts_unavailable, m_options.refused_shortcuts)
        , m_browser(m_out, m_options.browser_failure)
        , m_launcher(m_out)
        , m_menus(m_out, [this](std::string_view label) { return m_app && m_app.window(label) != nullptr; })
        , m_pdf_renderer(m_out, [this](std::function<void()> work) { post(std::move(work)); })
        , m_wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , m_wake_error(m_wake_fd < 0 ? errno : 0)
    {
    }
    ~HeadlessBackend() override
    {
        m_outstanding->cut();
        m_lifetime.end();
        if (m_wake_fd >= 0)
            ::close(m_wake_fd);
    }

    int run(const App& app, std::function<void()> on_ready) override
    {
        m_main_thread = std::this_thread::get_id();
        app.inner()->on_state_managed = [out = m_out](std::string_view name) {
            out->line(Json { { "managed", std::string(name) } });
        };
        if (m_wake_fd < 0) {
            m_out->line(
                Json { { "error", "the event loop cannot start: " + std::string(std::strerror(m_wake_error)) } });
            return 1;
        }
        m_app = app;
        post(std::move(on_ready));

        // One thread reads the input and runs the posted work, so that a call reaches its command without a
        // thread hop: the loop waits for either in one poll() (the wake-up event counts posts made while it
        // sleeps), runs what was posted first, then reads what the input holds and handles its lines.
        const int input_fd = m_options.input ? ::fileno(m_options.input) : -1;
        std::unique_lock lock(m_mutex);
        if (input_fd < 0)
            m_input_ended = true;
        for (;;) {
            if (m_exit_code)
                break;
            if (!m_queue.empty()) {
                auto batch = std::move(m_queue);
                m_queue.clear();
                lock.unlock();
                m_out->set_batching(true);
                for (auto& work : batch)
                    work();
                m_out->set_batching(false);
                lock.lock();
                continue;
            }
            if (m_input_ended && m_pending == 0) {
                // Input ended and every call has its reply: an ordinary quit.
                m_exit_code = 0;
                break;
            }
            const bool reading = !m_input_ended;
            m_sleeping = true;
            lock.unlock();
            pollfd waits[2] = { { m_wake_fd, POLLIN, 0 }, { reading ? input_fd : -1, POLLIN, 0 } };
            int ready = ::poll(waits, 2, -1);
            if (ready > 0 && waits[0].revents != 0) {
                std::uint64_t posts = 0;
                [[maybe_unused]] auto drained = ::read(m_wake_fd, &posts, sizeof posts);
            }
            if (ready > 0 && reading && waits[1].revents != 0)
                read_input(input_fd);
            lock.lock();
            m_sleeping = false;
        }
        int code = *m_exit_code;
        // Work left in the queue holds application handles, and so does m_app: drop them, so that the application
        // (which owns this backend) can be freed once its caller lets go.
        auto dropped = std::move(m_queue);
        m_queue.clear();
        lock.unlock();
        dropped.clear();
        if (app.inner()->restart_requested.load())
            m_out->line(Json { { "restarting", true } });
        m_app = App();
        return code;
    }

    void request_exit(int code) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_exit_code)
            m_exit_code = code;
        wake_loop();
    }

    void post(std::function<void()> work) override
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(work));
        wake_loop();
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == m_main_thread; }

    Result<std::shared_ptr<Window>> create_window(const App& app, const WindowSpec& spec) override
    {
        auto window = std::make_shared<HeadlessWindow>(m_out, spec, m_options.monitors);
        std::weak_ptr<AppInner> inner = app.inner();
        window->set_on_closed([inner, label = spec.label] {
            if (auto strong = inner.lock())
                strong->forget_window(label);
        });
        m_out->line(Json { { "window", spec.label }, { "created", true } });
        return std::static_pointer_cast<Window>(window);
    }

    Result<std::shared_ptr<Webview>> create_webview(
        const App&, const std::shared_ptr<Window>& window, const WebviewSpec& spec) override
    {
        auto webview = std::make_shared<HeadlessWebview>(m_out, window->label(), spec);
        m_out->line(Json { { "webview", spec.label }, { "created", resolve_page_url(spec.url) } });
        if (webview->governed()) {
            // As in WebKit, the first load is decided after the view exists, not inside its creation.
            post([webview] {
                webview->load(NavigationRequest { resolve_page_url(webview->first_url()), true, false });
            });
        }
        return std::static_pointer_cast<Webview>(webview);
    }

    std::vector<Monitor> monitors() override { return m_options.monitors; }
    std::optional<std::pair<int, int>> pointer_position() override { return m_pointer; }

    DialogService& dialogs() override { return m_dialogs; }
    NotificationService& notifications() override { return m_notifications; }
    ShortcutService& shortcuts() override { return m_shortcuts; }
    BrowserOpener& browser() override { return m_browser; }
    SystemLauncher& launcher() override { return m_launcher; }
    MenuService& menus() override { return m_menus; }
    PdfRenderer& pdf_renderer() override { return m_pdf_renderer; }

private:
    void begin() override
    {
        std::lock_guard lock(m_mutex);
        ++m_pending;
    }
    void end() override { finish_one(); }

    // Wakes the loop when it sleeps in poll(); a loop that is running sees the change before it sleeps again.
    // Holds m_mutex.
    void wake_loop()
    {
        if (!m_sleeping || m_wake_fd < 0)
            return;
        m_sleeping = false;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(m_wake_fd, &one, sizeof one);
    }

    // Reads what the input holds now (one read(), which poll() said will not block) and handles each line it
    // completes. Reads with explicit lengths (a NUL byte is a byte like any other). A line longer than
    // kMaxLineBytes keeps only its first kMaxLineBytes bytes, to name the call in its error reply. Loop thread.
    void read_input(int fd)
    {
        char buffer[65536];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        m_out->set_batching(true);
        if (got <= 0) {
            if (!m_line.empty() || m_overlong)
                submit_line();
            std::lock_guard lock(m_mutex);
            m_input_ended = true;
        } else {
            std::string_view chunk(buffer, static_cast<std::size_t>(got));
            for (;;) {
                auto newline = chunk.find('\n');
                auto piece = chunk.substr(0, newline);
                std::size_t room = kMaxLineBytes - m_line.size();
                if (piece.size() > room)
                    m_overlong = true;
                m_line.append(piece.substr(0, std::min(room, piece.size())));
                if (newline == std::string_view::npos)
                    break;
                submit_line();
                chunk.remove_prefix(newline + 1);
            }
        }
        m_out->set_batching(false);
    }

    // Handles the line read so far and starts the next one. A blank line is passed over.
    void submit_line()
    {
        std::string line = std::move(m_line);
        const bool overlong = m_overlong;
        m_line.clear();
        m_overlong = false;
        if (!overlong && !line.empty() && line.back() == '\r')
            line.pop_back();
        if (!overlong && line.find_first_not_of(" \t") == std::string::npos)
            return;
        {
            std::lock_guard lock(m_mutex);
            ++m_pending;
        }
        handle_line(std::move(line), overlong);
    }

    void finish_one()
    {
        std::lock_guard lock(m_mutex);
        --m_pending;
        // The loop waits on the count only to quit after the input ended; waking it for every reply would cost a
        // thread hop per call.
        if (m_input_ended && m_pending == 0)
            wake_loop();
    }

    // An error line for a message that is not a call; it names the call when the id could be read.
    void refuse_line(const std::optional<Json>& id, const std::string& why)
    {
        std::string text = "invalid command message: " + why;
        m_out->line(id ? Json { { "id", *id }, { "error", text } } : Json { { "error", text } });
        finish_one();
    }

    void handle_line(std::string text, bool overlong)
    {
        if (overlong) {
            refuse_line(scan_scalar_id(text), "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
            return;
        }
        if (text.find('\0') != std::string::npos) {
            refuse_line(scan_scalar_id(text), "the line holds a NUL byte");
            return;
        }
        auto parsed = core::parse_strict_json(text);
        if (!parsed) {
            // The strict reader refused it: the id is taken from a bounded scan of the text, never a second parse.
            refuse_line(scan_scalar_id(text), parsed.error().text());
            return;
        }
        if (!parsed->is_object()) {
            refuse_line(std::nullopt, "not an object");
            return;
        }
        auto& message = *parsed;
        if (message.contains("control")) {
            handle_control(message);
            finish_one();
            return;
        }
        Json id = message.contains("id") ? message["id"] : Json();
        if (id.is_structured()) {
            refuse_line(std::nullopt, "\"id\" must be a number, a string, true, false or null");
            return;
        }
        if (!message.contains("cmd") || !message["cmd"].is_string()) {
            refuse_line(id, "\"cmd\" must be a string");
            return;
        }
        // Who calls is decided by these members alone: one of the wrong type is refused, never taken for the
        // default caller (a local page of the main web view).
        for (const char* member : { "webview", "window", "url" }) {
            if (message.contains(member) && !message[member].is_string()) {
                refuse_line(id, "\"" + std::string(member) + "\" must be a string");
                return;
            }
        }
        if (message.contains("main_frame") && !message["main_frame"].is_boolean()) {
            refuse_line(id, "\"main_frame\" must be true or false");
            return;
        }

        InvokeRequest request;
        request.command = message["cmd"].get<std::string>();
        request.args = message.contains("args") ? std::move(message["args"]) : Json::object();
        request.caller.webview_label = text_member(message, "webview", std::string(kMainWindowLabel));
        if (message.contains("window")) {
            request.caller.window_label = text_member(message, "window", "");
        } else if (auto webview = m_app.webview(request.caller.webview_label)) {
            request.caller.window_label = webview->window_label();
        } else {
            request.caller.window_label = request.caller.webview_label;
        }
        request.caller.source.url = text_member(message, "url", std::string(kLocalOrigin) + "/index.html");
        request.caller.source.main_frame = !message.contains("main_frame") || message["main_frame"] != false;
        request.caller.source.local = is_local_caller(request.caller.source.url, request.caller.source.main_frame);
        if (!request.caller.source.local)
            request.caller.source.origin = m_origins.origin_of(request.caller.source.url);

        // A reply may come after the backend is gone (a task still running when the loop ended): its line is still
        // written, and the count of open calls is kept only while there is a backend to keep it.
        auto alive = m_lifetime.handle();
        request.responder = Responder([this, alive, out = m_out, id = std::move(id)](bool ok, std::string payload) {
            std::string line;
            line.reserve(payload.size() + 32);
            line.append("{\"id\":").append(id.dump());
            if (ok)
                line.append(",\"ok\":").append(payload).append("}");
            else
                line.append(",\"error\":")
                    .append(Json(payload).dump(-1, ' ', false, Json::error_handler_t::replace))
                    .append("}");
            out->raw_line(line);
            alive.run([this] { finish_one(); });
        });
        m_app.dispatch_invoke(std::move(request));
    }

    void handle_control(const Json& message)
    {
        auto verb = text_member(message, "control", "");
        if (verb == "press_shortcut") {
            auto shortcut = parse_shortcut(text_member(message, "shortcut", ""));
            if (shortcut)
                m_shortcuts.press(*shortcut);
            else
                m_out->line(Json { { "error", "invalid control message: " + shortcut.error().text() } });
        } else if (verb == "navigate" || verb == "open_window") {
            // A page's navigation, as a user's click ("user_gesture": true) or a script makes it, in the top frame or
            // ("main_frame": false) a frame; or its window.open.
            auto label = text_member(message, "webview", std::string(kMainWindowLabel));
            auto webview = std::dynamic_pointer_cast<HeadlessWebview>(m_app.webview(label));
            auto url = text_member(message, "url", "");
            if (!webview) {
                m_out->line(Json { { "error", "invalid control message: no web view \"" + label + "\"" } });
            } else if (!core::parse_absolute_url(url)) {
                m_out->line(Json { { "error", "invalid control message: \"url\" must be an absolute URL" } });
            } else if (verb == "open_window") {
                webview->open_window(url);
            } else {
                webview->load(NavigationRequest {
                    url, bool_member(message, "main_frame", true), bool_member(message, "user_gesture", false) });
            }
        } else if (verb == "download" || verb == "download_finished") {
            // A download the page starts in a web view, and its end (the test has written the file, or it failed).
            auto label = text_member(message, "webview", std::string(kMainWindowLabel));
            auto webview = std::dynamic_pointer_cast<HeadlessWebview>(m_app.webview(label));
            if (!webview) {
                m_out->line(Json { { "error", "invalid control message: no web view \"" + label + "\"" } });
            } else if (verb == "download") {
                webview->start_download(
                    text_member(message, "url", ""), text_member(message, "suggested_file_name", ""));
            } else {
                std::optional<std::string> path;
                if (message.contains("path"))
                    path = text_member(message, "path", "");
                auto finished = webview->finish_download(text_member(message, "id", ""),
                    bool_member(message, "success", false), path, text_member(message, "error", "the download failed"));
                if (!finished)
                    m_out->line(Json { { "error", "invalid control message: " + finished.error().text() } });
            }
        } else if (verb == "click_menu") {
            // A user choosing an item of the tray icon's menu ("tray": its id) or of a window's menu bar.
            auto clicked = m_menus.click(
                text_member(message, "tray", ""), text_member(message, "window", ""), text_member(message, "item", ""));
            if (!clicked)
                m_out->line(Json { { "error", "invalid control message: " + clicked.error().text() } });
        } else if (verb == "press_accelerator") {
            // A user pressing a key combination in a window: the accelerator of its menu bar's item, if any.
            auto accelerator = parse_shortcut(text_member(message, "accelerator", ""));
            auto pressed = accelerator
                ? m_menus.press_accelerator(text_member(message, "window", std::string(kMainWindowLabel)), *accelerator)
                : Result<void>(fail(accelerator.error()));
            if (!pressed)
                m_out->line(Json { { "error", "invalid control message: " + pressed.error().text() } });
        } else if (verb == "pdf_render_finished") {
            // A PDF render ends: the test wrote its file at the render's temporary path, or it failed.
            auto finished = m_pdf_renderer.finish(text_member(message, "id", ""),
                bool_member(message, "success", false), text_member(message, "error", "the PDF render failed"));
            if (!finished)
                m_out->line(Json { { "error", "invalid control message: " + finished.error().text() } });
        } else if (verb == "pointer") {
            auto x = message.find("x");
            auto y = message.find("y");
            if (x == message.end() || y == message.end() || !x->is_number_integer() || !y->is_number_integer())
                m_out->line(Json { { "error", "invalid control message: \"x\" and \"y\" must be integers" } });
            else
                m_pointer = std::pair { x->get<int>(), y->get<int>() };
        } else if (verb == "close_window") {
            if (auto window = m_app.window(text_member(message, "window", "")))
                (void)window->close();
        } else {
            m_out->line(Json { { "error", "invalid control message: unknown control \"" + verb + "\"" } });
        }
    }

    static bool bool_member(const Json& object, const char* key, bool fallback)
    {
        auto it = object.find(key);
        if (it == object.end() || !it->is_boolean())
            return fallback;
        return it->get<bool>();
    }

    static std::string text_member(const Json& object, const char* key, std::string fallback)
    {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            return fallback;
        return it->get<std::string>();
    }

    Options m_options;
    std::shared_ptr<Output> m_out;
    std::shared_ptr<OutstandingLink> m_outstanding;
    HeadlessDialogs m_dialogs;
    HeadlessNotifications m_notifications;
    HeadlessShortcuts m_shortcuts;
    HeadlessBrowser m_browser;
    HeadlessLauncher m_launcher;
    HeadlessMenus m_menus;
    HeadlessPdfRenderer m_pdf_renderer;

    App m_app;
    PageOriginCache m_origins; // main thread
    std::optional<std::pair<int, int>> m_pointer; // main thread
    std::thread::id m_main_thread;
    std::string m_line; // the input line read so far; loop thread
    bool m_overlong { false }; // whether that line was cut at kMaxLineBytes; loop thread
    int m_wake_fd { -1 }; // an eventfd: written to wake the loop from poll()
    int m_wake_error { 0 }; // errno of its creation when that failed
    std::mutex m_mutex; // guards the members below
    std::vector<std::function<void()>> m_queue;
    std::optional<int> m_exit_code;
    bool m_input_ended { false };
    bool m_sleeping { false }; // the loop is in poll() or about to enter it
    long m_pending { 0 };
    // Last: ended first, before the members late replies touch.
    core::Lifetime m_lifetime;
};

} // namespace

std::unique_ptr<Backend> make_backend(Options options)
{
    return std::make_unique<HeadlessBackend>(std::move(options));
}

} // namespace zelvo::shell::headless
