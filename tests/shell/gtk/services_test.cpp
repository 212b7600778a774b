// The GTK backend's desktop services that need no display: hot-key accelerators, the browser opener and the
// settings launcher (real child processes found through PATH), and notifications through libnotify against a
// notification server on a private D-Bus session bus.

#include "shell/gtk/desktop_launch.h"
#include "shell/gtk/notifications.h"
#include "shell/gtk/shortcuts.h"
#include "support/temp_dir.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace gtk = zelvo::shell::gtk;
using zelvo::test::read_test_file;
using zelvo::test::ScopedEnv;
using zelvo::test::TempDir;
using zelvo::test::write_test_file;

TEST(KeybinderShortcuts, AcceleratorNamesTheKeysymsOfX)
{
    struct Case {
        const char* shortcut;
        const char* accelerator;
    };
    const Case cases[] = {
        { "Ctrl+L", "<Control>l" },
        { "CommandOrControl+Shift+Space", "<Control><Shift>space" },
        { "Alt+F4", "<Alt>F4" },
        { "Super+Comma", "<Super>comma" },
        { "Shift+Ctrl+Alt+Digit1", "<Control><Alt><Shift>1" },
        { "Shift+PageDown", "<Shift>Page_Down" },
        { "Ctrl+Backquote", "<Control>grave" },
        { "Ctrl+Enter", "<Control>Return" },
        { "Alt+Backspace", "<Alt>BackSpace" },
    };
    for (const auto& c : cases) {
        auto shortcut = zelvo::shell::parse_shortcut(c.shortcut);
        ASSERT_TRUE(shortcut) << c.shortcut;
        EXPECT_EQ(gtk::KeybinderShortcuts::accelerator(*shortcut), c.accelerator) << c.shortcut;
    }
}

// A folder to be PATH, holding fake desktop programs that write their arguments, one a line, to a FIFO. Reading
// the FIFO waits for the program to run.
class FakePrograms {
public:
    FakePrograms()
        : m_fifo(m_dir.path() / "arguments")
    {
        mkfifo(m_fifo.c_str(), 0600);
    }
    const std::filesystem::path& dir() const { return m_dir.path(); }

    void add(const std::string& name, bool executable = true)
    {
        auto path = m_dir.path() / name;
        write_test_file(path, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + m_fifo.string() + "'\n");
        chmod(path.c_str(), executable ? 0700 : 0600);
    }
    // The argument count and the arguments of the program's one run.
    std::vector<std::string> arguments() const
    {
        std::vector<std::string> lines;
        FILE* file = std::fopen(m_fifo.c_str(), "r");
        if (!file)
            return lines;
        char line[4096];
        while (std::fgets(line, sizeof line, file)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            lines.push_back(text);
        }
        std::fclose(file);
        return lines;
    }

private:
    TempDir m_dir;
    std::filesystem::path m_fifo;
};

TEST(XdgBrowserOpener, PassesTheUrlAsOneArgumentWithoutAShell)
{
    FakePrograms programs;
    programs.add("xdg-open");
    ScopedEnv path("PATH", programs.dir().c_str());
    // A valid URL whose characters a shell would act on: run through "sh -c", it would create the marker file.
    auto marker = programs.dir() / "ran";
    std::string url
        = "https://zelvo.example/a?b=1;touch$IFS" + marker.string() + "&c=$(touch$IFS" + marker.string() + ")'x'";
    ASSERT_TRUE(gtk::XdgBrowserOpener().open(url));
    EXPECT_EQ(programs.arguments(), (std::vector<std::string> { "1", url }));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(XdgBrowserOpener, FailuresNameOnlyTheirKind)
{
    FakePrograms empty;
    FakePrograms not_executable;
    not_executable.add("xdg-open", false);
    struct Case {
        const char* name;
        std::string url;
        const std::filesystem::path* path_dir;
        const char* error;
    };
    const std::string good = "https://zelvo.example/sign-in?key=one-time-secret";
    const Case cases[] = {
        { "no opener in PATH", good, &empty.dir(), "NotFound" },
        { "opener not executable", good, &not_executable.dir(), "PermissionDenied" },
        { "a file URL", "file:///etc/passwd", &empty.dir(), "InvalidInput" },
        { "an option in disguise", "--help", &empty.dir(), "InvalidInput" },
        { "script URL", "javascript:alert(1)", &empty.dir(), "InvalidInput" },
        { "no host", "https:relative", &empty.dir(), "InvalidInput" },
    };
    for (const auto& c : cases) {
        ScopedEnv path("PATH", c.path_dir->c_str());
        auto opened = gtk::XdgBrowserOpener().open(c.url);
        ASSERT_FALSE(opened) << c.name;
        // The URL may carry a one-time key: the error never repeats it.
        EXPECT_EQ(opened.error().text(), c.error) << c.name;
    }
}

TEST(DesktopLauncher, OpensTheNotificationPanelFoundInPath)
{
    FakePrograms programs;
    programs.add("gnome-control-center");
    ScopedEnv path("PATH", programs.dir().c_str());
    ASSERT_TRUE(gtk::DesktopLauncher().open_notification_settings());
    EXPECT_EQ(programs.arguments(), (std::vector<std::string> { "1", "notifications" }));
}

TEST(DesktopLauncher, SaysSoWhenNoPanelExists)
{
    FakePrograms empty;
    ScopedEnv path("PATH", empty.dir().c_str());
    auto opened = gtk::DesktopLauncher().open_notification_settings();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "no notification settings panel was found on this desktop");
}

