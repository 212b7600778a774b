// A file manager for the GUI journeys, as the desktop's D-Bus interface shows one: on the session bus of
// DBUS_SESSION_BUS_ADDRESS it owns "org.freedesktop.FileManager1" and serves ShowItems, ShowFolders and
// ShowItemProperties (each: as uris, s startup_id) at /org/freedesktop/FileManager1, answering each at once. It
// prints "ready" once it owns the name, then one JSON line per call, in the order the calls came:
//
//   {"method": "ShowItems", "uris": ["file:///..."], "startup_id": "..."}
//
// Usage: fake_file_manager
// Serves until SIGTERM or SIGINT (exit 0) or until its bus goes; exits 1 when it cannot connect or the name has
// another owner.

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg name="uris" type="as" direction="in"/><arg name="startup_id" type="s" direction="in"/>
    </method>
    <method name="ShowFolders">
      <arg name="uris" type="as" direction="in"/><arg name="startup_id" type="s" direction="in"/>
    </method>
    <method name="ShowItemProperties">
      <arg name="uris" type="as" direction="in"/><arg name="startup_id" type="s" direction="in"/>
    </method>
  </interface>
</node>)";

// A JSON string of D-Bus text (valid UTF-8 by the bus's own rules): quotes, backslashes and control characters
// escaped, the rest as it is.
std::string json_text(const char* text)
{
    std::string quoted = "\"";
    for (const char* at = text; *at; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte == '"' || byte == '\\') {
            quoted += '\\';
            quoted += *at;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            quoted += escaped;
        } else {
            quoted += *at;
        }
    }
    return quoted + "\"";
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer)
{
    GVariant* uris = nullptr;
    const gchar* startup_id = nullptr;
    g_variant_get(parameters, "(@as&s)", &uris, &startup_id);
    std::string line = "{\"method\": " + json_text(method) + ", \"uris\": [";
    for (gsize i = 0, n = g_variant_n_children(uris); i < n; ++i) {
        const gchar* uri = nullptr;
        g_variant_get_child(uris, i, "&s", &uri);
        line += (i ? ", " : "") + json_text(uri);
    }
    line += "], \"startup_id\": " + json_text(startup_id) + "}";
    g_variant_unref(uris);
    // The line is out before the caller hears the answer, so a journey that saw the reveal succeed finds it.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

struct Server {
    GMainLoop* loop { nullptr };
    int exit_code { 0 };
};

} // namespace

int main()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "fake_file_manager: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
    const GDBusInterfaceVTable vtable { on_method, nullptr, nullptr, {} };
    if (!g_dbus_connection_register_object(
            bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr, nullptr, &error)) {
        std::fprintf(stderr, "fake_file_manager: %s\n", error->message);
        return 1;
    }

    Server server;
    server.loop = g_main_loop_new(nullptr, FALSE);
    const auto quit = [](gpointer data) {
        g_main_loop_quit(static_cast<Server*>(data)->loop);
        return gboolean(G_SOURCE_REMOVE);
    };
    g_unix_signal_add(SIGTERM, quit, &server);
    g_unix_signal_add(SIGINT, quit, &server);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar* name, gpointer data) {
            auto* server = static_cast<Server*>(data);
            std::fprintf(stderr, "fake_file_manager: %s is not ours (another owner, or the bus went)\n", name);
            server->exit_code = 1;
            g_main_loop_quit(server->loop);
        },
        &server, nullptr);
    g_main_loop_run(server.loop);
    return server.exit_code;
}
