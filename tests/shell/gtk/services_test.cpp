// The GTK backend's desktop services that need no display: hot-key accelerators, the browser opener and the
// settings launcher (real child processes found through PATH), and notifications through libnotify against a
// notification server on a private D-Bus session bus.

#include "shell/gtk/desktop_launch.h"
#include "shell/gtk/notifications.h"
#include "shell/gtk/shortcuts.h"
#include "support/temp_dir.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// Declared for posix_spawnp in PrivateBus, which hands the test's current environment to
// dbus-daemon.
extern char** environ;

namespace {

namespace gtk = zelvo::shell::gtk;
using zelvo::test::read_test_file;
using zelvo::test::ScopedEnv;
using zelvo::test::TempDir;
using zelvo::test::write_test_file;

// Each case parses a shortcut and checks its keybinder accelerator. Modifiers come out bracketed
// in the order Control, Alt, Shift whatever the input order, so "Shift+Ctrl+Alt+Digit1" gives
// "<Control><Alt><Shift>1". "CommandOrControl" becomes Control, and key names become X keysym
// names such as "Page_Down", "grave" or "Return".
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
        // ASSERT ends the test at the first shortcut that does not parse, because the next line
        // dereferences it.
        ASSERT_TRUE(shortcut) << c.shortcut;
        EXPECT_EQ(gtk::KeybinderShortcuts::accelerator(*shortcut), c.accelerator) << c.shortcut;
    }
}

// A folder to be PATH, holding fake desktop programs that write their arguments, one a line, to a FIFO. Reading
// the FIFO waits for the program to run.
class FakePrograms {
public:
    // m_dir is declared before m_fifo, so it is built first and its path is ready when m_fifo is
    // initialized here.
    FakePrograms()
        : m_fifo(m_dir.path() / "arguments")
    {
        // The FIFO is made once per object. If it cannot be opened later, arguments() returns an
        // empty vector.
        mkfifo(m_fifo.c_str(), 0600);
    }
    const std::filesystem::path& dir() const { return m_dir.path(); }

