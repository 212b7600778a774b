#include "shell/headless/headless_backend.h"

#include "core/json.h"
#include "core/url.h"
#include "shell/app.h"
#include "shell/app_inner.h"
#include "shell/local_pages.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>

namespace zelvo::shell::headless {

namespace {

using core::Json;

// Whole lines to the output, from any thread.
class Output {
public:
    explicit Output(FILE* file)
        : m_file(file)
    {
    }
    void line(const Json& value)
    {
        auto text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        raw_line(text);
    }
    void raw_line(std::string_view text)
    {
        std::lock_guard lock(m_mutex);
        std::fwrite(text.data(), 1, text.size(), m_file);
        std::fputc('\n', m_file);
        if (!m_batching)
            std::fflush(m_file);
    }
    // While the loop drains a burst of work, lines are flushed once at its end instead of one by one.
    void set_batching(bool on)
    {
        std::lock_guard lock(m_mutex);
        m_batching = on;
        if (!on)
            std::fflush(m_file);
    }

private:
    std::mutex m_mutex;
    FILE* m_file;
    bool m_batching { false };
};

class HeadlessWindow final : public Window {
public:
    HeadlessWindow(std::shared_ptr<Output> out, WindowSpec spec)
        : m_out(std::move(out))
        , m_spec(std::move(spec))
        , m_visible(m_spec.visible)
    {
    }
    const std::string& label() const override { return m_spec.label; }
    Result<void> show() override
    {
        m_visible = true;
        report("shown");
        return {};
    }
    Result<void> hide() override
    {
        m_visible = false;
        report("hidden");
        return {};
    }
    Result<void> set_focus() override
    {
        report("focused");
        return {};
    }
    Result<void> unminimize() override
    {
        m_minimized = false;
        report("unminimized");
        return {};
    }
    Result<void> close() override
    {
        bool prevent = false;
        if (m_handler) {
            WindowEvent event { WindowEventKind::CloseRequested, m_spec.label, &prevent };
            m_handler(event);
        }
        if (prevent)
            return {};
        m_closed = true;
        report("closed");
        if (m_on_closed)
            m_on_closed();
        return {};
    }
    Result<void> set_title(std::string_view title) override
    {
        m_spec.title = std::string(title);
        return {};
    }
    Result<bool> is_visible() const override { return m_visible; }
    Result<bool> is_minimized() const override { return m_minimized; }
    void on_window_event(std::function<void(WindowEvent&)> handler) override { m_handler = std::move(handler); }

    void set_on_closed(std::function<void()> callback) { m_on_closed = std::move(callback); }

private:
    void report(const char* verb) { m_out->line(Json { { "window", m_spec.label }, { verb, true } }); }

