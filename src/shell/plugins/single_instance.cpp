#include "shell/plugins/single_instance.h"

#include "core/boundary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "paths/paths.h"
#include "shell/app_inner.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelvo::shell {

namespace {

constexpr std::string_view kTarget = "zelvo_lib::shell::single_instance";
constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";
constexpr std::string_view kAck = "ok";
// A listener that stops reading (stopped, or wedged) must not hold a second launch for ever.
constexpr int kSecondLaunchTimeoutSeconds = 10;
// The whole message of a connection must arrive within this time of its acceptance, however it trickles in.
constexpr auto kMessageDeadline = std::chrono::seconds(5);
// Connections read at once. A new one beyond them takes the place of the oldest, which gets a last read first:
// a real second launch sends its whole message right after connecting, so it is read long before 32 later
// connections push it out, while clients that hold connections open without finishing a message can never keep a
// later launch out.
constexpr std::size_t kMaxConnections = 32;

using Fd = core::UniqueFd;

Error system_error(std::string_view what, int code)
{
    return Error::from_errno(code).with_context(what);
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.size() >= sizeof address.sun_path)
        return fail("the single-instance socket path is too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

void set_timeouts(int fd, int seconds)
{
    timeval timeout {};
    timeout.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// The peer is the same user as this process (as it was when it connected or listened).
Result<void> check_peer(int fd)
{
    ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return fail(system_error("could not read the peer's credentials", errno));
    if (credentials.uid != ::geteuid())
        return fail("the peer belongs to user " + std::to_string(credentials.uid));
    return {};
}

Result<void> send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return fail(system_error("could not send", errno));
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return {};
}

// Everything until the peer shuts down its writing side; more than `limit` bytes is an error.
Result<std::string> read_to_end(int fd, std::size_t limit)
{
    std::string data;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return fail(Error(ErrorKind::Timeout, "the other side did not finish its message in time"));
            return fail(system_error("could not receive", errno));
        }
        if (got == 0)
            return data;
        if (data.size() + static_cast<size_t>(got) > limit)
            return fail("the message is longer than " + std::to_string(limit) + " bytes");
        data.append(buffer, static_cast<size_t>(got));
    }
}

// A connected socket, std::nullopt when nothing listens there (no socket file, or a stale one), or an error.
Result<std::optional<Fd>> connect_to(const sockaddr_un& address)
{
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return fail(system_error("could not create the single-instance socket", errno));
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return std::optional<Fd>(std::move(fd));
    if (errno == ECONNREFUSED || errno == ENOENT)
        return std::optional<Fd> {};
    return fail(system_error("could not reach the running instance", errno));
}

// The listening socket, or the errno of the failed step.
struct Bound {
    Fd fd;
    int error { 0 };
    const char* step { "" };
};

