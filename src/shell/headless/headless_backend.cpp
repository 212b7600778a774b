#include "shell/headless/headless_backend.h"

#include "core/json.h"
#include "core/lifetime.h"
#include "core/url.h"
#include "shell/app.h"
#include "shell/app_inner.h"
#include "shell/local_pages.h"
#include "shell/window_labels.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zelvo::shell::headless {

namespace {

using core::Json;

// The longest input line that is read as a call; a longer one gets an error line.
constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

bool is_json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the string token that starts at text[at] (a '"'), one past its closing quote; npos when the text
// ends first.
std::size_t string_token_end(std::string_view text, std::size_t at)
{
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// The end of the value that starts at text[at]: a string, an object or array (nested values are counted, not
// descended into), or a literal up to the next delimiter. npos when the text ends first.
std::size_t value_end(std::string_view text, std::size_t at)
{
    if (at >= text.size())
        return std::string_view::npos;
    if (text[at] == '"')
        return string_token_end(text, at);
    if (text[at] == '{' || text[at] == '[') {
        std::size_t depth = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            char c = text[i];
            if (c == '"') {
                i = string_token_end(text, i);
                if (i == std::string_view::npos)
                    return i;
                --i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return std::string_view::npos;
    }
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_json_space(text[i]))
        ++i;
    return i;
}

// The member "id" of a line that is meant to be a JSON object but was refused, found without building the object:
// one pass over the text, no recursion and no copy of nested values, so a hostile line costs time linear in its
// length. The id counts only when it is a scalar (number, string, true, false, null) and the member appears once
// in the part of the text that reads as an object; the text may be cut off or broken after it.
std::optional<Json> scan_scalar_id(std::string_view text)
{
    std::optional<Json> id;
    bool ambiguous = false;
    std::size_t at = 0;
    auto skip_space = [&] {
        while (at < text.size() && is_json_space(text[at]))
            ++at;
    };
    skip_space();
    if (at >= text.size() || text[at] != '{')
        return std::nullopt;
    ++at;
    for (;;) {
        skip_space();
        if (at >= text.size() || text[at] != '"')
            break;
        std::size_t key_end = string_token_end(text, at);
        if (key_end == std::string_view::npos)
            break;
        auto key = core::parse_strict_json(text.substr(at, key_end - at));
        at = key_end;
        skip_space();
        if (at >= text.size() || text[at] != ':')
            break;
        ++at;
        skip_space();
        std::size_t end = value_end(text, at);
        if (end == std::string_view::npos || end == at)
            break;
        if (key && *key == "id") {
            auto value = core::parse_strict_json(text.substr(at, end - at));
            if (id || !value || value->is_structured())
                ambiguous = true;
            else
                id = std::move(*value);
        }
        at = end;
        skip_space();
        if (at >= text.size() || text[at] != ',')
            break;
        ++at;
    }
    if (ambiguous)
        return std::nullopt;
    return id;
}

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
    // A window lies on the first monitor, centred when its WindowSpec asks for it.
    HeadlessWindow(std::shared_ptr<Output> out, WindowSpec spec, std::vector<Monitor> monitors)
        : m_out(std::move(out))
        , m_spec(std::move(spec))
        , m_visible(m_spec.visible)
        , m_monitors(std::move(monitors))
    {
        if (!m_monitors.empty() && m_spec.center) {
            const auto& area = m_monitors.front().rect;
            m_x = area.x + (area.width - m_spec.width) / 2;
            m_y = area.y + (area.height - m_spec.height) / 2;
        }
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
    Result<bool> is_enabled() const override { return true; }
    Result<Bounds> inner_size() const override { return Bounds { 0, 0, m_spec.width, m_spec.height }; }
    Result<bool> is_dark() const override { return false; }
    Result<Bounds> outer_bounds() const override { return Bounds { m_x, m_y, m_spec.width, m_spec.height }; }
    Result<void> move_to(int x, int y) override
    {
        m_x = x;
        m_y = y;
        m_out->line(Json { { "window", m_spec.label }, { "moved", Json::array({ x, y }) } });
        return {};
    }
    Result<void> set_always_on_top(bool on_top) override
    {
        m_spec.always_on_top = on_top;
        return {};
    }
    // The monitor that holds the window's top-left corner.
    Result<std::optional<Monitor>> monitor() const override
    {
        for (const auto& monitor : m_monitors) {
            const auto& r = monitor.rect;
            if (m_x >= r.x && m_x < r.x + r.width && m_y >= r.y && m_y < r.y + r.height)
                return std::optional<Monitor>(monitor);
        }
        return std::optional<Monitor>();
    }
    void on_window_event(std::function<void(WindowEvent&)> handler) override { m_handler = std::move(handler); }

    void set_on_closed(std::function<void()> callback) { m_on_closed = std::move(callback); }

private:
    void report(const char* verb) { m_out->line(Json { { "window", m_spec.label }, { verb, true } }); }

    std::shared_ptr<Output> m_out;
    WindowSpec m_spec;
    bool m_visible;
    bool m_minimized { false };
    bool m_closed { false };
    std::vector<Monitor> m_monitors;
    int m_x { 0 };
    int m_y { 0 };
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
    // The owner's navigation: it passes the owner's hooks as a script-driven top-level navigation would.
    Result<void> navigate(std::string_view url) override
    {
        auto parsed = core::parse_absolute_url(url);
        if (!parsed)
            return fail(parsed.error().with_context("invalid URL"));
        load(NavigationRequest { std::string(url), true, false });
        return {};
    }

    // A navigation as WebKitGTK decides it: the navigation hook first (it cannot tell a frame from the top frame),
    // then, for what it allowed, the response hook with the true frame. A loaded top-frame document becomes the
    // view's URL ("navigated"); a frame's document only reports "frame_loaded"; a refusal reports "refused".
    // Main thread.
    void load(NavigationRequest request)
    {
        const bool main_frame = request.main_frame;
        request.main_frame = true;
        bool allowed = !m_spec.on_navigation || m_spec.on_navigation(request) == NavigationDecision::Allow;
        if (allowed && m_spec.on_response) {
            request.main_frame = main_frame;
            request.user_gesture = false;
            allowed = m_spec.on_response(request) == NavigationDecision::Allow;
        }
        if (!allowed) {
            m_out->line(Json { { "webview", m_spec.label }, { "refused", request.url } });
            return;
        }
        if (!main_frame) {
            m_out->line(Json { { "webview", m_spec.label }, { "frame_loaded", request.url } });
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_url = request.url;
        }
        m_out->line(Json { { "webview", m_spec.label }, { "navigated", request.url } });
        if (m_spec.on_page_loaded)
            m_spec.on_page_loaded(request.url);
    }

    // A page's window.open or a link with a target. Main thread.
    void open_window(const std::string& url)
    {
        if (m_spec.on_new_window)
            m_spec.on_new_window(NewWindowRequest { url });
        m_out->line(Json { { "webview", m_spec.label }, { "new_window_refused", url } });
    }

    // The first page passes the hooks as every later one does; until then the view shows nothing.
    bool governed() const { return m_spec.on_navigation || m_spec.on_response; }
    const std::string& first_url() const { return m_spec.url; }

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
    Result<void> evaluate_script(std::string_view script) override
    {
        m_out->line(Json { { "webview", m_spec.label }, { "script", std::string(script) } });
        return {};
    }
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

// Work that keeps the loop from its ordinary quit at the end of the input: calls without their reply, and dialogs
// whose answer has not yet been handled.
class Outstanding {
public:
    virtual void begin() = 0;
    virtual void end() = 0;

protected:
    ~Outstanding() = default;
};

// How a dialog's answer thread, which may outlive the backend, reaches its count: the backend cuts the link when
// it goes, and waits for a call under way.
class OutstandingLink {
public:
    explicit OutstandingLink(Outstanding& target)
        : m_target(&target)
    {
    }
    void begin()
    {
        std::lock_guard lock(m_mutex);
        if (m_target)
            m_target->begin();
    }
    void end()
    {
        std::lock_guard lock(m_mutex);
        if (m_target)
            m_target->end();
    }
    void cut()
    {
        std::lock_guard lock(m_mutex);
        m_target = nullptr;
    }

private:
    std::mutex m_mutex;
    Outstanding* m_target;
};

class HeadlessDialogs final : public DialogService {
public:
    HeadlessDialogs(std::shared_ptr<Output> out, std::vector<bool> answers, std::vector<std::string> picks,
        std::shared_ptr<OutstandingLink> outstanding)
        : m_out(std::move(out))
        , m_answers(answers.begin(), answers.end())
        , m_picks(picks.begin(), picks.end())
        , m_outstanding(std::move(outstanding))
    {
    }
    void show_message(MessageDialog dialog, std::function<void(bool)> done) override
    {
        static constexpr const char* kinds[] = { "info", "warning", "error" };
        m_out->line(Json { { "dialog",
            Json { { "title", dialog.title }, { "message", dialog.message },
                { "kind", kinds[static_cast<int>(dialog.kind)] }, { "buttons", dialog.buttons } } } });
        answer_later(std::move(done));
    }
    // {"dialog": {…, "branded": true, "owned": …}}, answered like a message dialog.
    void show_branded(BrandedDialog dialog, std::function<void(Result<bool>)> done) override
    {
        m_out->line(Json { { "dialog",
            Json { { "title", dialog.title }, { "message", dialog.message }, { "buttons", dialog.buttons },
                { "branded", true }, { "owned", dialog.owned } } } });
        answer_later(std::move(done));
    }
    // {"loading_dialog": {…}} when shown, {"loading_dialog_closed": title} when closed. Until it is closed and
    // `gone` has run, the end of the input does not quit.
    std::function<void()> show_loading(LoadingDialogSpec dialog, std::function<void()> gone) override
    {
        m_out->line(Json { { "loading_dialog",
            Json { { "title", dialog.title }, { "message", dialog.message }, { "owned", dialog.owned } } } });
        m_outstanding->begin();
        auto closed = std::make_shared<std::atomic<bool>>(false);
        return [out = m_out, outstanding = m_outstanding, title = dialog.title, gone = std::move(gone), closed] {
            if (closed->exchange(true))
                return;
            out->line(Json { { "loading_dialog_closed", title } });
            std::thread([outstanding, gone] {
                pthread_setname_np(pthread_self(), "zv-dialog-reply");
                gone();
                outstanding->end();
            }).detach();
        };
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
        m_outstanding->begin();
        std::thread([outstanding = m_outstanding, done = std::move(done), picked = std::move(picked)] {
            pthread_setname_np(pthread_self(), "zv-dialog-reply");
            done(picked);
            outstanding->end();
        }).detach();
    }

private:
    // The next scripted answer; false (as closing the dialog) when none is left.
    bool next_answer()
    {
        std::lock_guard lock(m_mutex);
        if (m_answers.empty())
            return false;
        bool answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }

    // Hands the next scripted answer to `done` on a thread of its own, as a user's click would arrive later. Until
    // what the answer does has run (it may end the program with a code of its own), the end of the input does not
    // quit.
    template <typename Done> void answer_later(Done done)
    {
        bool answer = next_answer();
        m_outstanding->begin();
        std::thread([outstanding = m_outstanding, done = std::move(done), answer] {
            pthread_setname_np(pthread_self(), "zv-dialog-reply");
            done(answer);
            outstanding->end();
        }).detach();
    }

    std::shared_ptr<Output> m_out;
    std::mutex m_mutex;
    std::deque<bool> m_answers;
    std::deque<std::string> m_picks;
    std::shared_ptr<OutstandingLink> m_outstanding;
};

class HeadlessNotifications final : public NotificationService {
public:
    explicit HeadlessNotifications(std::shared_ptr<Output> out)
        : m_out(std::move(out))
    {
    }
    Result<void> show(const Notification& notification) override
    {
        m_out->line(
            Json { { "notification", Json { { "title", notification.title }, { "body", notification.body } } } });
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
        request.caller.source.local = is_local_page_url(request.caller.source.url);
        if (!request.caller.source.local)
            request.caller.source.origin = m_origins.origin_of(request.caller.source.url);
        request.caller.source.main_frame = !message.contains("main_frame") || message["main_frame"] != false;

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