    // The script prints its argument count and then each argument on its own line into the FIFO.
    // For example, a run with "notifications" writes "1" and then "notifications". The FIFO path
    // is put inside single quotes, so it must hold no single quote. With executable false, mode
    // 0600 gives a program that PATH finds but that cannot run.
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
            // Only the newline that printf added is removed; other characters of an argument are
            // kept as they are.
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
    // PATH holds only the fake folder, so the only xdg-open the opener can find is the fake one.
    ScopedEnv path("PATH", programs.dir().c_str());
    // A valid URL whose characters a shell would act on: run through "sh -c", it would create the marker file.
    auto marker = programs.dir() / "ran";
    // A shell would expand $IFS into a space, treat ";" as a command separator and run "$( )", so
    // any shell reading this URL would touch the marker.
    std::string url
        = "https://zelvo.example/a?b=1;touch$IFS" + marker.string() + "&c=$(touch$IFS" + marker.string() + ")'x'";
    ASSERT_TRUE(gtk::XdgBrowserOpener().open(url));
    // Exactly one argument arrives, and it equals the URL byte for byte: the count "1" and then
    // the URL.
    EXPECT_EQ(programs.arguments(), (std::vector<std::string> { "1", url }));
    // The fake script quotes "$@", so a missing marker shows that nothing on the way interpreted
    // the URL.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(XdgBrowserOpener, FailuresNameOnlyTheirKind)
{
    // Each FakePrograms has its own folder and FIFO. `empty` holds no program at all.
    FakePrograms empty;
    FakePrograms not_executable;
    not_executable.add("xdg-open", false);
    struct Case {
        const char* name;
        std::string url;
        // Points at the dir() of the FakePrograms objects above, which outlive the loop.
        const std::filesystem::path* path_dir;
        const char* error;
    };
    const std::string good = "https://zelvo.example/sign-in?key=one-time-secret";
    // The rejected URLs are tried with an empty PATH, so getting InvalidInput rather than NotFound
    // shows that the URL check takes precedence over the missing opener.
    const Case cases[] = {
        { "no opener in PATH", good, &empty.dir(), "NotFound" },
        { "opener not executable", good, &not_executable.dir(), "PermissionDenied" },
        { "a file URL", "file:///etc/passwd", &empty.dir(), "InvalidInput" },
        { "an option in disguise", "--help", &empty.dir(), "InvalidInput" },
        { "script URL", "javascript:alert(1)", &empty.dir(), "InvalidInput" },
        { "no host", "https:relative", &empty.dir(), "InvalidInput" },
    };
    for (const auto& c : cases) {
        // PATH is set anew for each case, so each case sees only its own folder.
        ScopedEnv path("PATH", c.path_dir->c_str());
        auto opened = gtk::XdgBrowserOpener().open(c.url);
        ASSERT_FALSE(opened) << c.name;
        // The URL may carry a one-time key: the error never repeats it.
        EXPECT_EQ(opened.error().text(), c.error) << c.name;
    }
}

// Only a fake gnome-control-center is in PATH. It must be started with the single argument
// "notifications".
TEST(DesktopLauncher, OpensTheNotificationPanelFoundInPath)
{
    FakePrograms programs;
    programs.add("gnome-control-center");
    ScopedEnv path("PATH", programs.dir().c_str());
    ASSERT_TRUE(gtk::DesktopLauncher().open_notification_settings());
    EXPECT_EQ(programs.arguments(), (std::vector<std::string> { "1", "notifications" }));
}

// With nothing in PATH, the error is one fixed sentence rather than a system message.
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
    // Starts dbus-daemon with the write end of a pipe as its fd 3 and reads the address it prints
    // there, up to the first newline. If pipe2 or the spawn fails, the address stays empty, which
    // every bus test checks first. dup2 gives fd 3 without close-on-exec, so fd 3 is the only end
    // of the pipe that survives exec in the child.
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
        // Closing the parent's write end lets read() see end of file if the daemon exits or never
        // started, instead of blocking forever.
        close(fds[1]);
        char buffer[512];
        ssize_t got;
        // Reading stops at the first newline instead of waiting for end of file, which need not
        // come while the daemon keeps fd 3 open.
        while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
            m_address.append(buffer, static_cast<size_t>(got));
            if (m_address.find('\n') != std::string::npos)
                break;
        }
        close(fds[0]);
        // Whatever follows the first newline is dropped, so the address is a single line.
        if (auto newline = m_address.find('\n'); newline != std::string::npos)
            m_address.resize(newline);
    }
    ~PrivateBus()
    {
        // m_pid stays -1 when pipe2 or the spawn failed, so no process is signalled.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Waiting reaps the daemon, so no child is left behind once the test ends.
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& address() const { return m_address; }

private:
    pid_t m_pid { -1 };
    std::string m_address;
};

// One object of a well-known name on the private bus, served from a thread of its own: each method call goes to
// `answer` (on that thread), which returns the reply's value (null for none).
class FakeBusService {
public:
    using Answer = std::function<GVariant*(const std::string& method, GVariant* parameters)>;

    // The constructor blocks until serve() reports Owned or Failed, so owns_name() gives the final
    // answer from the start.
    FakeBusService(std::string address, std::string name, std::string path, std::string interface_xml, Answer answer)
        : m_address(std::move(address))
        , m_name(std::move(name))
        , m_path(std::move(path))
        , m_xml(std::move(interface_xml))
        , m_answer(std::move(answer))
    {
        // The thread starts in the body, after every member is built, since serve() uses the
        // strings, the mutex and the state.
        m_thread = std::thread([this] { serve(); });
        std::unique_lock lock(m_mutex);
        // The predicate covers spurious wakeups and a state that serve() set before this wait
        // began.
        m_changed.wait(lock, [&] { return m_state != State::Starting; });
    }
    // m_loop is assigned before set_state, so the mutex hand-off in the constructor makes it
    // visible here. It stays null only when connecting or parsing failed, and then serve() is
    // already returning. Quitting the loop lets serve() release its objects before the join.
    ~FakeBusService()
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

private:
    enum class State { Starting, Owned, Failed };

