/*
 * Builds window menu bars and tray indicators whose items all report to the one shared Handler.
 * Each item's "activate" signal carries its id and that handler, so a handler set later also
 * reaches menus built earlier. Menu bars get an accelerator group and are handed to the window by
 * gtk::set_menu_bar. Tray icons are AppIndicators whose PNG images are written once per name into
 * a temporary folder; the destructor releases the indicators and removes the folder.
 * ensure_toolkit is checked before any widget is made.
 */
#include "shell/gtk/menus.h"

#include "core/files.h"
#include "core/remove_tree.h"
#include "shell/gtk/desktop_libraries.h"
#include "shell/gtk/gtk_window.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/shortcuts.h"
#include "shell/gtk/toolkit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace zelvo::shell::gtk {

namespace {

// What an item's "activate" carries: its id and the menu handler; freed with the item's signal.
struct ItemData {
    std::string id;
    // Shared ownership keeps the handler alive for as long as any item's signal data holds it.
    std::shared_ptr<GtkMenus::Handler> handler;
};

void on_item_activate(GtkMenuItem*, gpointer data)
{
    auto* item = static_cast<ItemData*>(data);
    guarded("menu item", [&] {
        // A copy is called, so that the handler may replace itself while it runs.
        auto on_choice = item->handler->on_choice;
        // on_choice stays empty until set_menu_handler is called, and a choice made before then is
        // dropped.
        if (on_choice)
            on_choice(item->id);
    });
}

// The GTK widget of one entry; its accelerator (when `accelerators` is given) is added to that group.
GtkWidget* make_item(
    const MenuItem& item, const std::shared_ptr<GtkMenus::Handler>& handler, GtkAccelGroup* accelerators)
{
    if (item.separator())
        return gtk_separator_menu_item_new();
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    // The destroy notify deletes the ItemData when this signal connection goes away, for example
    // with the widget.
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(on_item_activate), new ItemData { item.id, handler },
        [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags(0));
    if (accelerators && item.accelerator) {
        guint key = 0;
        GdkModifierType modifiers {};
        // An accelerator that gtk_accelerator_parse cannot read leaves key at 0, and the item then
        // gets no shortcut.
        gtk_accelerator_parse(KeybinderShortcuts::accelerator(*item.accelerator).c_str(), &key, &modifiers);
        if (key != 0)
            gtk_widget_add_accelerator(
                widget, "activate", accelerators, gdk_keyval_to_lower(key), modifiers, GTK_ACCEL_VISIBLE);
    }
    return widget;
}

GtkWidget* make_menu(
    const std::vector<MenuItem>& items, const std::shared_ptr<GtkMenus::Handler>& handler, GtkAccelGroup* accelerators)
{
    GtkWidget* menu = gtk_menu_new();
    // Only menu bars pass a group; tray menus pass null and get no accelerators.
    if (accelerators)
        gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    for (const auto& item : items)
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_item(item, handler, accelerators));
    // GTK widgets stay hidden until shown, so the menu and every item in it are shown here.
    gtk_widget_show_all(menu);
    return menu;
}

} // namespace

GtkMenus::GtkMenus()
    : m_handler(std::make_shared<Handler>())
{
}

GtkMenus::~GtkMenus()
{
    // Each indicator holds the one reference taken when it was created.
    for (auto& [id, indicator] : m_trays)
        g_object_unref(indicator);
    // A destructor cannot report failure, so the removal result is ignored.
    if (!m_image_dir.empty())
        (void)core::remove_tree(m_image_dir);
}

void GtkMenus::set_menu_handler(std::function<void(const std::string& item_id)> handler)
{
    // Every item shares m_handler, so this replaces the callback for menus already built as well.
    m_handler->on_choice = std::move(handler);
}

Result<void> GtkMenus::set_menu_bar(std::string_view window_label, std::vector<Submenu> menus)
{
    TRY(ensure_toolkit());
    // This check comes before any widget is made, so a missing window leaves nothing built.
    if (!find_toplevel(window_label))
        return fail("window not found: " + std::string(window_label));
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& menu : menus) {
        GtkWidget* title = gtk_menu_item_new_with_label(menu.title.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), make_menu(menu.items, m_handler, accelerators));
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
    }
    // From here the window owns the bar and the accelerator group.
    return gtk::set_menu_bar(window_label, bar, accelerators);
}

Result<void> GtkMenus::write_image(const TrayImage& image)
{
    // A name containing '/', such as "a/b", fails so that the file stays inside the folder; empty
    // picture bytes fail too.
    if (image.name.empty() || image.name.find('/') != std::string::npos || image.image.bytes.empty())
        return fail("the tray image " + image.name + " has no usable name or picture");
    // A name is written only once, so a later image with the same name but new bytes keeps the old
    // file.
    if (m_written.contains(image.name))
        return {};
    if (m_image_dir.empty()) {
        // mkdtemp replaces the XXXXXX with a unique name and creates the folder with mode 0700.
        std::string pattern = (std::filesystem::path(g_get_user_runtime_dir()) / "zelvo-tray-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return fail(Error::from_errno(errno).with_context("could not make the tray image folder"));
        m_image_dir = pattern;
    }
    // The image is a PNG file already: the desktop reads it from the folder as it is.
    const auto& bytes = image.image.bytes;
    // For a name such as "busy", this writes "<folder>/busy.png".
    TRY(core::write_file_atomically(m_image_dir / (image.name + ".png"),
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    m_written.insert(image.name);
    return {};
}

Result<void> GtkMenus::create_tray_icon(const TrayIconSpec& spec)
{
    TRY(ensure_toolkit());
    if (spec.id.empty())
        return fail("a tray icon needs an id");
    // Ids are unique, so a second icon with the same id fails instead of replacing the first.
    if (m_trays.contains(spec.id))
        return fail("the tray icon " + spec.id + " exists already");
    TRY(load_tray_library());
    TRY(write_image(spec.image));
    // The icon is given by image name without ".png", and the library looks it up in m_image_dir.
    AppIndicator* indicator = app_indicator_new_with_path(
        spec.id.c_str(), spec.image.name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, m_image_dir.c_str());
    if (!indicator)
        return fail("the tray icon " + spec.id + " could not be made");
    // The indicator takes its own reference on the menu.
    app_indicator_set_menu(indicator, GTK_MENU(make_menu(spec.menu, m_handler, nullptr)));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // m_trays keeps the reference returned by app_indicator_new_with_path.
    m_trays.emplace(spec.id, indicator);
    return {};
}

Result<void> GtkMenus::set_tray_image(std::string_view id, const TrayImage& image)
{
    // The transparent std::less<> comparator lets a string_view look up the map without making a
    // std::string.
    auto tray = m_trays.find(id);
    if (tray == m_trays.end())
        return fail("no tray icon " + std::string(id));
    TRY(write_image(image));
    // Only the name changes here, because write_image has already placed the file in the folder.
    app_indicator_set_icon_full(tray->second, image.name.c_str(), nullptr);
    return {};
}

} // namespace zelvo::shell::gtk
