// Quick ask in the real program under X, in pixels: from the hot-key press to the pill on screen, for the first
// press after the program started and for later presses. The program is the product's start-up on the GTK backend
// as the GUI tests start it (tests/app_gui/desktop_harness.cpp: `run_with` with the GTK backend, the hosted web
// application replaced by the local stand-in tests/app_gui/web_app.py); the hot key is a real key press sent
// through XTest, which the program's global hot-key grab turns into set-up's quick-ask handler.
//
// Run under an X server of its own, e.g.:
//   xvfb-run -a -s "-screen 0 1280x800x24" build/<preset>/bench/quick_ask_bench
// Goals: the first press after start under 150 ms ("first_ms"), later presses under 100 ms median ("later_ms").
//
// Each iteration starts the program afresh in a new home folder and waits until start-up has settled: the main
// window is mapped with the web application loaded (its frames asked for), then ZELVO_BENCH_PRESS_AFTER_MS more
// (default 1000: a user who asks at once after start). Then it presses Ctrl+L once (the first press) and, after
// Escape put quick ask away, ten more times (later presses), and ends the program.
//
// The pixels are the X server's, read through MIT-SHM every 2 ms, of the rectangle where the product places the
// window (600 × 102 at the bottom centre of the screen, 20 pixels up). After a press the rectangle is watched until
// it has stayed the same for 400 ms with a third of it painted (a blinking caret is no change): that last picture is
// the press's final look, the pill after its fade-in. The pill's pixels are those that differ (by more than 48
// levels in a colour) both from the picture before the press and from the window's empty colour (its corner:
// black on an X server without a compositor). "On screen" is the first picture in which at least half of them are
// at least a quarter of the way from the empty colour to their final value and no longer what was there before:
// the pill seen, not merely a window mapped; and in which at least half of the window's empty pixels that showed
// something else before the press show the empty colour: the window covers its place, so that a change of the main
// window beneath (still painting soon after start) is not taken for the pill. "_final_ms" counters are the time
// until the final look itself (at most 0.05 % of the pixels more than 24 levels off). The time starts just before
// the key press is sent.
//
// Memory: the resident size (VmRSS) of the program's own process (the UI process) and of it with all its
// descendants (WebKit's web and network processes), read just before the first press ("ui_rss_mb",
// "total_rss_mb") and after the last one ("..._after_mb").
//
// ZELVO_BENCH_DESKTOP=<program> measures another build of the harness. ZELVO_BENCH_BASELINE=<program> measures a
// second one in the same run: each iteration then starts both, taking turns at going first, and the counters of
// the second carry the prefix "baseline_". ZELVO_BENCH_QUICK_ASK_FRAMES=<folder> writes every picture of the
// first two presses of each start there as PPM files (for a look at what was measured). ZELVO_BENCH_STARTS sets
// the number of iterations (7). Each start's first press is written to standard error as well, with whether the
// program had logged the quick-ask window prepared before it.

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMainTitle = "Zelvo: Your Private AI Assistant";
// The quick-ask window's size and its gap to the bottom of the monitor, as the product places it.
constexpr int kPillWindowWidth = 600;
constexpr int kPillWindowHeight = 102;
constexpr int kPillWindowBottomGap = 20;
constexpr int kLaterPresses = 10;

[[noreturn]] void fail(const std::string& text)
{
    throw std::runtime_error(text);
}

std::string env_or(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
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

// ---- the pixels of one rectangle of the screen ----

using Picture = std::vector<uint32_t>;

int channel_distance(uint32_t a, uint32_t b)
{
    int most = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        int d = std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff));
        most = std::max(most, d);
    }
    return most;
}

// Whether two pictures differ by more than a blinking caret: more than 0.05 % of the pixels by more than 24 levels.
bool looks_different(const Picture& a, const Picture& b)
{
    size_t off = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (channel_distance(a[i], b[i]) > 24 && ++off * 2000 > a.size())
            return true;
    return false;
}

