#pragma once
// D-Bus test fixtures: a session bus of a test's own, and a bus name that is owned but never answers.

#include <string>
#include <sys/types.h>

typedef struct _GDBusConnection GDBusConnection;

namespace zelvo::test {

// A dbus-daemon with the session configuration, for one test; ended (SIGTERM) with the object.
// address() is empty when the daemon could not be started.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return m_address; }

private:
    pid_t m_pid { -1 };
    std::string m_address;
};

// Owns a well-known name on the bus at `address` from a connection of this process that drops every method
// call it receives: a service that is there but never answers, so its callers wait until their own time-out.
// The name is released when the object dies. Any thread.
class SilentBusName {
public:
    SilentBusName(const std::string& address, const std::string& name);
    ~SilentBusName();
    SilentBusName(const SilentBusName&) = delete;
    SilentBusName& operator=(const SilentBusName&) = delete;

    // Whether the name is ours; else error() says why not.
    bool owned() const { return m_owned; }
    const std::string& error() const { return m_error; }

private:
    GDBusConnection* m_connection { nullptr };
    bool m_owned { false };
    std::string m_error;
};

} // namespace zelvo::test
