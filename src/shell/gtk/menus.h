#pragma once
// The application's menus on GTK: window menu bars (GtkMenuBar with an accelerator group on the window) and the
// tray icon, a StatusNotifier item made by the indicator library, whose menu the desktop reads over D-Bus (the
// library falls back to the legacy tray where the desktop offers only that). Its images are written as PNG files
// into a private folder of the user's runtime folder (mode 0700), made with the first icon and removed with this
// service. Private to the GTK backend; main thread.

#include "shell/services.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

typedef struct _AppIndicator AppIndicator;

namespace zelvo::shell::gtk {

class GtkMenus final : public MenuService {
public:
    GtkMenus();
    ~GtkMenus() override;
    GtkMenus(const GtkMenus&) = delete;
    GtkMenus& operator=(const GtkMenus&) = delete;

    void set_menu_handler(std::function<void(const std::string& item_id)> handler) override;
    Result<void> set_menu_bar(std::string_view window_label, std::vector<Submenu> menus) override;
    Result<void> create_tray_icon(const TrayIconSpec& spec) override;
    Result<void> set_tray_image(std::string_view id, const TrayImage& image) override;

    // The menu handler behind every item; the items keep it alive. Main thread.
    struct Handler {
        std::function<void(const std::string& item_id)> on_choice;
    };

private:
    // Writes `image` as "<name>.png" into the private folder (once per name).
    Result<void> write_image(const TrayImage& image);

    std::shared_ptr<Handler> m_handler;
    std::filesystem::path m_image_dir; // empty until the first image
    std::set<std::string> m_written; // image names written
    std::map<std::string, AppIndicator*, std::less<>> m_trays; // owned references
};

} // namespace zelvo::shell::gtk
