/*
 * Shows branded dialogs and a loading dialog from the main thread, where it decides whether the
 * main window may own them. When the branded dialog cannot be shown, a plain message dialog asks
 * the same question instead, and OnceAnswer lets the caller's callback run at most once.
 * LoadingDialog::show returns at once with a close function and the receiving end of a oneshot.
 * The posted task and the close function share a mutex, a closing flag and the backend's close
 * function, so a close is honoured whether it comes before or after the dialog appears, and
 * close() then awaits the acknowledgement.
 */
#include "dialog/dialog.h"

#include "core/log.h"
#include "shell/backend.h"
#include "shell/window_labels.h"

#include <atomic>
#include <memory>

namespace zelvo::dialog {

namespace {

// Hands the answer on at most once, whichever of the dialog and its fallback answers.
class OnceAnswer {
public:
    explicit OnceAnswer(std::function<void(bool)> on_answer)
        : m_on_answer(std::move(on_answer))
    {
    }
    void answer(bool chosen)
    {
        // The exchange lets exactly one caller through even when two answer concurrently; every
        // later call returns here.
        if (m_answered.exchange(true))
            return;
        // Moved out and cleared, so whatever the callback captures is released after its single
        // call.
        auto on_answer = std::move(m_on_answer);
        m_on_answer = nullptr;
        if (on_answer)
            on_answer(chosen);
    }

private:
    std::atomic<bool> m_answered { false };
    std::function<void(bool)> m_on_answer;
};

std::vector<std::string> button_labels(const std::optional<BrandedButtons>& buttons)
{
    if (!buttons)
        return {};
    // Order matters: the plain fallback treats the first label as the primary button.
    return { buttons->primary, buttons->secondary };
}

} // namespace

bool main_window_can_own(const shell::App& app)
{
    auto window = app.window(shell::kMainWindowLabel);
    if (!window)
        return false;
    // An unknown visibility or enabled state counts as false, so the dialog is shown without an
    // owner.
    return window->is_visible().value_or(false) && window->is_enabled().value_or(false);
}

void show_branded_dialog(const shell::App& app, std::string title, std::string message,
    std::optional<BrandedButtons> buttons, std::function<void(bool)> on_answer)
{
    auto once = std::make_shared<OnceAnswer>(std::move(on_answer));
    // The owner is decided where windows live, the main thread; the dialog is shown from there.
    app.post_to_main([app, title = std::move(title), message = std::move(message), buttons = std::move(buttons),
                         once]() mutable {
        shell::BrandedDialog branded { title, message, button_labels(buttons), main_window_can_own(app) };
        auto& dialogs = app.backend().dialogs();
        dialogs.show_branded(std::move(branded),
            [app, title = std::move(title), message = std::move(message), buttons = std::move(buttons), once](
                Result<bool> shown) mutable {
                if (shown) {
                    once->answer(*shown);
                    return;
                }
                log::error(kBrandedLogTarget, "Could not show branded Zelvo dialog: {}", shown.error().text());
                // The same question as a plain message dialog, free-standing; its first button is the primary.
                shell::MessageDialog plain { std::move(title), std::move(message), shell::MessageKind::Info,
                    button_labels(buttons) };
                // The fallback answers through the same OnceAnswer, so the caller hears one answer
                // in total.
                app.backend().dialogs().show_message(std::move(plain), [once](bool chosen) { once->answer(chosen); });
            });
    });
}

void show_branded_message(const shell::App& app, std::string title, std::string message)
{
    // With no buttons and a callback that ignores the answer, this shows a message only.
    show_branded_dialog(app, std::move(title), std::move(message), std::nullopt, [](bool) {});
}

LoadingDialog LoadingDialog::show(const shell::App& app, std::string title, std::string message)
{
    auto [tx, rx] = core::make_oneshot<bool>();
    auto sender = std::make_shared<core::OneshotSender<bool>>(std::move(tx));
    // The dialog is shown from the main thread, where its owner is decided. A close asked before then skips it.
    auto closer = std::make_shared<std::function<void()>>();
    auto closing = std::make_shared<std::atomic<bool>>(false);
    auto lock = std::make_shared<std::mutex>();
    app.post_to_main([app, title = std::move(title), message = std::move(message), sender, closer, closing, lock] {
        if (closing->load()) {
            // Closed before it could show: no window, but the acknowledgement all the same.
            sender->send(true);
            return;
        }
        shell::LoadingDialogSpec spec { title, message, main_window_can_own(app) };
        // The backend calls this when the dialog is gone, which sends the acknowledgement that
        // close() awaits.
        auto request_close = app.backend().dialogs().show_loading(std::move(spec), [sender] { sender->send(true); });
        // A close may have set closing between the first check and here, when no closer was stored
        // yet. Storing the closer and checking again under the same lock as request_close means
        // that close still reaches the dialog.
        std::lock_guard guard(*lock);
        *closer = request_close;
        if (closing->load())
            request_close();
    });
    auto request_close = [closer, closing, lock] {
        std::lock_guard guard(*lock);
        // The exchange makes any close after the first a no-op, for example the destructor running
        // after close().
        if (closing->exchange(true))
            return;
        if (*closer)
            (*closer)();
    };
    return LoadingDialog(std::move(request_close), std::move(rx));
}

LoadingDialog::~LoadingDialog()
{
    // Dropping the dialog without close() still closes it, but nothing waits for the
    // acknowledgement.
    if (m_request_close)
        m_request_close();
}

core::Task<void> LoadingDialog::close() &&
{
    // Cleared so the destructor that follows does not ask for another close.
    auto request_close = std::move(m_request_close);
    m_request_close = nullptr;
    auto gone = std::move(m_gone);
    if (request_close)
        request_close();
    // A falsy result means no acknowledgement arrived; it is only logged.
    auto acknowledged = co_await gone.recv();
    if (!acknowledged)
        log::warn(kLoadingLogTarget, "Loading dialog closed without a cleanup acknowledgement");
}

} // namespace zelvo::dialog