Bound bind_and_listen(const sockaddr_un& address)
{
    Bound result;
    result.fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (result.fd.get() < 0) {
        result.error = errno;
        result.step = "could not create the single-instance socket";
        return result;
    }
    if (::bind(result.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        result.error = errno;
        result.step = "could not bind the single-instance socket";
        result.fd.reset();
        return result;
    }
    if (::listen(result.fd.get(), 16) != 0) {
        result.error = errno;
        result.step = "could not listen on the single-instance socket";
        result.fd.reset();
    }
    return result;
}

// Serialises the look-for-a-listener-else-become-it step between launches that start together, so that one
// launch cannot take a listener that is bound but not yet listening for stale and replace it.
Result<Fd> lock_folder(const std::filesystem::path& folder)
{
    auto path = folder / kLockName;
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return fail(system_error("could not open " + path.string(), errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return fail(system_error("could not lock " + path.string(), errno));
    }
    return fd;
}

std::string launch_message(const std::vector<std::string>& argv, const std::string& cwd)
{
    // Arguments that are not UTF-8 cannot travel in JSON; their bad bytes become U+FFFD.
    core::Json message { { "argv", argv }, { "cwd", cwd } };
    return message.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

Result<void> hand_over(Fd connection, const std::vector<std::string>& argv, const std::string& cwd)
{
    TRY(check_peer(connection.get()).map_error([](Error e) {
        return e.with_context("refusing the running instance");
    }));
    set_timeouts(connection.get(), kSecondLaunchTimeoutSeconds);
    auto text = launch_message(argv, cwd);
    if (text.size() > SingleInstancePlugin::kMaxMessageBytes) {
        // The arguments are lost, but the user who launched the program again still sees it: the running
        // instance gets the program path alone, which only shows its window.
        log::warn(kTarget,
            "the command line ({} bytes) is longer than the running instance takes ({} bytes): it is dropped, and "
            "the running instance is only asked to show itself",
            text.size(), SingleInstancePlugin::kMaxMessageBytes);
        std::vector<std::string> program_only;
        if (!argv.empty())
            program_only.push_back(argv.front());
        text = launch_message(program_only, cwd);
    }
    TRY(send_all(connection.get(), text).map_error([](Error e) {
        return e.with_context("the running instance did not take the command line");
    }));
    ::shutdown(connection.get(), SHUT_WR);
    auto ack = TRY(read_to_end(connection.get(), 64).map_error([](Error e) {
        return e.with_context("the running instance did not answer");
    }));
    if (ack != kAck)
        return fail("the running instance did not acknowledge the command line");
    return {};
}

struct SecondLaunch {
    std::vector<std::string> argv;
    std::string cwd;
};

Result<SecondLaunch> parse_message(std::string_view text)
{
    auto json = TRY(core::parse_strict_json(text));
    if (!json.is_object() || !json.contains("argv") || !json["argv"].is_array() || !json.contains("cwd")
        || !json["cwd"].is_string())
        return fail("the message is not {\"argv\": [...], \"cwd\": \"...\"}");
    SecondLaunch launch;
    for (const auto& item : json["argv"]) {
        if (!item.is_string())
            return fail("an argument is not a string");
        launch.argv.push_back(item.get<std::string>());
    }
    launch.cwd = json["cwd"].get<std::string>();
    return launch;
}

} // namespace

struct SingleInstancePlugin::Listener {
    Fd fd; // the listening socket, non-blocking
    Fd wake; // an eventfd: written once to end serve()
    std::filesystem::path socket_path;
    std::atomic<bool> stopping { false };
    std::weak_ptr<AppInner> app;
    SecondLaunchFn on_second_launch;

    // A connection whose message is still arriving.
    struct Connection {
        Fd fd;
        std::string data;
        std::chrono::steady_clock::time_point deadline;
    };

    // Takes connections and reads their messages side by side in one poll loop, each within its own deadline:
    // a connection that trickles or stalls holds only itself.
    void serve() noexcept;
    // Accepts every connection waiting; false when the listener cannot go on.
    bool accept_waiting(std::vector<Connection>& connections);
    // Reads what has arrived; true when the connection is done with (handed on or dropped).
    bool read_some(Connection& connection);
    void take(Connection& connection);
};

void SingleInstancePlugin::Listener::serve() noexcept
{
    std::vector<Connection> connections;
    core::guard_boundary(
        [&] {
            for (;;) {
                auto now = std::chrono::steady_clock::now();
                std::erase_if(connections, [&](const Connection& connection) {
                    if (connection.deadline > now)
                        return false;
                    log::warn(kTarget, "dropped a second launch: the other side did not finish its message in time");
                    return true;
                });
                int timeout = -1;
                for (const auto& connection : connections) {
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - now).count();
                    if (timeout < 0 || left < timeout)
                        timeout = static_cast<int>(left);
                }

                std::vector<pollfd> polled { { fd.get(), POLLIN, 0 }, { wake.get(), POLLIN, 0 } };
                for (const auto& connection : connections)
                    polled.push_back({ connection.fd.get(), POLLIN, 0 });
                if (::poll(polled.data(), polled.size(), timeout) < 0) {
                    if (errno == EINTR)
                        continue;
                    log::error(kTarget, "the single-instance listener stopped: {}", Error::from_errno(errno).text());
                    return;
                }
                if (stopping.load() || polled[1].revents != 0)
                    return;
                // Connections first (their entries follow the two fixed ones), then new ones, which append.
                std::vector<Connection> open;
                for (std::size_t i = 0; i < connections.size(); ++i) {
                    if (polled[i + 2].revents == 0 || !read_some(connections[i]))
                        open.push_back(std::move(connections[i]));
                }
                connections = std::move(open);
                if (polled[0].revents != 0 && !accept_waiting(connections))
                    return;
            }
        },
        [](std::string_view what) { log::error(kTarget, "the single-instance listener stopped: {}", what); });
}

bool SingleInstancePlugin::Listener::accept_waiting(std::vector<Connection>& connections)
{
    for (;;) {
        Fd connection(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection.get() < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            log::error(kTarget, "the single-instance listener stopped: {}", Error::from_errno(errno).text());
            return false;
        }
        if (auto peer = check_peer(connection.get()); !peer) {
            log::warn(kTarget, "dropped a connection to the single-instance socket: {}", peer.error().text());
            continue;
        }
        if (connections.size() >= kMaxConnections) {
            // The vector keeps the order of acceptance: the front is the oldest.
            if (!read_some(connections.front()))
                log::warn(kTarget,
                    "dropped the oldest of {} unfinished connections to the single-instance socket for a new one",
                    connections.size());
            connections.erase(connections.begin());
        }
        connections.push_back(
            Connection { std::move(connection), {}, std::chrono::steady_clock::now() + kMessageDeadline });
    }
}

bool SingleInstancePlugin::Listener::read_some(Connection& connection)
{
    char buffer[16384];
    for (;;) {
        ssize_t got = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
            log::warn(kTarget, "dropped a second launch: {}", system_error("could not receive", errno).text());
            return true;
        }
        if (got == 0) {
            core::guard_boundary([&] { take(connection); },
                [](std::string_view what) { log::error(kTarget, "a second launch could not be taken: {}", what); });
            return true;
        }
        if (connection.data.size() + static_cast<size_t>(got) > kMaxMessageBytes) {
            log::warn(kTarget, "dropped a second launch: the message is longer than {} bytes", kMaxMessageBytes);
            return true;
        }
        connection.data.append(buffer, static_cast<size_t>(got));
    }
}

