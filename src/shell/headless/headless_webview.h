#pragma once
// A web view of the headless backend: no page runs in it. It decides navigations through its owner's hooks as
// WebKitGTK would and writes what a user would see ({"webview": "<label>", "navigated" | "frame_loaded" | "refused"
// | "new_window_refused": "<url>"}, shown, hidden, focused, the scripts run in it) and each event that reaches it
// ({"event": …, "payload": …, "webview": …}). Private to the headless backend.

#include "shell/headless/output.h"
#include "shell/window.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelvo::shell::headless {

class HeadlessWebview final : public Webview {
public:
    HeadlessWebview(std::shared_ptr<Output> out, std::string window_label, WebviewSpec spec);

    const std::string& label() const override { return m_spec.label; }
    const std::string& window_label() const override { return m_window_label; }
    Result<std::string> url() const override;
    // The owner's navigation: it passes the owner's hooks as a script-driven top-level navigation would.
    Result<void> navigate(std::string_view url) override;

    // A navigation as WebKitGTK decides it: the navigation hook first (it cannot tell a frame from the top frame),
    // then, for what it allowed, the response with the true frame: a local page in a frame is refused in any view,
    // the response hook decides the rest. A loaded top-frame document becomes the view's URL ("navigated"); a
    // frame's document only reports "frame_loaded"; a refusal reports "refused". Main thread.
    void load(NavigationRequest request);

    // A page's window.open or a link with a target. Main thread.
    void open_window(const std::string& url);

    // A download the page starts: the owner's hook chooses the destination, written as {"download": {"id", "url",
    // "destination"}} with a null destination when it was cancelled. Main thread.
    void start_download(const std::string& url, const std::string& suggested_file_name);
    // The download `id` ends (the test wrote its file, or says it failed): the owner hears it with the destination,
    // or `path` when given. An unknown id is the error text. Main thread.
    Result<void> finish_download(
        const std::string& id, bool success, const std::optional<std::string>& path, const std::string& error);

    // The first page passes the hooks as every later one does; until then the view shows nothing.
    bool governed() const { return m_spec.on_navigation || m_spec.on_response || m_spec.on_page_loaded; }
    const std::string& first_url() const { return m_spec.url; }

    Result<void> set_visible(bool visible) override;
    Result<void> set_focus() override;
    Result<void> set_bounds(const Bounds&) override { return {}; }
    Result<void> evaluate_script(std::string_view script) override;
    void deliver_event(std::string_view event, const std::string& payload_json) override;

private:
    std::shared_ptr<Output> m_out;
    std::string m_window_label;
    WebviewSpec m_spec;
    mutable std::mutex m_mutex;
    std::string m_url;
    // Downloads started and not finished, by id: their URL and destination. Main thread only.
    std::map<std::string, std::pair<std::string, std::string>> m_downloads;
    std::uint64_t m_last_download { 0 };
};

} // namespace zelvo::shell::headless
