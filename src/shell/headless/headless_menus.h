#pragma once
// The menus of the headless backend. Making the tray icon writes {"tray": {"id", "image", "menu"}}, a new image
// {"tray": {"id", "image"}}, a window's menu bar {"menu_bar": {"window", "menus"}} (each menu {"title", "items"},
// an item {"id", "text", "accelerator"?} or {"separator": true}). The input's "click_menu" control chooses an item of
// the tray menu or of a window's menu bar, "press_accelerator" presses a menu bar's accelerator. Private to the
// headless backend; main thread.

#include "shell/headless/output.h"
#include "shell/services.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::shell::headless {

class HeadlessMenus final : public MenuService {
public:
    // `window_exists` tells whether the program has a window of that label.
    HeadlessMenus(std::shared_ptr<Output> out, std::function<bool(std::string_view)> window_exists);

    void set_menu_handler(std::function<void(const std::string& item_id)> handler) override;
    Result<void> set_menu_bar(std::string_view window_label, std::vector<Submenu> menus) override;
    Result<void> create_tray_icon(const TrayIconSpec& spec) override;
    Result<void> set_tray_image(std::string_view id, const TrayImage& image) override;

    // A user choosing the item `item_id` of the tray icon `tray_id`'s menu, or of the window `window_label`'s menu
    // bar (exactly one of the two is given). The error names what the menu does not have.
    Result<void> click(const std::string& tray_id, const std::string& window_label, const std::string& item_id);
    // A user pressing `accelerator` in the window `window_label`: the menu bar's item with that accelerator.
    Result<void> press_accelerator(const std::string& window_label, const Shortcut& accelerator);

private:
    void choose(const std::string& item_id);

    std::shared_ptr<Output> m_out;
    std::function<bool(std::string_view)> m_window_exists;
    std::function<void(const std::string&)> m_handler;
    std::map<std::string, std::vector<MenuItem>, std::less<>> m_trays; // tray id → its menu
    std::map<std::string, std::vector<Submenu>, std::less<>> m_menu_bars; // window label → its menus
};

} // namespace zelvo::shell::headless