void SingleInstancePlugin::Listener::take(Connection& connection)
{
    auto launch = parse_message(connection.data);
    if (!launch) {
        log::warn(kTarget, "dropped a second launch: {}", launch.error().text());
        return;
    }
    // Two bytes into the empty send buffer of a new connection: they go at once or the peer is gone.
    if (::send(connection.fd.get(), kAck.data(), kAck.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kAck.size()))
        log::warn(kTarget, "could not acknowledge a second launch: {}", Error::from_errno(errno).text());
    connection.fd.reset();

    auto inner = app.lock();
    if (!inner)
        return;
    App handle(inner);
    handle.post_to_main([handle, callback = on_second_launch, launch = std::move(*launch)]() mutable {
        if (callback)
            callback(handle, std::move(launch.argv), std::move(launch.cwd));
    });
}

SingleInstancePlugin::SingleInstancePlugin(SecondLaunchFn on_second_launch)
    : m_on_second_launch(std::move(on_second_launch))
{
}

SingleInstancePlugin::~SingleInstancePlugin()
{
    if (!m_listener)
        return;
    m_listener->stopping.store(true);
    // Wakes the poll() of the listener thread.
    std::uint64_t one = 1;
    [[maybe_unused]] auto woken = ::write(m_listener->wake.get(), &one, sizeof one);
    if (m_thread.joinable()) {
        // The listener thread may hold the last handle of the application for a moment.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    ::unlink(m_listener->socket_path.c_str());
}

Result<void> SingleInstancePlugin::prepare_private_folder(const std::filesystem::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(system_error("could not create the single-instance folder " + folder.string(), errno));
    struct stat info { };
    if (::lstat(folder.c_str(), &info) != 0)
        return fail(system_error("could not inspect the single-instance folder " + folder.string(), errno));
    auto refuse
        = [&](std::string why) { return fail("refusing the single-instance folder " + folder.string() + ": " + why); };
    if (S_ISLNK(info.st_mode))
        return refuse("it is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return refuse("it is not a folder");
    if (info.st_uid != ::geteuid())
        return refuse("it belongs to user " + std::to_string(info.st_uid));
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return refuse(std::string("other users have rights on it (mode ") + mode + ")");
    }
    return {};
}

Result<void> SingleInstancePlugin::start(const App& app)
{
    auto folder = paths::runtime_dir();
    TRY(prepare_private_folder(folder));
    auto socket_path = folder / kSocketName;
    auto address = TRY(socket_address(socket_path));
    auto lock = TRY(lock_folder(folder));

    // Twice at most: a launch that started together with ours may have bound the socket first.
    for (int attempt = 0;; ++attempt) {
        auto connection = TRY(connect_to(address));
        if (connection) {
            lock.reset();
            const auto& inner = app.inner();
            // A second launch ends here either way. One the running instance did not take is no failure of this
            // program to report: it is logged, and the launch ends with exit code 1.
            int code = 0;
            if (auto handed = hand_over(std::move(*connection), inner->argv, inner->cwd); !handed) {
                log::error(
                    kTarget, "could not hand the command line to the running instance: {}", handed.error().text());
                code = 1;
            }
            log::flush();
            std::fflush(nullptr);
            ::_exit(code);
        }
        if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
            return fail(system_error("could not remove the stale socket " + socket_path.string(), errno));
        auto bound = bind_and_listen(address);
        if (bound.fd.get() >= 0) {
            Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (wake.get() < 0)
                return fail(system_error("could not create the single-instance listener's wake-up", errno));
            int flags = ::fcntl(bound.fd.get(), F_GETFL);
            if (flags < 0 || ::fcntl(bound.fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
                return fail(system_error("could not set up the single-instance socket", errno));
            m_listener = std::make_shared<Listener>();
            m_listener->fd = std::move(bound.fd);
            m_listener->wake = std::move(wake);
            m_listener->socket_path = socket_path;
            m_listener->app = app.inner();
            m_listener->on_second_launch = m_on_second_launch;
            m_thread = std::thread([listener = m_listener] {
                pthread_setname_np(pthread_self(), "zv-instance");
                listener->serve();
            });
            return {};
        }
        if (bound.error != EADDRINUSE || attempt > 0)
            return fail(system_error(bound.step, bound.error));
    }
}

} // namespace zelvo::shell
