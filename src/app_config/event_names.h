#pragma once
// The events of the program: the one list of the names it emits to its pages or listens to itself, beside the list
// of its command names. Emitters and listeners name an event from here, so its name is written once. The page
// scripts under webview/ listen for the same texts.

#include "shell/plugins/deep_link.h"

#include <string_view>

namespace zelvo::app_config {

// A command line that carries a link of one of the product's schemes, payload ["<url>"]. The shell's deep-link
// plug-in emits it and owns its text (the shell sits below this module); the set-up routine listens to it for the
// browser sign-in and the OAuth callbacks.
inline constexpr std::string_view kDeepLinkNewUrlEvent = shell::DeepLinkPlugin::kNewUrlEvent;

// One connector changed, payload its id.
inline constexpr std::string_view kConnectorChangedEvent = "connector:changed";
// The connector set changed, payload null; debounced (tools/registry/connectors_changed.h).
inline constexpr std::string_view kConnectorsChangedEvent = "connectors:changed";
// A connector the pages count was added or removed, payload {"action", "kind"}.
inline constexpr std::string_view kConnectorTelemetryEvent = "telemetry:connector";

// A tool call waits for the user's approval, and such a request was answered or withdrawn
// (tools/approvals/approval_gate.h).
inline constexpr std::string_view kToolApprovalRequestEvent = "tool:approval_request";
inline constexpr std::string_view kToolApprovalResolvedEvent = "tool:approval_resolved";

// Work waits for a scheduled run's connection, to the main web view only (schedules/coordinator.h).
inline constexpr std::string_view kScheduleWorkAvailableEvent = "schedules:work_available";

// The settings overlay was opened on a tab, payload the tab.
inline constexpr std::string_view kSettingsShowTabEvent = "settings:show-tab";

// The web application reported its theme, payload the theme's name.
inline constexpr std::string_view kWebThemeChangedEvent = "web-theme:changed";

} // namespace zelvo::app_config
