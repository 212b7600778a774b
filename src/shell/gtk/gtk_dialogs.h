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
};

} // namespace zelvo::shell::gtk