    std::shared_ptr<Output> m_out;
    WindowSpec m_spec;
    bool m_visible;
    bool m_minimized { false };
    bool m_closed { false };
    std::function<void(WindowEvent&)> m_handler;
    std::function<void()> m_on_closed;
};

class HeadlessWebview final : public Webview {
public:
    HeadlessWebview(std::shared_ptr<Output> out, std::string window_label, WebviewSpec spec)
        : m_out(std::move(out))
        , m_window_label(std::move(window_label))
        , m_spec(std::move(spec))
        , m_url(resolve_page_url(m_spec.url))
    {
    }
    const std::string& label() const override { return m_spec.label; }
    const std::string& window_label() const override { return m_window_label; }
    Result<std::string> url() const override
    {
        std::lock_guard lock(m_mutex);
        return m_url;
    }
    Result<void> navigate(std::string_view url) override
    {
        auto parsed = core::parse_absolute_url(url);
        if (!parsed)
            return fail(parsed.error().with_context("invalid URL"));
        {
            std::lock_guard lock(m_mutex);
            m_url = std::string(url);
        }
        m_out->line(Json { { "webview", m_spec.label }, { "navigated", std::string(url) } });
        if (m_spec.on_page_loaded)
            m_spec.on_page_loaded(std::string(url));
        return {};
    }
    Result<void> set_visible(bool visible) override
    {
        m_out->line(Json { { "webview", m_spec.label }, { visible ? "shown" : "hidden", true } });
        return {};
    }
    Result<void> set_focus() override
    {
        m_out->line(Json { { "webview", m_spec.label }, { "focused", true } });
        return {};
    }
    Result<void> set_bounds(const Bounds&) override { return {}; }
    void deliver_event(std::string_view event, const std::string& payload_json) override
    {
        std::string line;
        line.reserve(payload_json.size() + event.size() + m_spec.label.size() + 48);
        line.append("{\"event\":").append(Json(std::string(event)).dump());
        line.append(",\"payload\":").append(payload_json);
        line.append(",\"webview\":").append(Json(m_spec.label).dump()).append("}");
        m_out->raw_line(line);
    }

private:
    std::shared_ptr<Output> m_out;
    std::string m_window_label;
    WebviewSpec m_spec;
    mutable std::mutex m_mutex;
    std::string m_url;
};

class HeadlessDialogs final : public DialogService {
public:
    HeadlessDialogs(std::shared_ptr<Output> out, std::vector<bool> answers, std::vector<std::string> picks)
        : m_out(std::move(out))
        , m_answers(answers.begin(), answers.end())
        , m_picks(picks.begin(), picks.end())
    {
    }
    void show_message(MessageDialog dialog, std::function<void(bool)> done) override
    {
        static constexpr const char* kinds[] = { "info", "warning", "error" };
        m_out->line(Json { { "dialog",
            Json { { "title", dialog.title }, { "message", dialog.message },
                { "kind", kinds[static_cast<int>(dialog.kind)] }, { "buttons", dialog.buttons } } } });
        bool answer = false;
        {
            std::lock_guard lock(m_mutex);
            if (!m_answers.empty()) {
                answer = m_answers.front();
                m_answers.pop_front();
            }
        }
        // The answer arrives on a thread of its own, as a user's click would arrive later.
        std::thread([done = std::move(done), answer] {
            pthread_setname_np(pthread_self(), "zv-dialog-reply");
            done(answer);
        }).detach();
    }
    void pick_files(FileDialog dialog, std::function<void(std::vector<std::string>)> done) override
    {
        m_out->line(Json { { "file_dialog", Json { { "title", dialog.title }, { "directory", dialog.directory } } } });
        std::vector<std::string> picked;
        {
            std::lock_guard lock(m_mutex);
            if (!m_picks.empty()) {
                picked.push_back(m_picks.front());
                m_picks.pop_front();
            }
        }
        std::thread([done = std::move(done), picked = std::move(picked)] {
            pthread_setname_np(pthread_self(), "zv-dialog-reply");
            done(picked);
        }).detach();
    }

private:
    std::shared_ptr<Output> m_out;
    std::mutex m_mutex;
    std::deque<bool> m_answers;
    std::deque<std::string> m_picks;
};

class HeadlessNotifications final : public NotificationService {
public:
    explicit HeadlessNotifications(std::shared_ptr<Output> out)
        : m_out(std::move(out))
    {
    }
    Result<void> show(const Notification& notification) override
    {
        m_out->line(Json { { "notification", Json { { "title", notification.title }, { "body", notification.body } } } });
        return {};
    }
    std::string permission_state() override { return "granted"; }

private:
    std::shared_ptr<Output> m_out;
};

class HeadlessShortcuts final : public ShortcutService {
public:
    HeadlessShortcuts(std::shared_ptr<Output> out, bool available, std::vector<std::string> refused)
        : m_out(std::move(out))
        , m_available(available)
        , m_refused(refused.begin(), refused.end())
    {
    }
    bool available() const override { return m_available; }
    Result<void> register_shortcut(const Shortcut& shortcut) override
    {
        if (!m_available)
            return fail("global shortcuts are not running");
        auto text = shortcut.to_string();
        std::lock_guard lock(m_mutex);
        if (m_refused.contains(text))
            return fail("the system refused the hot key " + text);
        if (!m_registered.insert(text).second)
            return fail("the hot key " + text + " is already registered");
        m_out->line(Json { { "shortcut_registered", text } });
        return {};
    }
    Result<void> unregister_shortcut(const Shortcut& shortcut) override
    {
        auto text = shortcut.to_string();
        std::lock_guard lock(m_mutex);
        if (m_registered.erase(text) == 0)
            return fail("the hot key " + text + " is not registered");
        m_out->line(Json { { "shortcut_unregistered", text } });
        return {};
    }
    bool is_registered(const Shortcut& shortcut) const override
    {
        std::lock_guard lock(m_mutex);
        return m_registered.contains(shortcut.to_string());
    }
    void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override
    {
        std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
    }
    // A user pressing and releasing a hot key; called on the main thread.
    void press(const Shortcut& shortcut)
    {
        std::function<void(const Shortcut&, ShortcutState)> handler;
        {
            std::lock_guard lock(m_mutex);
            if (!m_registered.contains(shortcut.to_string()))
                return;
            handler = m_handler;
        }
        if (handler) {
            handler(shortcut, ShortcutState::Pressed);
            handler(shortcut, ShortcutState::Released);
        }
    }

private:
    std::shared_ptr<Output> m_out;
    bool m_available;
    std::set<std::string> m_refused;
    mutable std::mutex m_mutex;
    std::set<std::string> m_registered;
    std::function<void(const Shortcut&, ShortcutState)> m_handler;
};

class HeadlessBrowser final : public BrowserOpener {
public:
    HeadlessBrowser(std::shared_ptr<Output> out, std::optional<std::string> failure)
        : m_out(std::move(out))
        , m_failure(std::move(failure))
    {
    }
    Result<void> open(const std::string& url) override
    {
        if (m_failure)
            return fail(*m_failure);
        m_out->line(Json { { "open_browser", url } });
        return {};
    }

private:
    std::shared_ptr<Output> m_out;
    std::optional<std::string> m_failure;
};

class HeadlessLauncher final : public SystemLauncher {
public:
    explicit HeadlessLauncher(std::shared_ptr<Output> out)
        : m_out(std::move(out))
    {
    }
    Result<void> open_notification_settings() override
    {
        m_out->line(Json { { "launch", "notification-settings" } });
        return {};
    }

private:
    std::shared_ptr<Output> m_out;
};

class HeadlessBackend final : public Backend {
public:
    explicit HeadlessBackend(Options options)
        : m_options(std::move(options))
        , m_out(std::make_shared<Output>(m_options.output))
        , m_dialogs(m_out, m_options.dialog_answers, m_options.picked_paths)
        , m_notifications(m_out)
        , m_shortcuts(m_out, !m_options.shortcuts_unavailable, m_options.refused_shortcuts)
        , m_browser(m_out, m_options.browser_failure)
        , m_launcher(m_out)
    {
    }

