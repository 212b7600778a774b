#pragma once
// The labels of the program's windows and web views: the one place they are written.

#include <string_view>

namespace zelvo::shell {

// The main window and its web view, which hosts the web application (both carry this label).
inline constexpr std::string_view kMainWindowLabel = "zelvo-window";
// The settings page's web view, laid over the main web view inside the main window.
inline constexpr std::string_view kSettingsOverlayLabel = "settings-overlay";
// The quick-ask window and its web view.
inline constexpr std::string_view kSearchWindowLabel = "search";

} // namespace zelvo::shell