// ---- notifications: a private session bus and a notification server on it ----

// dbus-daemon for this test alone, ended with the object.
class PrivateBus {
public:
    PrivateBus()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const char* argv[] = { "dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr };
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char buffer[512];
        ssize_t got;
        while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
            m_address.append(buffer, static_cast<size_t>(got));
            if (m_address.find('\n') != std::string::npos)
                break;
        }
        close(fds[0]);
        if (auto newline = m_address.find('\n'); newline != std::string::npos)
            m_address.resize(newline);
    }
    ~PrivateBus()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& address() const { return m_address; }

private:
    pid_t m_pid { -1 };
    std::string m_address;
};

// org.freedesktop.Notifications on the private bus, served from a thread of its own.
class FakeNotificationServer {
public:
    struct Received {
        std::string app_name;
        std::string summary;
        std::string body;
    };

    explicit FakeNotificationServer(std::string address)
        : m_address(std::move(address))
    {
        m_thread = std::thread([this] { serve(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_state != State::Starting; });
    }
    ~FakeNotificationServer()
    {
        if (m_loop)
            g_main_loop_quit(m_loop);
        m_thread.join();
    }
    bool owns_name() const
    {
        std::lock_guard lock(m_mutex);
        return m_state == State::Owned;
    }
    std::vector<Received> received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    enum class State { Starting, Owned, Failed };

    static constexpr const char* kInterface = R"xml(<node>
<interface name="org.freedesktop.Notifications">
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface>
</node>)xml";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeNotificationServer*>(data);
        std::string name = method;
        if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "Korvan", "1.0", "1.2"));
        } else if (name == "GetCapabilities") {
            const gchar* capabilities[] = { "body", nullptr };
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        } else if (name == "Notify") {
            const gchar* app = nullptr;
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr,
                nullptr, nullptr);
            {
                std::lock_guard lock(self->m_mutex);
                self->m_received.push_back(Received { app, summary, body });
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    void set_state(State state)
    {
        std::lock_guard lock(m_mutex);
        m_state = state;
        m_changed.notify_all();
    }

    void serve()
    {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(m_address.c_str(),
            GDBusConnectionFlags(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(kInterface, &error) : nullptr;
        if (!connection || !node) {
            g_clear_error(&error);
            set_state(State::Failed);
        } else {
            static const GDBusInterfaceVTable vtable = { on_call, nullptr, nullptr, { nullptr } };
            g_dbus_connection_register_object(
                connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this, nullptr, nullptr);
            // Owning the name is asked for synchronously, so the server is reachable once the constructor returns.
            GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            guint32 result = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            g_clear_error(&error);
            m_loop = g_main_loop_new(context, FALSE);
            set_state(result == 1 ? State::Owned : State::Failed);
            g_main_loop_run(m_loop);
            g_main_loop_unref(m_loop);
            g_dbus_node_info_unref(node);
        }
        if (connection)
            g_object_unref(connection);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string m_address;
    std::thread m_thread;
    GMainLoop* m_loop { nullptr };
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state { State::Starting };
    std::vector<Received> m_received;
};

// libnotify keeps one bus connection per process, so the whole story runs on one bus in one test.
TEST(LibnotifyNotifications, FollowTheNotificationServerOnTheSessionBus)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    gtk::LibnotifyNotifications notifications("Zelvo");

    // No server: permission is denied and showing fails with a sentence of ours.
    EXPECT_EQ(notifications.permission_state(), "denied");
    auto refused = notifications.show({ "Title", "Body" });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("the notification could not be shown: ")) << refused.error().text();

    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.owns_name());
    EXPECT_EQ(notifications.permission_state(), "granted");
    ASSERT_TRUE(notifications.show({ "Schedule finished", "Your weekly summary is ready" }));
    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].app_name, "Zelvo");
    EXPECT_EQ(received[0].summary, "Schedule finished");
    EXPECT_EQ(received[0].body, "Your weekly summary is ready");
}

} // namespace
