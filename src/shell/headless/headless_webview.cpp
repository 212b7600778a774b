/*
 * Stands in for a web view that runs no page. Navigations go through the owner's hooks, and each
 * outcome, script and event becomes an output line. Downloads wait in m_downloads until the test
 * finishes them by id. Only the current URL is read across threads, so it alone sits under
 * m_mutex.
 */
#include "shell/headless/headless_webview.h"

#include "core/url.h"
#include "shell/local_pages.h"

namespace zelvo::shell::headless {

using core::Json;

HeadlessWebview::HeadlessWebview(std::shared_ptr<Output> out, std::string window_label, WebviewSpec spec)
    : m_out(std::move(out))
    , m_window_label(std::move(window_label))
    , m_spec(std::move(spec))
    , m_url(resolve_page_url(m_spec.url))
{
}

Result<std::string> HeadlessWebview::url() const
{
    std::lock_guard lock(m_mutex);
    return m_url;
}

Result<void> HeadlessWebview::navigate(std::string_view url)
{
    // Anything but an absolute URL fails with the parse error, runs no hook and writes no line.
    auto parsed = core::parse_absolute_url(url);
    if (!parsed)
        return fail(parsed.error().with_context("invalid URL"));
    load(NavigationRequest { std::string(url), true, false });
    return {};
}

void HeadlessWebview::load(NavigationRequest request)
{
    const bool main_frame = request.main_frame;
    // The navigation hook always sees main_frame set, as it cannot tell a frame from the top
    // frame; the true value comes back for the response hook.
    request.main_frame = true;
    bool allowed = !m_spec.on_navigation || m_spec.on_navigation(request) == NavigationDecision::Allow;
    // At the response, as under WebKitGTK: a local page in a frame is refused in every view before the owner's hook.
    if (allowed && is_local_page_in_frame(request.url, main_frame))
        allowed = false;
    if (allowed && m_spec.on_response) {
        request.main_frame = main_frame;
        // The response hook always sees no user gesture.
        request.user_gesture = false;
        allowed = m_spec.on_response(request) == NavigationDecision::Allow;
    }
    if (!allowed) {
        m_out->line(Json { { "webview", m_spec.label }, { "refused", request.url } });
        return;
    }
    // A frame's document neither changes the view's URL nor calls the page-loaded hook.
    if (!main_frame) {
        m_out->line(Json { { "webview", m_spec.label }, { "frame_loaded", request.url } });
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_url = request.url;
    }
    m_out->line(Json { { "webview", m_spec.label }, { "navigated", request.url } });
    if (m_spec.on_page_loaded)
        m_spec.on_page_loaded(request.url);
}

void HeadlessWebview::start_download(const std::string& url, const std::string& suggested_file_name)
{
    // Ids join the label and a per-view counter: a view labelled main gives main-download-1, then
    // main-download-2.
    std::string id = m_spec.label + "-download-" + std::to_string(++m_last_download);
    DownloadDecision destination;
    if (m_spec.on_download)
        destination = m_spec.on_download(DownloadRequest { id, url, suggested_file_name });
    // No hook, no destination or an empty one cancels the download: nothing is kept and the line's
    // destination is null.
    if (destination && !destination->empty())
        m_downloads[id] = { url, *destination };
    else
        destination.reset();
    m_out->line(Json { { "download",
        Json { { "id", id }, { "url", url }, { "destination", destination ? Json(*destination) : Json(nullptr) } } } });
}

Result<void> HeadlessWebview::finish_download(
    const std::string& id, bool success, const std::optional<std::string>& path, const std::string& error)
{
    auto found = m_downloads.find(id);
    if (found == m_downloads.end())
        return fail("no download \"" + id + "\" is running");
    // The entry is removed before the hook runs, so a repeated finish for the same id fails.
    auto [url, destination] = std::move(found->second);
    m_downloads.erase(found);
    if (m_spec.on_download_finished)
        m_spec.on_download_finished(
            DownloadFinished { id, std::move(url), path.value_or(destination), success, success ? "" : error });
    return {};
}

void HeadlessWebview::open_window(const std::string& url)
{
    if (m_spec.on_new_window)
        m_spec.on_new_window(NewWindowRequest { url });
    // The new window is always refused, whether or not a hook exists.
    m_out->line(Json { { "webview", m_spec.label }, { "new_window_refused", url } });
}

Result<void> HeadlessWebview::set_visible(bool visible)
{
    m_out->line(Json { { "webview", m_spec.label }, { visible ? "shown" : "hidden", true } });
    return {};
}

Result<void> HeadlessWebview::set_focus()
{
    m_out->line(Json { { "webview", m_spec.label }, { "focused", true } });
    return {};
}

Result<void> HeadlessWebview::evaluate_script(std::string_view script)
{
    m_out->line(Json { { "webview", m_spec.label }, { "script", std::string(script) } });
    return {};
}

void HeadlessWebview::deliver_event(std::string_view event, const std::string& payload_json)
{
    std::string line;
    // The payload text is appended unparsed, so it must already be valid JSON; only the event name
    // and the label are encoded here.
    line.reserve(payload_json.size() + event.size() + m_spec.label.size() + 48);
    line.append("{\"event\":").append(Json(std::string(event)).dump());
    line.append(",\"payload\":").append(payload_json);
    line.append(",\"webview\":").append(Json(m_spec.label).dump()).append("}");
    m_out->raw_line(line);
}

} // namespace zelvo::shell::headless
