#include "tray/tray.h"

#include "core/log.h"

namespace zelvo::tray {

Result<void> build_tray(const shell::App& app)
{
    // The tray icon and its menu are not part of this build; start-up goes on without them.
    (void)app;
    log::info(kLogTarget, "the tray icon is not built yet");
    return {};
}

Result<void> follow_theme(const shell::App& app, bool dark)
{
    // No tray icon exists to re-colour.
    (void)app;
    (void)dark;
    return {};
}

} // namespace zelvo::tray
