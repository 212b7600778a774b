#pragma once
// The product's own dialogs, over the shell's dialog service: the branded question or message, and the loading
// dialog shown while the program works. The dialogs run on the main thread without blocking it; no caller waits on
// the main thread, and the loading dialog's close is awaited by a task.

#include "core/runtime.h"
#include "shell/app.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::dialog {

inline constexpr std::string_view kBrandedLogTarget = "zelvo_lib::dialog::branded";
inline constexpr std::string_view kLoadingLogTarget = "zelvo_lib::dialog::loading";

struct BrandedButtons {
    std::string primary;
    std::string secondary;
};

// Whether the main window can own a dialog now: it exists, is shown and takes input. Failed queries count as no.
// Main thread.
bool main_window_can_own(const shell::App& app);

// Asks the user with the branded dialog (the title as caption and heading, the message, the product mark, "OK"
// alone or `buttons`) and calls `on_answer` exactly once with whether the primary (or "OK") was chosen; Escape
// and closing give false. When the branded dialog cannot be shown, logs "Could not show branded Zelvo dialog:
// {}" and asks again with the shell's message dialog (same texts and labels, no owner). Returns at once; any
// thread. `on_answer` runs on a dialog thread, never on the caller's stack, and is destroyed after it ran (or
// unused, when the program ends first).
void show_branded_dialog(const shell::App& app, std::string title, std::string message,
    std::optional<BrandedButtons> buttons, std::function<void(bool)> on_answer);

// The branded dialog with a single "OK", whose answer nobody needs.
void show_branded_message(const shell::App& app, std::string title, std::string message);

// The open loading dialog (a marquee bar, an insensitive "Please wait…", not closable by the user). close() asks
// the window to go and waits until it is destroyed; dropping the handle without close() asks it to go without
// waiting.
class LoadingDialog {
public:
    // Shows it at once (returns without waiting); any thread.
    static LoadingDialog show(const shell::App& app, std::string title, std::string message);

    LoadingDialog(LoadingDialog&&) noexcept = default;
    LoadingDialog& operator=(LoadingDialog&&) noexcept = default;
    ~LoadingDialog();

    // Closes the dialog and resumes once its window is gone (or was never shown). When the dialog went without
    // telling, logs "Loading dialog closed without a cleanup acknowledgement" and returns all the same.
    core::Task<void> close() &&;

private:
    LoadingDialog(std::function<void()> request_close, core::OneshotReceiver<bool> gone)
        : m_request_close(std::move(request_close))
        , m_gone(std::move(gone))
    {
    }

    std::function<void()> m_request_close;
    core::OneshotReceiver<bool> m_gone;
};

} // namespace zelvo::dialog
