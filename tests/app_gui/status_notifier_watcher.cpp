// A small StatusNotifier watcher for the GUI journeys: the desktop side of a tray icon. On the session bus of
// DBUS_SESSION_BUS_ADDRESS it owns "org.kde.StatusNotifierWatcher" (one host, always registered), waits for the
// first item to register, reads the item's id and icon and its menu (dbusmenu GetLayout), then, when asked, clicks
// one entry of the menu as a tray host does (dbusmenu Event "clicked"), and prints one JSON line:
//
//   {"id": "...", "icon": "...", "icon_theme_path": "...", "menu": ["Show App", ...], "clicked": "<label>"|null}
//
// Usage: status_notifier_watcher [--click <label>]
// Exits 0 after the line, 1 on a bus failure, 2 when nothing registered within a minute.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Introspection for the watcher object served by on_method and on_property; the three signals are
// declared but nothing in this program emits them.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// State shared by the D-Bus callbacks and main: the callbacks fill bus_name and path from the
// first registration, and main reads them once the loop has stopped.
struct Watcher {
    GMainLoop* loop { nullptr };
    std::string bus_name; // of the first registered item
    // Object path of the item on bus_name: the path the item gave, or "/StatusNotifierItem" when
    // it registered by bus name.
    std::string path;
    // Label of the menu entry to click, from --click; empty means nothing is clicked.
    std::string click;
    int exit_code { 2 };
};

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    auto* watcher = static_cast<Watcher*>(data);
    // Only the first item registration is kept; later ones and host registrations get the same
    // empty reply and change nothing.
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0 && watcher->bus_name.empty()) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item names either its object path (on the caller's connection) or a bus name (at the usual path).
        if (service[0] == '/') {
            // The sender's unique connection name, so later calls go back to the connection that
            // registered the path.
            watcher->bus_name = sender;
            watcher->path = service;
        } else {
            watcher->bus_name = service;
            watcher->path = "/StatusNotifierItem";
        }
        // The loop only returns after this callback ends, so the reply below is still queued
        // before main goes on to query the item.
        g_main_loop_quit(watcher->loop);
    }
    // Every call gets an empty reply, which fits the declared methods since none has an out
    // argument.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// IsStatusNotifierHostRegistered is always true and ProtocolVersion is 0. Any other name is
// answered as RegisteredStatusNotifierItems: empty before a registration, then one entry made of
// bus name and path, such as ":1.42/StatusNotifierItem".
GVariant* on_property(
    GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**, gpointer data)
{
    auto* watcher = static_cast<Watcher*>(data);
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (std::strcmp(property, "ProtocolVersion") == 0)
        return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (!watcher->bus_name.empty())
        g_variant_builder_add(&items, "s", (watcher->bus_name + watcher->path).c_str());
    return g_variant_builder_end(&items);
}

// Synchronous call with a ten-second timeout. On failure it prints interface.method and the error
// to stderr and returns null, so callers only test for null. A null reply_type accepts a reply of
// any type.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
    const char* method, GVariant* parameters, const char* reply_type)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, parameters,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "status_notifier_watcher: %s.%s: %s\n", interface, method, error->message);
        g_error_free(error);
    }
    return reply;
}

// Reads one StatusNotifierItem property through Properties.Get. Returns the string or object path
// it holds, and an empty string when the call fails or the value has another type.
std::string item_text(GDBusConnection* bus, const Watcher& watcher, const char* property)
{
    GVariant* reply = call(bus, watcher.bus_name, watcher.path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), "(v)");
    if (!reply)
        return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text
        = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
        ? g_variant_get_string(value, nullptr)
        : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

// g_strescape backslash-escapes quotes, backslashes and control characters, and the result is
// wrapped in double quotes for the output line.
std::string json_text(const std::string& text)
{
    gchar* escaped = g_strescape(text.c_str(), nullptr);
    std::string quoted = std::string("\"") + escaped + "\"";
    g_free(escaped);
    return quoted;
}

} // namespace

int main(int argc, char** argv)
{
    Watcher watcher;
    // Scans the arguments for --click with a value after it: the last one wins, and a --click in
    // last place is ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--click") == 0)
            watcher.click = argv[i + 1];

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "status_notifier_watcher: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    const GDBusInterfaceVTable vtable { on_method, on_property, nullptr, {} };
    // The object is registered before the name is requested, so it already answers when an item
    // sees the name appear.
    g_dbus_connection_register_object(
        bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &watcher, nullptr, nullptr);
    // Only a failed RequestName call ends the program with 1; the reply is released without its
    // code being read.
    GVariant* owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), "(u)");
    if (!owned)
        return 1;
    g_variant_unref(owned);

    watcher.loop = g_main_loop_new(nullptr, FALSE);
    // The one-minute timer stops the same loop that a registration stops; main tells the two apart
    // by whether bus_name was set.
    g_timeout_add_seconds(
        60,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        watcher.loop);
    g_main_loop_run(watcher.loop);
    if (watcher.bus_name.empty()) {
        std::fprintf(stderr, "status_notifier_watcher: no item registered within a minute\n");
        return 2;
    }

    // The Menu property gives the dbusmenu object path, which is called on the same bus name as
    // the item.
    std::string menu_path = item_text(bus, watcher, "Menu");
    // GetLayout starts from item 0 with depth -1 and an empty property list; the reply type fixes
    // the shape as (revision, (id, properties, children)).
    GVariant* layout = call(bus, watcher.bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!layout)
        return 1;
    // Child 1 of the reply is the root item and its child 2 is the array of children, each boxed
    // in a variant; only these top-level entries are read.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<std::string> labels;
    int clicked_id = -1;
    for (gsize i = 0, n = g_variant_n_children(children); i < n; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* properties = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        properties = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        g_variant_lookup(properties, "type", "&s", &type);
        if (!g_variant_lookup(properties, "label", "&s", &label))
            label = "";
        // A separator is listed as "-" whatever its label, and an entry without a label as "", so
        // --click "-" matches a separator.
        labels.push_back(type && std::strcmp(type, "separator") == 0 ? "-" : label);
        // When several entries carry the requested label, the id of the last one is clicked.
        if (!watcher.click.empty() && watcher.click == labels.back())
            clicked_id = id;
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);

    bool clicked = false;
    // clicked_id stays -1 when no label matched or no --click was given, and then no Event is
    // sent.
    if (clicked_id >= 0) {
        // Sends the "clicked" event with int32 0 as data and timestamp 0; any reply at all counts
        // as a successful click.
        GVariant* done = call(bus, watcher.bus_name, menu_path, "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", clicked_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        clicked = done != nullptr;
        if (done)
            g_variant_unref(done);
    }

    // Id, icon and theme path are read after any click; a read that fails shows as an empty
    // string.
    std::string line = "{\"id\": " + json_text(item_text(bus, watcher, "Id"))
        + ", \"icon\": " + json_text(item_text(bus, watcher, "IconName"))
        + ", \"icon_theme_path\": " + json_text(item_text(bus, watcher, "IconThemePath")) + ", \"menu\": [";
    for (std::size_t i = 0; i < labels.size(); ++i)
        line += (i ? ", " : "") + json_text(labels[i]);
    // "clicked" names the requested label only when the Event call got a reply; otherwise it is
    // null, including when no --click was given.
    line += "], \"clicked\": " + (clicked ? json_text(watcher.click) : std::string("null")) + "}";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // Flushes pending outgoing messages, the replies to the item among them, before the process
    // exits.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return 0;
}