// Whether a third of the picture differs from its top-left corner, the window's empty colour where the window is
// mapped: a pill over the window, not the empty window (nor, on the way, what was on screen before).
bool mostly_painted(const Picture& picture)
{
    size_t painted = 0;
    for (uint32_t pixel : picture)
        if (channel_distance(pixel, picture.front()) > 48)
            ++painted;
    return painted * 3 >= picture.size();
}

class ScreenRegion {
public:
    ScreenRegion(Display* display, int x, int y, int width, int height)
        : m_display(display)
        , m_x(x)
        , m_y(y)
    {
        int screen = DefaultScreen(display);
        if (!XShmQueryExtension(display))
            fail("the X server has no MIT-SHM");
        m_image = XShmCreateImage(display, DefaultVisual(display, screen),
            static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr, &m_segment,
            static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!m_image || m_image->bits_per_pixel != 32)
            fail("the screen has no 32-bit pixels");
        m_segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(m_image->bytes_per_line) * height, IPC_CREAT | 0600);
        m_segment.shmaddr = m_image->data = static_cast<char*>(shmat(m_segment.shmid, nullptr, 0));
        m_segment.readOnly = False;
        XShmAttach(display, &m_segment);
        XSync(display, False);
        shmctl(m_segment.shmid, IPC_RMID, nullptr); // freed once both sides detach
    }
    ~ScreenRegion()
    {
        XShmDetach(m_display, &m_segment);
        XDestroyImage(m_image);
        shmdt(m_segment.shmaddr);
    }
    ScreenRegion(const ScreenRegion&) = delete;
    ScreenRegion& operator=(const ScreenRegion&) = delete;

    int width() const { return m_image->width; }
    int height() const { return m_image->height; }

    Picture read()
    {
        XShmGetImage(m_display, DefaultRootWindow(m_display), m_image, m_x, m_y, AllPlanes);
        Picture picture(static_cast<size_t>(m_image->width) * m_image->height);
        for (int row = 0; row < m_image->height; ++row)
            std::memcpy(picture.data() + static_cast<size_t>(row) * m_image->width,
                m_image->data + static_cast<size_t>(row) * m_image->bytes_per_line,
                static_cast<size_t>(m_image->width) * 4);
        return picture;
    }

    // Reads until the picture has stayed the same for `quiet`; the last picture.
    Picture settled(std::chrono::milliseconds quiet, std::chrono::seconds limit)
    {
        auto deadline = Clock::now() + limit;
        Picture last = read();
        auto since = Clock::now();
        while (Clock::now() - since < quiet) {
            if (Clock::now() > deadline)
                fail("the screen did not settle");
            std::this_thread::sleep_for(2ms);
            Picture now = read();
            if (looks_different(now, last)) {
                last = std::move(now);
                since = Clock::now();
            }
        }
        return last;
    }

    void write_ppm(const Picture& picture, const std::filesystem::path& path) const
    {
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << width() << " " << height() << "\n255\n";
        for (uint32_t pixel : picture) {
            char rgb[3] = { static_cast<char>((pixel >> 16) & 0xff), static_cast<char>((pixel >> 8) & 0xff),
                static_cast<char>(pixel & 0xff) };
            out.write(rgb, 3);
        }
    }

private:
    Display* m_display;
    int m_x;
    int m_y;
    XImage* m_image { nullptr };
    XShmSegmentInfo m_segment {};
};

// How far `pixel` is on the way from the window's empty colour to `final` (0 empty, 1 final): the pill fades in
// over the window's empty colour.
double faded_in(uint32_t pixel, uint32_t final, uint32_t empty)
{
    double along = 0;
    double length = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        double to_final = static_cast<double>((final >> shift) & 0xff) - ((empty >> shift) & 0xff);
        double to_pixel = static_cast<double>((pixel >> shift) & 0xff) - ((empty >> shift) & 0xff);
        along += to_final * to_pixel;
        length += to_final * to_final;
    }
    return length > 0 ? along / length : 0;
}

