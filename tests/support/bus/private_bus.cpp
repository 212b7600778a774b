/*
 * Gives a test its own D-Bus session bus, plus a bus name that is owned but never answers.
 * PrivateBus spawns dbus-daemon with the write end of a pipe placed at descriptor 3 and reads the
 * address the daemon prints there up to the first newline. If the spawn or the read fails, the
 * address stays empty. The destructor stops the daemon and reaps it. SilentBusName connects to
 * such an address, installs a filter that drops incoming method calls, and then asks for the name
 * without queueing; failures go into the error text.
 */
#include "support/bus/private_bus.h"

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

extern char** environ;

namespace zelvo::test {

PrivateBus::PrivateBus()
{
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the daemon; only the dup2 copy at descriptor 3, which
    // does not carry the flag, survives exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const char* argv[] = { "dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr };
    // On a failed spawn, m_pid of -1 skips the read loop, so the address ends up empty.
    if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end is closed so that read returns 0 once the daemon exits
    // without printing.
    close(fds[1]);
    char buffer[512];
    ssize_t got;
    // The daemon prints its address once it listens; a daemon that failed closes the pipe instead.
    while (m_pid > 0 && (got = read(fds[0], buffer, sizeof buffer)) > 0) {
        m_address.append(buffer, static_cast<size_t>(got));
        if (m_address.find('\n') != std::string::npos)
            break;
    }
    close(fds[0]);
    // Only the first line is kept. Text with no newline is cleared, so a partial address is never
    // reported.
    if (auto newline = m_address.find('\n'); newline != std::string::npos)
        m_address.resize(newline);
    else
        m_address.clear();
}

PrivateBus::~PrivateBus()
{
    if (m_pid > 0) {
        // SIGTERM and then a blocking waitpid, so the daemon is reaped before the object goes
        // away.
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

namespace {

// Runs on GDBus's worker thread for every message of the connection; a dropped call is never answered, not
// even with an error.
GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer)
{
    // Returning null drops the message, so the filter must release the reference it was given.
    // Replies and outgoing messages pass unchanged, including the reply to RequestName.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

// The RequestName flag asking the bus not to queue this connection when the name is taken, and the
// reply code meaning this connection became the primary owner.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

} // namespace

SilentBusName::SilentBusName(const std::string& address, const std::string& name)
{
    GError* error = nullptr;
    // A message-bus connection registers with the bus first, which it must do before it can own a
    // name.
    m_connection = g_dbus_connection_new_for_address_sync(address.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!m_connection) {
        m_error = std::string("cannot connect to the bus: ") + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return;
    }
    // The filter is installed before the name is requested, so no call to the name can arrive
    // before the filter is in place.
    g_dbus_connection_add_filter(m_connection, drop_method_calls, nullptr, nullptr);
    // The call waits at most 10,000 ms, that is 10 seconds.
    GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
        m_error = std::string("RequestName failed: ") + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return;
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    // Any reply other than primary owner, such as the name being taken, leaves the name not owned.
    m_owned = code == kPrimaryOwner;
    if (!m_owned)
        m_error = name + " is owned by another connection";
}

SilentBusName::~SilentBusName()
{
    if (!m_connection)
        return;
    // The bus drops the names of a closed connection, which is how the name is released.
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
}

} // namespace zelvo::test
