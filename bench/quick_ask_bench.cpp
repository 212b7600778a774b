// Quick ask, second and later use: from the hot key to the question field focused, in the real program on an X
// display. The program is the product's start-up on the GTK backend (tests/app_gui/desktop_harness.cpp) with a
// signed-in user's web application stand-in (tests/app_gui/web_app.py); the hot key is a real key press sent
// through XTest, which the program's global hot-key grab turns into set-up's quick-ask handler.
//
// Run under an X server, e.g.:
//   xvfb-run -a -s "-screen 0 1280x800x24" build/<preset>/bench/quick_ask_bench
// The goal: median under 100 ms (the "median_ms" counter).
//
// Measured per press, with the quick-ask window already made and hidden (after warm-up uses): the time from
// sending Ctrl+L to the moment the quick-ask page, asked again and again through WebKitGTK's remote inspector, is
// shown and focused with its field as the active element and its reveal done. The figure is late by at most one
// inspector round trip. Between presses, Escape puts the window away (as a user does) and the next press waits until
// the window is unmapped; that part is not measured.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kMainTitle = "Zelvo: Your Private AI Assistant";
constexpr const char* kSearchPage = "zelvo://localhost/search.html";

[[noreturn]] void fail(const std::string& text)
{
    throw std::runtime_error(text);
}

// ---- child processes ----

struct Child {
    pid_t pid { -1 };
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// Starts `argv` with `env`; standard output goes to `out_fd` (or stays), standard error to `err_path` when given.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
    const std::string& out_path, const std::string& err_path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    else if (!out_path.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!err_path.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        fail("could not start " + argv[0] + ": " + std::strerror(spawned));
    return pid;
}

// This process's environment less the names in `drop`, plus `add`.
std::vector<std::string> environment(const std::vector<std::string>& drop, const std::vector<std::string>& add)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        bool dropped = std::find(drop.begin(), drop.end(), name) != drop.end();
        bool replaced
            = std::any_of(add.begin(), add.end(), [&](const std::string& a) { return a.starts_with(name + "="); });
        if (!dropped && !replaced)
            env.push_back(text);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

// A folder of this run's own, removed with everything in it.
struct TempHome {
    std::filesystem::path path;
    TempHome()
    {
        char pattern[] = "/tmp/zelvo-quick-ask-bench.XXXXXX";
        if (!mkdtemp(pattern))
            fail("no temporary folder");
        path = pattern;
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// ---- a minimal loopback client for the inspector: one HTTP GET, then a WebSocket of text frames ----

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits until `fd` is readable; false when `deadline` passes first.
bool readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry { fd, POLLIN, 0 };
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

void send_all(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            fail("the inspector connection broke while sending");
        sent += static_cast<size_t>(n);
    }
}

// The inspector's list of pages (an HTML table); empty when it does not answer.
std::string inspector_listing(int port)
{
    int fd = connect_loopback(port);
    if (fd < 0)
        return {};
    send_all(fd, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    std::string body;
    char buffer[8192];
    auto deadline = Clock::now() + 5s;
    while (readable(fd, deadline)) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        body.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return body;
}

// The socket path of the inspectable page at `url`, if the listing has it.
std::optional<std::string> socket_path(const std::string& listing, const std::string& url)
{
    static const std::regex row(R"(<tr>([\s\S]*?)</tr>)");
    static const std::regex address(R"re(class="targeturl">([\s\S]*?)</div>)re");
    static const std::regex path(R"(window\.location\.host \+ '(/socket/[^']+)')");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), row); it != std::sregex_iterator(); ++it) {
        std::string text = (*it)[1];
        std::smatch found_address;
        std::smatch found_path;
        if (std::regex_search(text, found_address, address) && std::regex_search(text, found_path, path)
            && found_address[1] == url)
            return found_path[1];
    }
    return std::nullopt;
}