    int run(const App& app, std::function<void()> on_ready) override
    {
        m_main_thread = std::this_thread::get_id();
        app.inner()->on_state_managed = [out = m_out](std::string_view name) {
            out->line(Json { { "managed", std::string(name) } });
        };
        m_app = app;
        post(std::move(on_ready));
        std::thread([this] {
            pthread_setname_np(pthread_self(), "zv-stdin-reader");
            read_input();
        }).detach();

        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [&] { return m_exit_code || !m_queue.empty() || (m_input_ended && m_pending == 0); });
            if (m_exit_code)
                break;
            if (m_queue.empty()) {
                // Input ended and every call has its reply: an ordinary quit.
                m_exit_code = 0;
                break;
            }
            auto batch = std::move(m_queue);
            m_queue.clear();
            lock.unlock();
            m_out->set_batching(true);
            for (auto& work : batch)
                work();
            m_out->set_batching(false);
            lock.lock();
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
        m_cv.notify_all();
    }

    void post(std::function<void()> work) override
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(work));
        m_cv.notify_all();
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == m_main_thread; }

    Result<std::shared_ptr<Window>> create_window(const App& app, const WindowSpec& spec) override
    {
        auto window = std::make_shared<HeadlessWindow>(m_out, spec);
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
        return std::static_pointer_cast<Webview>(webview);
    }

    DialogService& dialogs() override { return m_dialogs; }
    NotificationService& notifications() override { return m_notifications; }
    ShortcutService& shortcuts() override { return m_shortcuts; }
    BrowserOpener& browser() override { return m_browser; }
    SystemLauncher& launcher() override { return m_launcher; }