struct Frame {
    Clock::duration at;
    Picture picture;
};

struct PressTimes {
    double shown_ms;
    double final_ms;
};

// When the pill came on screen and reached its final look, from the pictures after a press (see the top).
PressTimes pill_times(const Picture& before, const std::vector<Frame>& frames)
{
    const Picture& final = frames.back().picture;
    // The window's own empty colour: what its transparent corner shows (black on an X server without a compositor).
    const uint32_t empty = final.front();
    std::vector<size_t> changed;
    for (size_t i = 0; i < final.size(); ++i)
        if (channel_distance(final[i], before[i]) > 48 && channel_distance(final[i], empty) > 48)
            changed.push_back(i);
    if (changed.size() < 1000)
        fail("no pill came on screen (" + std::to_string(changed.size()) + " pixels changed)");
    // The window's empty pixels that showed something else before the press (the main window beneath): they turn
    // to the empty colour when the window covers the rectangle. Requiring most of them to have turned keeps a
    // change of the main window itself (still painting soon after start) from being taken for the pill.
    std::vector<size_t> covered;
    for (size_t i = 0; i < final.size(); ++i)
        if (channel_distance(final[i], empty) <= 8 && channel_distance(before[i], empty) > 48)
            covered.push_back(i);
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::optional<double> shown;
    std::optional<double> done;
    for (const auto& frame : frames) {
        if (!shown) {
            size_t arrived = 0;
            for (size_t i : changed)
                if (faded_in(frame.picture[i], final[i], empty) >= 0.25
                    && channel_distance(frame.picture[i], before[i]) > 24)
                    ++arrived;
            size_t now_empty = 0;
            for (size_t i : covered)
                if (channel_distance(frame.picture[i], empty) <= 24)
                    ++now_empty;
            if (2 * arrived >= changed.size() && 2 * now_empty >= covered.size())
                shown = ms(frame.at);
        }
        if (!looks_different(frame.picture, final)) {
            done = ms(frame.at);
            break;
        }
    }
    return { shown.value_or(ms(frames.back().at)), done.value_or(ms(frames.back().at)) };
}

// ---- memory ----

long status_kb(pid_t pid, const char* field)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::string prefix = std::string(field) + ":";
    while (std::getline(file, line))
        if (line.starts_with(prefix))
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return 0;
}

pid_t parent_of(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields after it start after the last ')'.
    auto end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    char state = 0;
    int parent = -1;
    if (std::sscanf(text.c_str() + end + 1, " %c %d", &state, &parent) != 2)
        return -1;
    return parent;
}

// VmRSS of `root` and all its descendants, in KiB.
long tree_rss_kb(pid_t root)
{
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid > 0)
            children[parent_of(pid)].push_back(pid);
    }
    long total = 0;
    std::vector<pid_t> pending { root };
    while (!pending.empty()) {
        pid_t pid = pending.back();
        pending.pop_back();
        total += status_kb(pid, "VmRSS");
        for (pid_t child : children[pid])
            pending.push_back(child);
    }
    return total;
}

// ---- one start of the program ----

struct RoundResult {
    PressTimes first;
    std::vector<PressTimes> later;
    double ui_rss_mb;
    double total_rss_mb;
    double ui_rss_after_mb;
    double total_rss_after_mb;
};

class Round {
public:
    Round(Display* display, const std::string& program, int number)
        : m_display(display)
        , m_number(number)
        , m_program_name(std::filesystem::path(program).filename().string())
    {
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

        auto home = folder.string();
        // As the GUI tests' driver starts it: the start-up update check finds a closed loopback port.
        m_program.pid = spawn({ program },
            environment({ "ZELVO_E2E_TESTING", "LOCALAPPDATA", "GTK_THEME", "BROWSER", "XDG_CURRENT_DESKTOP" },
                { "ZELVO_TEST_WEB_APP=http://127.0.0.1:" + port, "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                    "XDG_DATA_HOME=" + home + "/data", "XDG_RUNTIME_DIR=" + home + "/run",
                    "ZELVO_UPDATE_MANIFEST_URL=http://127.0.0.1:1/desktop/linux/latest.json" }),
            -1, home + "/stdout.log", home + "/stderr.log");
    }

