#pragma once
// The dispatcher's bodies of the quick-ask, settings-overlay, web theme and desktop notification commands. All but
// open_settings_window and the three notification tasks are answered at once on the delivering (main) thread.

#include "app/args.h"
#include "app/command_context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

namespace zelvo::app {

// "open_settings_window" {source, tab?}: from the hot key only when the device settings allow it; stores the tab
// for the settings page to take, shows the settings overlay, then sends "settings:show-tab". Replies null.
core::Task<Result<core::Json>> open_settings_window_command(CommandContext context, Args args);
// quick_ask::inject_search with the calling window, on the system clock. Replies null.
Result<core::Json> inject_search_command(CommandContext& context, const Args& args);
// quick_ask::take_quick_ask with the calling webview, on the system clock. Replies the question or null.
Result<core::Json> take_quick_ask_command(CommandContext& context, const Args& args);
// quick_ask::hide_search with the calling window. Replies null.
Result<core::Json> hide_search_command(CommandContext& context, const Args& args);

// Hides the settings overlay when it exists, then shows and focuses the main webview when that exists; the first
// failure is the reply, else null.
Result<core::Json> close_settings_window_command(CommandContext& context, const Args& args);
// The tab asked for when the settings overlay was last opened, taken once; null when none is pending.
Result<core::Json> take_pending_settings_tab_command(CommandContext& context, const Args& args);
// "report_web_theme" {theme}: stores the theme (WebThemeState, theme.h) and, only when it changed, emits
// "web-theme:changed" to every page with the theme's name, after the state's lock is released. Replies null.
Result<core::Json> report_web_theme_command(CommandContext& context, const Args& args);
// "get_web_theme": replies "light", "dark", or null before the first report.
Result<core::Json> get_web_theme_command(CommandContext& context, const Args& args);
// notifications::open_notification_settings with the calling webview (the main webview only). Null, or the error.
Result<core::Json> desktop_notification_open_settings_command(CommandContext& context, const Args& args);
// "desktop_notification_show" {title, body, userId}: notifications::show_desktop_notification. Replies null.
core::Task<Result<core::Json>> desktop_notification_show_command(CommandContext context, Args args);
// "desktop_notification_permission_state": the permission word, "granted" or "denied", for the main webview only.
core::Task<Result<core::Json>> desktop_notification_permission_state_command(CommandContext context, Args args);
// "desktop_notification_permission" {request}: the same answer as a boolean; asking never prompts, so `request`
// changes nothing.
core::Task<Result<core::Json>> desktop_notification_permission_command(CommandContext context, Args args);
// "reveal_download" {id}: shows the recorded download in the file manager, for the main webview only; the errors
// of downloads::reveal_in_file_manager, after "Download state unavailable" and "Download is no longer available",
// and "Could not show downloaded file" when the blocking job ends without an answer. Replies null.
core::Task<Result<core::Json>> reveal_download_command(CommandContext context, Args args);
// export_pdf: the save dialog, the hidden renderer within its deadline, the download record and card.
core::Task<Result<core::Json>> export_pdf_command(CommandContext context, Args args);

} // namespace zelvo::app
