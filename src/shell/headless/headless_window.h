#pragma once
// A window of the headless backend: it keeps its state and writes what a user would see, {"window": "<label>",
// "<verb>": true} and {"window": "<label>", "moved": [x, y]}. Private to the headless backend; main thread.

#include "shell/headless/output.h"
#include "shell/window.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::shell::headless {

class HeadlessWindow final : public Window {
public:
    // A window lies on the first monitor, centred when its WindowSpec asks for it.
    HeadlessWindow(std::shared_ptr<Output> out, WindowSpec spec, std::vector<Monitor> monitors);

    const std::string& label() const override { return m_spec.label; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> unminimize() override;
    Result<void> close() override;
    Result<void> set_title(std::string_view title) override;
    Result<bool> is_visible() const override { return m_visible; }
    Result<bool> is_minimized() const override { return m_minimized; }
    Result<bool> is_enabled() const override { return m_enabled; }
    Result<void> set_enabled(bool enabled) override;
    Result<Bounds> inner_size() const override { return Bounds { 0, 0, m_spec.width, m_spec.height }; }
    Result<bool> is_dark() const override { return false; }
    Result<Bounds> outer_bounds() const override { return Bounds { m_x, m_y, m_spec.width, m_spec.height }; }
    Result<void> move_to(int x, int y) override;
    Result<void> set_always_on_top(bool on_top) override;
    // The monitor that holds the window's top-left corner.
    Result<std::optional<Monitor>> monitor() const override;
    void on_window_event(std::function<void(WindowEvent&)> handler) override { m_handler = std::move(handler); }

    void set_on_closed(std::function<void()> callback) { m_on_closed = std::move(callback); }

private:
    void report(const char* verb);

    std::shared_ptr<Output> m_out;
    WindowSpec m_spec;
    bool m_visible;
    bool m_enabled { true };
    bool m_minimized { false };
    bool m_closed { false };
    std::vector<Monitor> m_monitors;
    int m_x { 0 };
    int m_y { 0 };
    std::function<void(WindowEvent&)> m_handler;
    std::function<void()> m_on_closed;
};

} // namespace zelvo::shell::headless