    RoundResult run(std::chrono::milliseconds press_after)
    {
        const auto requests = m_temp.path / "requests";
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
                120s)) {
            std::ifstream log(m_temp.path / "stderr.log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            fail("the main window with the web application did not come up; the program's log ends: "
                + text.substr(text.size() > 2000 ? text.size() - 2000 : 0));
        }
        std::this_thread::sleep_for(press_after);

        int screen = DefaultScreen(m_display);
        ScreenRegion region(m_display, (DisplayWidth(m_display, screen) - kPillWindowWidth) / 2,
            DisplayHeight(m_display, screen) - kPillWindowHeight - kPillWindowBottomGap, kPillWindowWidth,
            kPillWindowHeight);
        RoundResult result {};
        result.ui_rss_mb = status_kb(m_program.pid, "VmRSS") / 1024.0;
        result.total_rss_mb = tree_rss_kb(m_program.pid) / 1024.0;
        const bool prepared = log_holds("quick-ask window prepared");
        result.first = press(region);
        for (int i = 0; i < kLaterPresses; ++i) {
            put_away();
            result.later.push_back(press(region));
        }
        std::vector<double> later_shown;
        for (const auto& later : result.later)
            later_shown.push_back(later.shown_ms);
        std::sort(later_shown.begin(), later_shown.end());
        std::fprintf(stderr,
            "start %d (%s): first press %.1f ms (final look %.1f ms), the window %s before it; later presses "
            "%.1f ms median\n",
            m_number, m_program_name.c_str(), result.first.shown_ms, result.first.final_ms,
            prepared ? "prepared" : "not prepared yet", later_shown[later_shown.size() / 2]);
        result.ui_rss_after_mb = status_kb(m_program.pid, "VmRSS") / 1024.0;
        result.total_rss_after_mb = tree_rss_kb(m_program.pid) / 1024.0;
        return result;
    }

private:
    // One press: the picture before it, the hot key, then every new picture until the rectangle has stayed the
    // same for 400 ms.
    PressTimes press(ScreenRegion& region)
    {
        Picture before = region.settled(100ms, 10s);
        std::vector<Frame> frames;
        auto start = Clock::now();
        tap(m_display, { XK_Control_L, XK_l });
        Picture last = before;
        auto since = Clock::now();
        for (;;) {
            Picture now = region.read();
            auto at = Clock::now();
            if (looks_different(now, last)) {
                frames.push_back({ at - start, now });
                last = std::move(now);
                since = at;
            } else if (!frames.empty() && at - since >= 400ms && mostly_painted(last)) {
                break;
            }
            if (at - start > 20s)
                fail(frames.empty() ? "the hot key changed nothing on screen within 20 s"
                                    : "the quick-ask window did not settle within 20 s");
            std::this_thread::sleep_for(2ms);
        }
        if (m_presses++ < 2)
            if (auto folder = env_or("ZELVO_BENCH_QUICK_ASK_FRAMES", ""); !folder.empty()) {
                std::filesystem::create_directories(folder);
                auto prefix = std::filesystem::path(folder)
                    / ("start" + std::to_string(m_number) + "-press" + std::to_string(m_presses));
                region.write_ppm(before, prefix.string() + "-before.ppm");
                for (const auto& frame : frames) {
                    auto ms = std::chrono::duration_cast<std::chrono::microseconds>(frame.at).count() / 1000.0;
                    region.write_ppm(frame.picture, prefix.string() + "-" + std::to_string(ms) + "ms.ppm");
                }
            }
        return pill_times(before, frames);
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
        fail("Escape did not put the quick-ask window away");
    }

    // Whether the program's output (its log goes to standard output) has a line holding `text` so far.
    bool log_holds(std::string_view text) const
    {
        for (const char* name : { "stdout.log", "stderr.log" }) {
            std::ifstream log(m_temp.path / name);
            std::string line;
            while (std::getline(log, line))
                if (line.find(text) != std::string::npos)
                    return true;
        }
        return false;
    }

    Display* m_display;
    int m_number;
    std::string m_program_name;
    int m_presses { 0 };
    // Declared first, so that the children end before their folder goes (also when the set-up fails).
    TempHome m_temp;
    Child m_web_app;
    Child m_program;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The samples of one program over the iterations, and its counters.
