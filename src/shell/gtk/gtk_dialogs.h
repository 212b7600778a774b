#pragma once
// Message dialogs and file pickers with GTK, always shown on the main thread. Private to the GTK backend.

#include "shell/services.h"

namespace zelvo::shell::gtk {

class GtkDialogs final : public DialogService {
public:
    // Callable from any thread: the dialog is posted to the main thread, and `done` runs on a thread of its own
    // once the user answered (closing the dialog answers false).
    void show_message(MessageDialog dialog, std::function<void(bool)> done) override;
    // Callable from any thread; `done` runs on a thread of its own with the chosen paths (none when cancelled).
    void pick_files(FileDialog dialog, std::function<void(std::vector<std::string>)> done) override;
    // A GtkDialog on the main thread, never run modally (no nested loop); `done` runs on a thread of its own.
    void show_branded(BrandedDialog dialog, std::function<void(Result<bool>)> done) override;
    // A GtkWindow on the main thread that ignores Escape and the close button; the close request is posted to the
    // main thread, which destroys the window and then starts `gone` on a thread of its own.
    std::function<void()> show_loading(LoadingDialogSpec dialog, std::function<void()> gone) override;
};

} // namespace zelvo::shell::gtk