    // Runs on the service thread, because the object was registered while that thread's own
    // context was its default. A null answer gives the caller an empty reply.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeBusService*>(data);
        g_dbus_method_invocation_return_value(invocation, self->m_answer(method, parameters));
    }

    void set_state(State state)
    {
        std::lock_guard lock(m_mutex);
        m_state = state;
        m_changed.notify_all();
    }

    void serve()
    {
        // A private context, pushed as this thread's default, makes the connection and the object
        // dispatch on this thread's loop and not on the global default context.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        // As a message-bus connection, the connection says Hello and gets its unique name before
        // RequestName is sent.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(m_address.c_str(),
            GDBusConnectionFlags(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // The XML is parsed only when a connection exists, so `error` holds at most one failure.
        GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(m_xml.c_str(), &error) : nullptr;
        if (!connection || !node) {
            g_clear_error(&error);
            set_state(State::Failed);
        } else {
            // Static, because the registration keeps using the vtable after this scope ends. Only
            // method calls are handled.
            static const GDBusInterfaceVTable vtable = { on_call, nullptr, nullptr, { nullptr } };
            // Only interfaces[0] is served, so each XML given to this class describes one
            // interface.
            g_dbus_connection_register_object(
                connection, m_path.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
            // Owning the name is asked for synchronously, so the service is reachable once the constructor returns.
            GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", m_name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            // result stays 0 when the call fails, so that case ends as Failed.
            guint32 result = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            g_clear_error(&error);
            // The loop is created before the state is published, even when the name was not
            // obtained, so the destructor can always quit it.
            m_loop = g_main_loop_new(context, FALSE);
            set_state(result == 1 ? State::Owned : State::Failed);
            // Dispatches method calls to on_call until the destructor quits the loop.
            g_main_loop_run(m_loop);
            g_main_loop_unref(m_loop);
            g_dbus_node_info_unref(node);
        }
        if (connection)
            g_object_unref(connection);
        // The context is popped before it is released, undoing the push at the start.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string m_address;
    std::string m_name;
    std::string m_path;
    std::string m_xml;
    Answer m_answer;
    std::thread m_thread;
    // Written only by serve() before set_state; read by the destructor.
    GMainLoop* m_loop { nullptr };
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state { State::Starting };
};

// org.freedesktop.Notifications on the private bus, recording what it is asked to show.
class FakeNotificationServer {
public:
    // One Notify call, copied out of the D-Bus message on the service thread.
    struct Received {
        std::string app_name;
        std::string summary;
        std::string body;
        std::string desktop_entry; // the hint, empty when none came
    };

    // `body_markup`: the server says it reads markup in bodies.
    explicit FakeNotificationServer(std::string address, bool body_markup = false)
        : m_service(std::move(address), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kInterface,
            [this, body_markup](
                const std::string& method, GVariant* parameters) { return answer(method, parameters, body_markup); })
    {
    }
    // Reports FakeBusService's result, fixed once construction ends.
    bool owns_name() const { return m_service.owns_name(); }
    // Returns a copy taken under the lock, since the service thread may append at the same time.
    std::vector<Received> received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    // kInterface is static, so it exists before m_service is built. Notify's eight inputs match
    // the format string in answer().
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

    // Runs on the service thread. With body_markup false, the nullptr ends the array after "body",
    // so the capabilities are just {"body"}.
    GVariant* answer(const std::string& method, GVariant* parameters, bool body_markup)
    {
        if (method == "GetServerInformation")
            return g_variant_new("(ssss)", "fake", "Korvan", "1.0", "1.2");
        if (method == "GetCapabilities") {
            const gchar* capabilities[] = { "body", body_markup ? "body-markup" : nullptr, nullptr };
            return g_variant_new("(^as)", capabilities);
        }
        // CloseNotification and any other method get an empty reply.
        if (method != "Notify")
            return nullptr;
        const gchar* app = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        GVariant* hints = nullptr;
        // The &s fields borrow from `parameters` and are copied into std::string before it goes.
        // The nullptr slots skip the second, third, sixth and eighth arguments.
        g_variant_get(
            parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, &hints, nullptr);
        const gchar* desktop_entry = nullptr;
        // desktop_entry stays null when the hint is missing or is not a string, and it is then
        // recorded as empty.
        g_variant_lookup(hints, "desktop-entry", "&s", &desktop_entry);
        {
            std::lock_guard lock(m_mutex);
            m_received.push_back(Received { app, summary, body, desktop_entry ? desktop_entry : "" });
        }
        // @a{sv} returned a new reference, which is released here.
        g_variant_unref(hints);
        // Every notification gets the same id, 1.
        return g_variant_new("(u)", 1u);
    }

    mutable std::mutex m_mutex;
    std::vector<Received> m_received;
    // Last: its thread calls answer(), so it stops before the records go.
    FakeBusService m_service;
};

// org.freedesktop.FileManager1 on the private bus, recording the URIs of each ShowItems.
class FakeFileManager {
public:
    // The lambda ignores the method name, since ShowItems is the only method of this interface.
    explicit FakeFileManager(std::string address)
        : m_service(std::move(address), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", R"xml(<node>
<interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface>
</node>)xml",
            [this](const std::string&, GVariant* parameters) -> GVariant* {
                // The first child is the URI array. g_variant_get_child_value returns a reference
                // that must be released.
                GVariant* uris = g_variant_get_child_value(parameters, 0);
                gsize count = 0;
                // The array is newly allocated but its strings belong to `uris`. They are copied
                // into the vector before only the array is freed.
                const gchar** list = g_variant_get_strv(uris, &count);
                std::lock_guard lock(m_mutex);
                m_shown.emplace_back(list, list + count);
                g_free(list);
                g_variant_unref(uris);
                // ShowItems has no output, so the reply is empty.
                return nullptr;
            })
    {
    }
    bool owns_name() const { return m_service.owns_name(); }
    std::vector<std::vector<std::string>> shown() const
    {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::vector<std::string>> m_shown;
    // Declared last, as in FakeNotificationServer, so it is destroyed first and its thread stops
    // before m_shown and m_mutex go.
    FakeBusService m_service;
};

// A file is shown selected by the file manager of the session: its URI, whatever its name holds, in one ShowItems.
TEST(DesktopLauncher, RevealsAFileThroughTheFileManagerOnTheSessionBus)
{
    PrivateBus bus;
    // An empty address means dbus-daemon never printed one.
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    // Points the session bus at the private daemon for everything in this test.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    TempDir dir;
    const auto file = dir.path() / "a report, final.pdf";
    write_test_file(file, "%PDF");
    gtk::DesktopLauncher launcher;

    FakeFileManager manager(bus.address());
    ASSERT_TRUE(manager.owns_name());
    ASSERT_TRUE(launcher.reveal_file(file));
    // GLib builds the expected URI, so the space and the comma in the name are encoded as they
    // should be. The string is freed after the comparison.
    char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    EXPECT_EQ(manager.shown(), (std::vector<std::vector<std::string>> { { uri } }));
    g_free(uri);
}

// libnotify keeps one bus connection per process, so the whole story runs on one bus in one test.
TEST(LibnotifyNotifications, FollowTheNotificationServerOnTheSessionBus)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    // The two names arrive at the server as the app name and the desktop-entry hint.
    gtk::LibnotifyNotifications notifications("Zelvo", "com.korvan.zelvo");

    // No server: permission is denied and showing fails with a sentence of ours.
    EXPECT_EQ(notifications.read_permission(), false);
    auto refused = notifications.show({ "Title", "Body" });
    ASSERT_FALSE(refused);
    // Only the prefix is fixed; the rest of the message may vary.
    EXPECT_TRUE(refused.error().text().starts_with("the notification could not be shown: ")) << refused.error().text();

    // The server appears after the notifications object already exists, so the answers below show
    // that permission is read again on each call.
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.owns_name());
    EXPECT_EQ(notifications.read_permission(), true);
    // This server does not report body-markup, so the body's "<b>&</b>" must arrive unchanged.
    ASSERT_TRUE(notifications.show({ "Schedule finished", "Your weekly summary is ready <b>&</b>" }));
    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].app_name, "Zelvo");
    EXPECT_EQ(received[0].summary, "Schedule finished");
    EXPECT_EQ(received[0].body, "Your weekly summary is ready <b>&</b>") << "a server without markup gets the text";
    EXPECT_EQ(received[0].desktop_entry, "com.korvan.zelvo");
}

