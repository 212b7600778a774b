/*
 * Bodies of the two feature-flag commands: reading turns the stored desktop flags into JSON, and
 * writing first checks the caller's web view label, then has the connector set store and apply the
 * wanted value.
 */
#include "app/feature_flag_change.h"

#include "shell/window_labels.h"

#include <utility>

namespace zelvo::app {

using feature_flags::experimental_connectors_enabled;
using feature_flags::feature_flags_to_json;

core::Json get_desktop_feature_flags(const DesktopFeatureFlags& flags)
{
    // Only the experimental-connectors flag is carried over, so the reply holds that one flag.
    return feature_flags_to_json(FeatureFlags { experimental_connectors_enabled(flags) });
}

core::Task<Result<core::Json>> set_desktop_feature_flags(shell::App app, std::string webview_label,
    std::shared_ptr<tools::assembly::ConnectorSet> set, std::shared_ptr<DesktopFeatureFlags> flags, FeatureFlags wanted)
{
    // The label is checked before any wait, so a refused caller never reaches the connector set.
    if (webview_label != shell::kMainWindowLabel)
        co_return fail("only the main webview may report feature flags");
    auto applied = co_await set->apply_feature_flags(std::move(app), std::move(flags), wanted);
    CO_TRY(applied);
    co_return core::Json(nullptr);
}

} // namespace zelvo::app
