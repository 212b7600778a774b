#include "webview/links.h"

#include "core/log.h"
#include "core/url.h"
#include "dialog/dialog.h"
#include "shell/backend.h"
#include "webview/navigation.h"

#include <atomic>

namespace zelvo::webview {

namespace {

constexpr std::size_t kShownCharacters = 300;

// True from the moment a prompt is requested until its answer was handled (or its handler dropped unused).
std::atomic<bool> g_prompt_open { false };

// Clears the prompt-open flag when the answer handler goes, called or not.
struct PromptSlot {
    PromptSlot() = default;
    PromptSlot(const PromptSlot&) = delete;
    PromptSlot& operator=(const PromptSlot&) = delete;
    ~PromptSlot() { g_prompt_open.store(false); }
};

// The first `count` code points of UTF-8 text (a broken sequence counts its bytes one by one).
std::size_t prefix_bytes(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
    }
    return at;
}

} // namespace

std::string link_prompt_message(std::string_view url)
{
    std::string host;
    if (auto parsed = core::parse_absolute_url(url); parsed && parsed->has_authority()) {
        // As WebKit hands it over: a name in its ASCII (punycode) form, an address as written.
        host = std::string(parsed->encoded_host());
    }
    std::size_t cut = prefix_bytes(url, kShownCharacters);
    std::string shown(url.substr(0, cut));
    if (cut < url.size())
        shown += "\u2026";
    return "This link goes to " + host + ", outside Korvan.\n\n" + shown;
}

void show_link_prompt(const shell::App& app, std::string url)
{
    if (g_prompt_open.exchange(true)) {
        log::info(kLogTarget, "refused {} while a link prompt is open", log_form(url));
        return;
    }
    auto slot = std::make_shared<PromptSlot>();
    auto message = link_prompt_message(url);
    dialog::show_branded_dialog(app, std::string(kLinkPromptTitle), std::move(message),
        dialog::BrandedButtons { "Open", "Cancel" }, [app, url, slot](bool open) mutable {
            // The flag clears first, so that the next link prompts again even while the browser starts.
            slot.reset();
            if (open)
                (void)open_in_system_browser(app, url);
            else
                log::info(kLogTarget, "did not open {}", log_form(url));
        });
}

Result<void> open_in_system_browser(const shell::App& app, const std::string& url)
{
    log::info(kLogTarget, "opening {} in the browser", log_form(url));
    auto opened = app.backend().browser().open(url);
    if (!opened)
        log::error(kLogTarget, "could not open {} in the browser: {}", log_form(url), opened.error().text());
    return opened;
}

} // namespace zelvo::webview
