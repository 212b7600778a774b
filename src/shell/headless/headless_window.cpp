/*
 * Keeps a window's state in fields and reports each visible change as one output line. close asks
 * the event handler first, and only then marks the window closed and runs the closed callback.
 */
#include "shell/headless/headless_window.h"

namespace zelvo::shell::headless {

using core::Json;

HeadlessWindow::HeadlessWindow(std::shared_ptr<Output> out, WindowSpec spec, std::vector<Monitor> monitors)
    : m_out(std::move(out))
    , m_spec(std::move(spec))
    , m_visible(m_spec.visible)
    , m_monitors(std::move(monitors))
{
    // Centring uses the first monitor's rect: on a 1920x1080 monitor at 0,0, an 800x600 window
    // lands at 560,240. Without monitors, or without centring, the window stays at 0,0.
    if (!m_monitors.empty() && m_spec.center) {
        const auto& area = m_monitors.front().rect;
        m_x = area.x + (area.width - m_spec.width) / 2;
        m_y = area.y + (area.height - m_spec.height) / 2;
    }
}

Result<void> HeadlessWindow::show()
{
    m_visible = true;
    report("shown");
    return {};
}

Result<void> HeadlessWindow::hide()
{
    m_visible = false;
    report("hidden");
    return {};
}

Result<void> HeadlessWindow::set_enabled(bool enabled)
{
    m_enabled = enabled;
    report(enabled ? "enabled" : "disabled");
    return {};
}

Result<void> HeadlessWindow::set_focus()
{
    report("focused");
    return {};
}

Result<void> HeadlessWindow::unminimize()
{
    m_minimized = false;
    report("unminimized");
    return {};
}

Result<void> HeadlessWindow::close()
{
    // The handler may set prevent through the event's pointer; a prevented close writes nothing
    // and leaves the window open.
    bool prevent = false;
    if (m_handler) {
        WindowEvent event { WindowEventKind::CloseRequested, m_spec.label, &prevent };
        m_handler(event);
    }
    if (prevent)
        return {};
    m_closed = true;
    report("closed");
    if (m_on_closed)
        m_on_closed();
    return {};
}

Result<void> HeadlessWindow::set_title(std::string_view title)
{
    // Title and always-on-top change only the kept spec and write no line.
    m_spec.title = std::string(title);
    return {};
}

Result<void> HeadlessWindow::move_to(int x, int y)
{
    m_x = x;
    m_y = y;
    m_out->line(Json { { "window", m_spec.label }, { "moved", Json::array({ x, y }) } });
    return {};
}

Result<void> HeadlessWindow::set_always_on_top(bool on_top)
{
    m_spec.always_on_top = on_top;
    return {};
}

Result<std::optional<Monitor>> HeadlessWindow::monitor() const
{
    // Only the top-left corner counts, and right and bottom edges are excluded; a corner off every
    // monitor gives an empty optional, not an error.
    for (const auto& monitor : m_monitors) {
        const auto& r = monitor.rect;
        if (m_x >= r.x && m_x < r.x + r.width && m_y >= r.y && m_y < r.y + r.height)
            return std::optional<Monitor>(monitor);
    }
    return std::optional<Monitor>();
}

void HeadlessWindow::report(const char* verb)
{
    m_out->line(Json { { "window", m_spec.label }, { verb, true } });
}

} // namespace zelvo::shell::headless