class WebSocket {
public:
    WebSocket(int port, const std::string& path)
        : m_fd(connect_loopback(port))
    {
        if (m_fd < 0)
            fail("cannot reach the inspector");
        send_all(m_fd,
            "GET " + path
                + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        auto deadline = Clock::now() + 10s;
        while (m_buffer.find("\r\n\r\n") == std::string::npos)
            fill(deadline);
        auto end = m_buffer.find("\r\n\r\n");
        if (m_buffer.substr(0, m_buffer.find("\r\n")).find(" 101 ") == std::string::npos)
            fail("the inspector refused the connection");
        m_buffer.erase(0, end + 4);
    }
    ~WebSocket() { close(m_fd); }
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    void send(const json& message)
    {
        std::string data = message.dump();
        std::string frame(1, '\x81');
        if (data.size() < 126) {
            frame += static_cast<char>(0x80 | data.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>((data.size() >> 8) & 0xff);
            frame += static_cast<char>(data.size() & 0xff);
        }
        const unsigned char mask[4] = { 0x12, 0x34, 0x56, 0x78 };
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (size_t i = 0; i < data.size(); ++i)
            frame += static_cast<char>(data[i] ^ mask[i % 4]);
        send_all(m_fd, frame);
    }

    // The next whole text message; nullopt when `deadline` passes first.
    std::optional<json> receive(Clock::time_point deadline)
    {
        std::string text;
        for (;;) {
            if (!have(2, deadline))
                return std::nullopt;
            auto first = static_cast<unsigned char>(m_buffer[0]);
            uint64_t length = static_cast<unsigned char>(m_buffer[1]) & 0x7f;
            size_t header = 2;
            if (length == 126) {
                if (!have(4, deadline))
                    return std::nullopt;
                length = (uint64_t(static_cast<unsigned char>(m_buffer[2])) << 8)
                    | static_cast<unsigned char>(m_buffer[3]);
                header = 4;
            } else if (length == 127) {
                if (!have(10, deadline))
                    return std::nullopt;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | static_cast<unsigned char>(m_buffer[2 + i]);
                header = 10;
            }
            if (!have(header + length, deadline))
                return std::nullopt;
            std::string payload = m_buffer.substr(header, length);
            m_buffer.erase(0, header + length);
            int opcode = first & 0x0f;
            if (opcode == 8)
                fail("the inspector closed the connection");
            if (opcode == 0 || opcode == 1) {
                text += payload;
                if (first & 0x80)
                    return json::parse(text);
            }
        }
    }

private:
    bool have(size_t count, Clock::time_point deadline)
    {
        while (m_buffer.size() < count)
            if (!fill(deadline))
                return false;
        return true;
    }
    bool fill(Clock::time_point deadline)
    {
        if (!readable(m_fd, deadline))
            return false;
        char chunk[65536];
        ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            fail("the inspector closed the connection");
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int m_fd;
    std::string m_buffer;
};

// ---- X ----

// A top-level window named `name` that is mapped, or 0.
Window shown_window(Display* display, const char* name)
{
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    for (unsigned int i = count; i-- > 0 && !found;) {
        char* title = nullptr;
        if (XFetchName(display, children[i], &title) && title) {
            XWindowAttributes attributes;
            if (std::strcmp(title, name) == 0 && XGetWindowAttributes(display, children[i], &attributes)
                && attributes.map_state == IsViewable)
                found = children[i];
            XFree(title);
        }
    }
    if (children)
        XFree(children);
    return found;
}

void tap(Display* display, std::initializer_list<KeySym> keys)
{
    for (KeySym key : keys)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), True, CurrentTime);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, *it), False, CurrentTime);
    XFlush(display);
}