struct Samples {
    std::vector<double> first, first_final, later, later_final, ui, total, ui_after, total_after;

    void add(const RoundResult& round)
    {
        first.push_back(round.first.shown_ms);
        first_final.push_back(round.first.final_ms);
        for (const auto& press : round.later) {
            later.push_back(press.shown_ms);
            later_final.push_back(press.final_ms);
        }
        ui.push_back(round.ui_rss_mb);
        total.push_back(round.total_rss_mb);
        ui_after.push_back(round.ui_rss_after_mb);
        total_after.push_back(round.total_rss_after_mb);
    }

    void report(benchmark::State& state, const std::string& prefix) const
    {
        state.counters[prefix + "first_ms"] = median(first);
        state.counters[prefix + "first_max_ms"] = first.empty() ? 0 : *std::max_element(first.begin(), first.end());
        state.counters[prefix + "first_final_ms"] = median(first_final);
        state.counters[prefix + "later_ms"] = median(later);
        state.counters[prefix + "later_final_ms"] = median(later_final);
        state.counters[prefix + "ui_rss_mb"] = median(ui);
        state.counters[prefix + "total_rss_mb"] = median(total);
        state.counters[prefix + "ui_rss_after_mb"] = median(ui_after);
        state.counters[prefix + "total_rss_after_mb"] = median(total_after);
    }
};

void BM_QuickAskPillOnScreen(benchmark::State& state)
{
    std::string ours = env_or("ZELVO_BENCH_DESKTOP", ZELVO_DESKTOP_HARNESS_BIN);
    std::string baseline = env_or("ZELVO_BENCH_BASELINE", "");
    auto press_after = std::chrono::milliseconds(std::stoi(env_or("ZELVO_BENCH_PRESS_AFTER_MS", "1000")));
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        state.SkipWithError("no X display: run under xvfb-run");
        return;
    }
    // A window listed by XQueryTree may be gone by the next request; Xlib's default handler would end the process
    // on that error, and a window that is gone is simply not shown.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Samples our_samples;
    Samples baseline_samples;
    int number = 0; // of the starts, both programs'
    int iteration = 0;
    try {
        for (auto _ : state) {
            std::vector<std::pair<std::string, Samples*>> order { { ours, &our_samples } };
            if (!baseline.empty()) {
                order.emplace_back(baseline, &baseline_samples);
                // Every other iteration the baseline starts first, so that neither program always has the
                // machine's first turn.
                if (iteration % 2 == 1)
                    std::swap(order[0], order[1]);
            }
            double ours_first_ms = 0;
            for (auto& [program, samples] : order) {
                Round round(display, program, ++number);
                auto result = round.run(press_after);
                samples->add(result);
                if (samples == &our_samples)
                    ours_first_ms = result.first.shown_ms;
            }
            state.SetIterationTime(ours_first_ms / 1000.0);
            ++iteration;
        }
    } catch (const std::exception& error) {
        XCloseDisplay(display);
        state.SkipWithError(error.what());
        return;
    }
    XCloseDisplay(display);
    our_samples.report(state, "");
    if (!baseline.empty())
        baseline_samples.report(state, "baseline_");
}
} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BM_QuickAskPillOnScreen", BM_QuickAskPillOnScreen)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(std::stoi(env_or("ZELVO_BENCH_STARTS", "7")));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
