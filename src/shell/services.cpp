/*
 * Holds the backend-independent parts of the shell services: it bounds notification text, wraps
 * the asynchronous message dialog in a blocking call, parses and prints hot-key texts, and
 * provides the gate and temporary-file steps for PDF renders. parse_shortcut sends every
 * '+'-separated part except the last through modifier_named and the last through key_named, so a
 * parsed Shortcut holds names that to_string prints back. A PDF output goes from
 * reserve_pdf_temporary, through the render into that replacement, to settle_pdf_output, which
 * commits only through PdfRenderGate::settle. Because of that, an owner's abandon and the commit
 * exclude each other under the gate's mutex.
 */
#include "shell/services.h"

#include "core/text.h"
#include "paths/paths.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <map>

namespace zelvo::shell {

Notification bounded_notification(const Notification& notification)
{
    // Only the title and body are copied, each cut to its own bound, so a long body never shortens
    // the title.
    return Notification { core::cut_with_ellipsis(notification.title, kMaxNotificationTitleBytes),
        core::cut_with_ellipsis(notification.body, kMaxNotificationBodyBytes) };
}

bool DialogService::show_message_blocking(MessageDialog dialog)
{
    // The promise is held through a shared_ptr because std::function needs a copyable callable and
    // std::promise can only be moved.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    show_message(std::move(dialog), [answer](bool value) { answer->set_value(value); });
    // This waits until the service calls `done`; the dialog is shown on the main thread, so
    // waiting here on that thread would keep it from ever appearing.
    return future.get();
}

std::string Shortcut::to_string() const
{
    std::string text;
    // Each modifier name is followed by '+', and the key comes last. For example, modifiers
    // Control|Shift (2|1 = 3) with key "L" give "Control+Shift+L", and no modifiers give the key
    // alone.
    auto add = [&](const char* name) {
        text.append(name);
        text.push_back('+');
    };
    if (modifiers & Control)
        add("Control");
    if (modifiers & Alt)
        add("Alt");
    if (modifiers & Shift)
        add("Shift");
    if (modifiers & Super)
        add("Super");
    text.append(key);
    return text;
}

namespace {

// The lookup is on the ASCII-lowercased name, so "CTRL" and "Ctrl" both match; the
// CommandOrControl spellings map to Control, while "cmd" and "command" map to Super.
std::optional<unsigned> modifier_named(std::string_view name)
{
    static const std::map<std::string, unsigned> names = {
        { "ctrl", Shortcut::Control },
        { "control", Shortcut::Control },
        { "commandorcontrol", Shortcut::Control },
        { "cmdorctrl", Shortcut::Control },
        { "commandorctrl", Shortcut::Control },
        { "cmdorcontrol", Shortcut::Control },
        { "alt", Shortcut::Alt },
        { "option", Shortcut::Alt },
        { "shift", Shortcut::Shift },
        { "super", Shortcut::Super },
        { "meta", Shortcut::Super },
        { "cmd", Shortcut::Super },
        { "command", Shortcut::Super },
    };
    auto it = names.find(core::ascii_lower(name));
    if (it == names.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> key_named(std::string_view name)
{
    // A single letter is uppercased ("l" gives "L") and a single digit is kept as it is; any other
    // single character, such as ",", falls through to the named table.
    if (name.size() == 1) {
        unsigned char c = static_cast<unsigned char>(name[0]);
        if (std::isalpha(c))
            return std::string(1, static_cast<char>(std::toupper(c)));
        if (std::isdigit(c))
            return std::string(1, static_cast<char>(c));
    }
    auto key = core::ascii_lower(name);
    // Any 2- or 3-character name starting with 'f' is settled here and never reaches the named
    // table: "f5" gives "F5", while "f0", "f25" and "fx" are rejected.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
        int number = 0;
        for (size_t i = 1; i < key.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(key[i])))
                return std::nullopt;
            number = number * 10 + (key[i] - '0');
        }
        if (number >= 1 && number <= 24)
            return "F" + std::to_string(number);
        return std::nullopt;
    }
    // Web-style key codes are accepted as well: "KeyA" gives "A" and "Digit7" gives "7", the same
    // results as the plain letter and digit.
    if (key.size() == 4 && key.starts_with("key") && std::isalpha(static_cast<unsigned char>(key[3])))
        return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[3]))));
    if (key.size() == 6 && key.starts_with("digit") && std::isdigit(static_cast<unsigned char>(key[5])))
        return std::string(1, key[5]);
    // Names and punctuation are looked up in lowercase, and several spellings share one canonical
    // name ("esc" and "escape" both give "Escape").
    static const std::map<std::string, std::string> named = {
        { "space", "Space" },
        { "enter", "Enter" },
        { "return", "Enter" },
        { "tab", "Tab" },
        { "escape", "Escape" },
        { "esc", "Escape" },
        { "backspace", "Backspace" },
        { "delete", "Delete" },
        { "insert", "Insert" },
        { "home", "Home" },
        { "end", "End" },
        { "pageup", "PageUp" },
        { "pagedown", "PageDown" },
        { "up", "Up" },
        { "arrowup", "Up" },
        { "down", "Down" },
        { "arrowdown", "Down" },
        { "left", "Left" },
        { "arrowleft", "Left" },
        { "right", "Right" },
        { "arrowright", "Right" },
        { ",", "Comma" },
        { "comma", "Comma" },
        { ".", "Period" },
        { "period", "Period" },
        { "/", "Slash" },
        { "slash", "Slash" },
        { ";", "Semicolon" },
        { "semicolon", "Semicolon" },
        { "=", "Equal" },
        { "equal", "Equal" },
        { "-", "Minus" },
        { "minus", "Minus" },
        { "`", "Backquote" },
        { "backquote", "Backquote" },
    };
    auto it = named.find(key);
    if (it == named.end())
        return std::nullopt;
    return it->second;
}

} // namespace