template <typename Condition> bool wait_until(Condition condition, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// The state in which a use of quick ask is complete: the page is shown, has the keyboard focus with the field as
// its active element, and its reveal has run (the pill is no longer stowed). WebKit marks a page active again
// without any DOM event when its window comes back, so the benchmark asks for this state rather than listening.
constexpr const char* kFieldFocused = "document.visibilityState === 'visible' && document.hasFocus() "
                                      "&& document.activeElement === document.getElementById('search') "
                                      "&& !document.getElementById('pill').classList.contains('stowed')";

// The program with quick ask made once (the first press) and put away again.
class Session {
public:
    Session()
    {
        if (!std::getenv("DISPLAY"))
            fail("no X display: run under xvfb-run");
        const auto& folder = m_temp.path;
        std::filesystem::create_directories(folder / "run");
        chmod((folder / "run").c_str(), 0700);

        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0)
            fail("no pipe");
        m_web_app.pid
            = spawn({ "python3", std::string(ZV_TESTS_DIR) + "/app_gui/web_app.py", (folder / "requests").string() },
                environment({}, {}), pipe_fds[1], "", "");
        close(pipe_fds[1]);
        std::string port;
        char c = 0;
        while (read(pipe_fds[0], &c, 1) == 1 && c != '\n')
            port += c;
        close(pipe_fds[0]);
        if (port.empty())
            fail("the web application stand-in did not start");

        m_inspector = free_port();
        auto home = folder.string();
        m_program.pid = spawn({ ZELVO_DESKTOP_HARNESS_BIN },
            environment({ "ZELVO_E2E_TESTING", "LOCALAPPDATA" },
                { "ZELVO_TEST_WEB_APP=http://127.0.0.1:" + port,
                    "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(m_inspector), "HOME=" + home,
                    "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                    "XDG_RUNTIME_DIR=" + home + "/run" }),
            -1, home + "/stdout.log", home + "/stderr.log");

        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            fail("cannot open the X display");
        // A window listed by XQueryTree may be gone by the next request; Xlib's default handler would end the
        // process on that error, and a window that is gone is simply not shown.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        // The hot key is registered before the main window is shown; start-up has settled once the web application
        // has loaded its frames (it shows and focuses the main window on the way, which would take the focus from a
        // quick ask opened earlier).
        const auto requests = folder / "requests";
        if (!wait_until(
                [&] {
                    if (shown_window(m_display, kMainTitle) == 0)
                        return false;
                    std::ifstream log(requests);
                    std::string line;
                    while (std::getline(log, line))
                        if (line.ends_with("/frame"))
                            return true;
                    return false;
                },
                120s))
            fail("the main window with the web application did not come up (see " + home + "/stderr.log)");

        tap(m_display, { XK_Control_L, XK_l });
        if (!wait_until([&] { return shown_window(m_display, "Search") != 0; }, 60s))
            fail("the first hot-key press showed no Search window");
        std::optional<std::string> path;
        if (!wait_until(
                [&] { return (path = socket_path(inspector_listing(m_inspector), kSearchPage)).has_value(); }, 60s))
            fail("the quick-ask page is not inspectable");
        m_socket = std::make_unique<WebSocket>(m_inspector, *path);
        for (;;) {
            auto message = m_socket->receive(Clock::now() + 30s);
            if (!message)
                fail("the inspector announced no page");
            if (message->value("method", "") == "Target.targetCreated") {
                m_target = (*message)["params"]["targetInfo"]["targetId"];
                break;
            }
        }
        // The page may still be loading; the first use ends, as every later one, with the field focused, and only
        // then is Escape the field's.
        if (!wait_until(
                [&] {
                    return call("Runtime.evaluate",
                               { { "expression",
                                     "document.readyState === 'complete' && (" + std::string(kFieldFocused) + ")" },
                                   { "returnByValue", true } })["result"]
                               .value("value", false)
                        == true;
                },
                60s))
            fail("the first use did not focus the field; the page: " + page_state());
        put_away();
    }

    ~Session()
    {
        m_socket.reset();
        if (m_display)
            XCloseDisplay(m_display);
    }

    // One measured use: the hot key, until the page is in the state of a complete use. The page is asked again at
    // once after each answer, so the figure is late by at most one inspector round trip.
    Clock::duration press()
    {
        auto start = Clock::now();
        tap(m_display, { XK_Control_L, XK_l });
        while (!field_focused()) {
            if (Clock::now() - start > 10s)
                fail("the field was not focused within 10 s of the hot key; the page: " + page_state());
        }
        return Clock::now() - start;
    }

    // Escape in the field, as a user puts quick ask away; returns once the window is unmapped. A focus event that
    // reaches the page just after Escape reveals the pill again, and by the page's rule a reveal cancels the put-away
    // in progress (a user, who is never that quick, would press Escape again): so does this, up to ten times.
    void put_away()
    {
        for (int attempt = 0; attempt < 10; ++attempt) {
            tap(m_display, { XK_Escape });
            if (wait_until([&] { return shown_window(m_display, "Search") == 0; }, 1s))
                return;
        }
        fail("Escape did not put the quick-ask window away; the page: " + page_state() + "; " + x_focus());
    }

private:
    bool field_focused()
    {
        return call("Runtime.evaluate", { { "expression", kFieldFocused }, { "returnByValue", true } })["result"].value(
                   "value", false)
            == true;
    }

    // Which window X gives the keys to, for an error message.
    std::string x_focus()
    {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        char* name = nullptr;
        std::string text = "X focus " + std::to_string(focus);
        if (focus > 1 && XFetchName(m_display, focus, &name) && name) {
            text += std::string(" \"") + name + "\"";
            XFree(name);
        }
        return text + ", Search window " + std::to_string(shown_window(m_display, "Search"));
    }

    // What the page says of its focus, for an error message.
    std::string page_state()
    {
        return call("Runtime.evaluate",
            { { "expression",
                  "JSON.stringify({ focused: document.hasFocus(), active: document.activeElement?.id, "
                  "pill: document.getElementById('pill').className, visibility: document.visibilityState })" },
                { "returnByValue", true } })["result"]
            .value("value", "");
    }

    // The page's message inside an inspector message, if it is one.
    std::optional<json> from_target(const json& message) const
    {
        if (message.value("method", "") != "Target.dispatchMessageFromTarget")
            return std::nullopt;
        return json::parse(message["params"]["message"].get<std::string>());
    }

    // A command to the page; its result (fails on an error).
    json call(const std::string& method, const json& params)
    {
        int id = ++m_next_id;
        json command = { { "id", id }, { "method", method }, { "params", params } };
        m_socket->send({ { "id", id }, { "method", "Target.sendMessageToTarget" },
            { "params", { { "targetId", m_target }, { "message", command.dump() } } } });
        auto deadline = Clock::now() + 10s;
        for (;;) {
            auto message = m_socket->receive(deadline);
            if (!message)
                fail("the inspector did not answer " + method);
            auto inner = from_target(*message);
            if (!inner || inner->value("id", -1) != id)
                continue;
            if (inner->contains("error"))
                fail(method + " failed: " + (*inner)["error"].dump());
            return (*inner)["result"];
        }
    }

    // Declared first, so that the children end before their folder goes (also when the set-up fails).
    TempHome m_temp;
    Child m_web_app;
    Child m_program;
    int m_inspector { 0 };
    Display* m_display { nullptr };
    std::unique_ptr<WebSocket> m_socket;
    std::string m_target;
    int m_next_id { 100 };
};

void BM_QuickAskHotKeyToFocusedField(benchmark::State& state)
{
    static std::unique_ptr<Session> session;
    std::vector<double> samples;
    try {
        if (!session)
            session = std::make_unique<Session>();
        for (int i = 0; i < 3; ++i) { // warm-up uses, not counted
            (void)session->press();
            session->put_away();
        }
        for (auto _ : state) {
            auto elapsed = session->press();
            state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
            samples.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
            session->put_away();
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_ms"] = samples[samples.size() / 2];
        state.counters["min_ms"] = samples.front();
        state.counters["max_ms"] = samples.back();
    }
}
BENCHMARK(BM_QuickAskHotKeyToFocusedField)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(41);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The program and the web application stand-in end with the benchmark's static session.
    return 0;
}
