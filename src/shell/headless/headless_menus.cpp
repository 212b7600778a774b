/*
 * Keeps each window's menu bar and each tray icon's menu, writes them as menu_bar and tray lines,
 * and turns a test's click or accelerator press into a call of the one registered menu handler.
 * Menu bars and tray menus are stored in two maps keyed by window label and tray id; click and
 * press_accelerator check against those maps and the window_exists callback before dispatching
 * through choose. A menu bar set again for a window replaces the old one; a tray id can be created
 * only once.
 */
#include "shell/headless/headless_menus.h"

#include <algorithm>

namespace zelvo::shell::headless {

using core::Json;

namespace {

Json item_json(const MenuItem& item)
{
    // A separator is written with no id or text, and holds and the accelerator search skip
    // separators, so a separator's id never matches.
    if (item.separator())
        return Json { { "separator", true } };
    Json json { { "id", item.id }, { "text", item.text } };
    if (item.accelerator)
        json["accelerator"] = item.accelerator->to_string();
    return json;
}

Json items_json(const std::vector<MenuItem>& items)
{
    Json list = Json::array();
    for (const auto& item : items)
        list.push_back(item_json(item));
    return list;
}

bool holds(const std::vector<MenuItem>& items, const std::string& id)
{
    return std::any_of(
        items.begin(), items.end(), [&](const MenuItem& item) { return !item.separator() && item.id == id; });
}

} // namespace

HeadlessMenus::HeadlessMenus(std::shared_ptr<Output> out, std::function<bool(std::string_view)> window_exists)
    : m_out(std::move(out))
    , m_window_exists(std::move(window_exists))
{
}

void HeadlessMenus::set_menu_handler(std::function<void(const std::string& item_id)> handler)
{
    m_handler = std::move(handler);
}

Result<void> HeadlessMenus::set_menu_bar(std::string_view window_label, std::vector<Submenu> menus)
{
    // A menu bar is refused for a window that does not exist, and then nothing is written or
    // stored.
    if (!m_window_exists(window_label))
        return fail("window not found: " + std::string(window_label));
    Json list = Json::array();
    for (const auto& menu : menus)
        list.push_back(Json { { "title", menu.title }, { "items", items_json(menu.items) } });
    m_out->line(
        Json { { "menu_bar", Json { { "window", std::string(window_label) }, { "menus", std::move(list) } } } });
    m_menu_bars.insert_or_assign(std::string(window_label), std::move(menus));
    return {};
}

Result<void> HeadlessMenus::create_tray_icon(const TrayIconSpec& spec)
{
    if (spec.id.empty())
        return fail("a tray icon needs an id");
    if (m_trays.contains(spec.id))
        return fail("the tray icon " + spec.id + " exists already");
    // The tray's menu is kept as given at creation; set_tray_image writes only the id and new
    // image, leaving the menu unchanged.
    m_trays.emplace(spec.id, spec.menu);
    m_out->line(Json {
        { "tray", Json { { "id", spec.id }, { "image", spec.image.name }, { "menu", items_json(spec.menu) } } } });
    return {};
}

Result<void> HeadlessMenus::set_tray_image(std::string_view id, const TrayImage& image)
{
    if (!m_trays.contains(id))
        return fail("no tray icon " + std::string(id));
    m_out->line(Json { { "tray", Json { { "id", std::string(id) }, { "image", image.name } } } });
    return {};
}

Result<void> HeadlessMenus::click(
    const std::string& tray_id, const std::string& window_label, const std::string& item_id)
{
    // Exactly one of tray and window must be named: both empty or both set are refused alike.
    if (tray_id.empty() == window_label.empty())
        return fail("name either a \"tray\" or a \"window\"");
    if (!tray_id.empty()) {
        auto tray = m_trays.find(tray_id);
        if (tray == m_trays.end())
            return fail("no tray icon \"" + tray_id + "\"");
        if (!holds(tray->second, item_id))
            return fail("the tray menu has no item \"" + item_id + "\"");
    } else {
        auto bar = m_menu_bars.find(window_label);
        // A stored bar counts only while its window still exists, since nothing here erases it
        // from the map.
        if (bar == m_menu_bars.end() || !m_window_exists(window_label))
            return fail("the window \"" + window_label + "\" has no menu bar");
        if (std::none_of(bar->second.begin(), bar->second.end(),
                [&](const Submenu& menu) { return holds(menu.items, item_id); }))
            return fail("the menu bar has no item \"" + item_id + "\"");
    }
    choose(item_id);
    return {};
}

Result<void> HeadlessMenus::press_accelerator(const std::string& window_label, const Shortcut& accelerator)
{
    auto bar = m_menu_bars.find(window_label);
    if (bar == m_menu_bars.end() || !m_window_exists(window_label))
        return fail("the window \"" + window_label + "\" has no menu bar");
    for (const auto& menu : bar->second)
        for (const auto& item : menu.items)
            if (!item.separator() && item.accelerator == accelerator) {
                choose(item.id);
                return {};
            }
    // As in a window: a key that no item takes does nothing.
    return {};
}

void HeadlessMenus::choose(const std::string& item_id)
{
    // A copy is called, so that the handler may replace itself while it runs.
    auto handler = m_handler;
    if (handler)
        handler(item_id);
}

} // namespace zelvo::shell::headless