Result<Shortcut> parse_shortcut(std::string_view text)
{
    if (text.empty())
        return fail("empty shortcut");
    Shortcut shortcut;
    bool have_key = false;
    size_t start = 0;
    // The loop runs while `start <= size`, so a trailing '+' yields an empty token at the end and
    // fails as "empty part"; likewise "Ctrl++L" fails on the empty part between the two '+'.
    while (start <= text.size()) {
        size_t plus = text.find('+', start);
        // A '+' right after a separator (or at the very end) cannot be a separator of its own.
        std::string_view token
            = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        if (token.empty())
            return fail("invalid shortcut \"" + std::string(text) + "\": empty part");
        // Only the text after the last '+' is the key, so "L+Ctrl" fails because "L" is an unknown
        // modifier.
        bool last = plus == std::string_view::npos;
        if (!last) {
            auto modifier = modifier_named(token);
            if (!modifier)
                return fail(
                    "invalid shortcut \"" + std::string(text) + "\": unknown modifier \"" + std::string(token) + "\"");
            // Modifiers are OR'd, so a repeated modifier has no further effect: "Ctrl+Control+L"
            // equals "Ctrl+L".
            shortcut.modifiers |= *modifier;
            start = plus + 1;
            continue;
        }
        auto key = key_named(token);
        if (!key)
            return fail("invalid shortcut \"" + std::string(text) + "\": unknown key \"" + std::string(token) + "\"");
        shortcut.key = *key;
        have_key = true;
        break;
    }
    if (!have_key)
        return fail("invalid shortcut \"" + std::string(text) + "\": no key");
    return shortcut;
}

} // namespace zelvo::shell

namespace zelvo::shell {

// The stop request is moved out under the lock and run after the lock is released, so it can call
// back into the gate without deadlocking on the mutex. A second abandon still returns true but
// finds no stop to run.
bool PdfRenderGate::abandon()
{
    std::function<void()> stop;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Settled)
            return false;
        if (m_state == State::Open)
            stop = std::move(m_stop);
        m_state = State::Abandoned;
    }
    if (stop)
        stop();
    return true;
}

// The stop request is taken only while the state is Open, so a stop set after an abandon or a
// settle is never run.
void PdfRenderGate::on_abandon(std::function<void()> stop)
{
    std::lock_guard lock(m_mutex);
    m_stop = std::move(stop);
}

bool PdfRenderGate::abandoned() const
{
    std::lock_guard lock(m_mutex);
    return m_state == State::Abandoned;
}

// The state becomes Settled only when the commit succeeds; after a failed commit the gate stays
// Open, and a later abandon still returns true and runs the stop.
Result<void> PdfRenderGate::settle(const std::function<Result<void>()>& commit)
{
    std::lock_guard lock(m_mutex);
    if (m_state == State::Abandoned)
        return fail("the PDF render was abandoned");
    // The rename runs under the lock, so an owner giving up at the same moment either sees it done or stops it.
    auto committed = commit();
    if (committed)
        m_state = State::Settled;
    return committed;
}

Result<std::filesystem::path> pdf_render_records_dir()
{
    // The error from the local data folder is passed on unchanged through TRY.
    return TRY(paths::local_data_dir()) / "pdf-exports-in-progress";
}

Result<core::FileReplacement> reserve_pdf_temporary(const std::filesystem::path& output)
{
    auto records = TRY(pdf_render_records_dir());
    // The records folder is passed to begin so the temporary can be recorded there; any error
    // gains the output path as context.
    return core::FileReplacement::begin(output, kPdfTemporaryTag, records).map_error([&](Error error) {
        return error.with_context("cannot write " + output.string());
    });
}

Result<void> settle_pdf_output(core::FileReplacement& replacement, PdfRenderGate& gate)
{
    // The commit error gains the destination path as context. An abandoned gate and a failed
    // commit both reach the discard below, so the temporary file is removed in either case.
    auto settled = gate.settle([&]() -> Result<void> {
        return replacement.commit().map_error(
            [&](Error error) { return error.with_context("cannot write " + replacement.destination().string()); });
    });
    if (!settled)
        replacement.discard();
    return settled;
}

Result<std::size_t> remove_abandoned_pdf_temporaries()
{
    auto records = TRY(pdf_render_records_dir());
    // Returns the count reported by core::remove_abandoned_replacements for this tag.
    return core::remove_abandoned_replacements(records, kPdfTemporaryTag);
}

} // namespace zelvo::shell