// The notification schemas of the desktop, compiled into `dir` (only the keys the permission reads).
void compile_notification_schemas(const std::filesystem::path& dir)
{
    write_test_file(dir / "org.gnome.desktop.notifications.gschema.xml", R"xml(<schemalist>
  <schema id="org.gnome.desktop.notifications" path="/org/gnome/desktop/notifications/">
    <key name="show-banners" type="b"><default>true</default></key>
  </schema>
  <schema id="org.gnome.desktop.notifications.application">
    <key name="enable" type="b"><default>true</default></key>
  </schema>
</schemalist>)xml");
    // The folder is put in single quotes for the shell. std::system returns 0 only when
    // glib-compile-schemas exits with 0.
    std::string command = "glib-compile-schemas '" + dir.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A null path selects the schema at its fixed path; any other path places a schema that has none.
void set_switch(const char* schema_id, const char* path, const char* key, bool on)
{
    GSettings* settings = path ? g_settings_new_with_path(schema_id, path) : g_settings_new(schema_id);
    g_settings_set_boolean(settings, key, on);
    g_object_unref(settings);
}

// A server that reads body markup gets the text escaped; the desktop's own switches, the global one and ours,
// each deny alone.
TEST(LibnotifyNotifications, ShowTextAsTextAndFollowTheDesktopSwitches)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    TempDir schemas;
    compile_notification_schemas(schemas.path());
    // GSettings looks up its schemas in the folder compiled above.
    ScopedEnv schema_dir("GSETTINGS_SCHEMA_DIR", schemas.path().c_str());
    // The memory backend keeps every write inside this process, so the desktop's real settings are
    // never touched.
    ScopedEnv backend("GSETTINGS_BACKEND", "memory");
    gtk::LibnotifyNotifications notifications("Zelvo", "com.Korvan.zelvo");
    // The path segment is the id lowercased, with dots turned into dashes, as the expected string
    // shows.
    EXPECT_EQ(gtk::application_settings_path("com.Korvan.zelvo"),
        "/org/gnome/desktop/notifications/application/com-korvan-zelvo/");

    FakeNotificationServer server(bus.address(), /*body_markup=*/true);
    ASSERT_TRUE(server.owns_name());
    ASSERT_TRUE(notifications.show({ "A <i>title</i>", "<a href=\"x\">link</a> & more" }));
    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "A <i>title</i>") << "the summary is never read as markup";
    // "<", ">" and "&" become entities, and the double quotes are left as they are.
    EXPECT_EQ(received[0].body, "&lt;a href=\"x\"&gt;link&lt;/a&gt; &amp; more");

    const std::string ours = gtk::application_settings_path("com.Korvan.zelvo");
    struct Case {
        bool banners;
        bool application;
        bool permitted;
    };
    // Permission holds only when both switches are on. Each switch that is off denies permission
    // alone.
    for (auto c : { Case { true, true, true }, Case { false, true, false }, Case { true, false, false } }) {
        set_switch("org.gnome.desktop.notifications", nullptr, "show-banners", c.banners);
        set_switch("org.gnome.desktop.notifications.application", ours.c_str(), "enable", c.application);
        // Another application's switch is not ours.
        set_switch("org.gnome.desktop.notifications.application", "/org/gnome/desktop/notifications/application/other/",
            "enable", !c.application);
        EXPECT_EQ(notifications.read_permission(), c.permitted) << c.banners << c.application;
    }
}

} // namespace