private:
    void read_input()
    {
        std::string line;
        char buffer[65536];
        while (std::fgets(buffer, sizeof buffer, m_options.input)) {
            line.append(buffer);
            if (line.empty() || line.back() != '\n')
                continue;   // a line longer than the buffer: keep reading it
            line.pop_back();
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.find_first_not_of(" \t") != std::string::npos) {
                {
                    std::lock_guard lock(m_mutex);
                    ++m_pending;
                }
                post([this, text = std::move(line)]() mutable { handle_line(std::move(text)); });
            }
            line.clear();
        }
        if (!line.empty()) {
            std::lock_guard lock(m_mutex);
            ++m_pending;
            m_queue.push_back([this, text = std::move(line)]() mutable { handle_line(std::move(text)); });
        }
        std::lock_guard lock(m_mutex);
        m_input_ended = true;
        m_cv.notify_all();
    }

    void finish_one()
    {
        std::lock_guard lock(m_mutex);
        --m_pending;
        // The loop waits on the count only to quit after the input ended; waking it for every reply would cost a
        // thread hop per call.
        if (m_input_ended && m_pending == 0)
            m_cv.notify_all();
    }

    void handle_line(std::string text)
    {
        auto parsed = core::parse_strict_json(text);
        if (!parsed || !parsed->is_object()) {
            Json reply { { "error", "invalid command message: " + (parsed ? std::string("not an object") : parsed.error().text()) } };
            // Name the call when its id can still be read.
            auto loose = Json::parse(text, nullptr, false);
            if (!loose.is_discarded() && loose.is_object() && loose.contains("id"))
                reply = Json { { "id", loose["id"] }, { "error", reply["error"] } };
            m_out->line(reply);
            finish_one();
            return;
        }
        auto& message = *parsed;
        if (message.contains("control")) {
            handle_control(message);
            finish_one();
            return;
        }
        Json id = message.contains("id") ? message["id"] : Json();
        if (!message.contains("cmd") || !message["cmd"].is_string()) {
            m_out->line(Json { { "id", id }, { "error", "invalid command message: \"cmd\" must be a string" } });
            finish_one();
            return;
        }

        InvokeRequest request;
        request.command = message["cmd"].get<std::string>();
        request.args = message.contains("args") ? std::move(message["args"]) : Json::object();
        request.caller.webview_label = text_member(message, "webview", "zelvo-window");
        if (message.contains("window")) {
            request.caller.window_label = text_member(message, "window", "");
        } else if (auto webview = m_app.webview(request.caller.webview_label)) {
            request.caller.window_label = webview->window_label();
        } else {
            request.caller.window_label = request.caller.webview_label;
        }
        request.caller.source.url = text_member(message, "url", std::string(kLocalOrigin) + "/index.html");
        request.caller.source.local = is_local_page_url(request.caller.source.url);
        if (!request.caller.source.local)
            request.caller.source.origin = m_origins.origin_of(request.caller.source.url);
        request.caller.source.main_frame = !message.contains("main_frame") || message["main_frame"] != false;

        request.responder = Responder([this, out = m_out, id = std::move(id)](bool ok, std::string payload) {
            std::string line;
            line.reserve(payload.size() + 32);
            line.append("{\"id\":").append(id.dump());
            if (ok)
                line.append(",\"ok\":").append(payload).append("}");
            else
                line.append(",\"error\":").append(Json(payload).dump(-1, ' ', false, Json::error_handler_t::replace)).append("}");
            out->raw_line(line);
            finish_one();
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
        } else if (verb == "close_window") {
            if (auto window = m_app.window(text_member(message, "window", "")))
                (void)window->close();
        } else {
            m_out->line(Json { { "error", "invalid control message: unknown control \"" + verb + "\"" } });
        }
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
    HeadlessDialogs m_dialogs;
    HeadlessNotifications m_notifications;
    HeadlessShortcuts m_shortcuts;
    HeadlessBrowser m_browser;
    HeadlessLauncher m_launcher;

    App m_app;
    PageOriginCache m_origins; // main thread
    std::thread::id m_main_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::function<void()>> m_queue;
    std::optional<int> m_exit_code;
    bool m_input_ended { false };
    long m_pending { 0 };
};

} // namespace

std::unique_ptr<Backend> make_backend(Options options)
{
    return std::make_unique<HeadlessBackend>(std::move(options));
}

} // namespace zelvo::shell::headless
