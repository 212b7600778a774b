/*
 * Turns the update manifest's body into a CheckOutcome. read_update_manifest parses the JSON and
 * compares the offered version with the running one. Only for a newer version does it look up this
 * build's platform entry for a package URL and signature. Only once a complete update record
 * exists does it ask the local helper whether the manifest's minimum version makes that update
 * required. Failures are returned as outcomes carrying an error text. The helper's rejections only
 * log a warning and leave the update optional.
 */
#include "updater/update_manifest.h"

#include "core/log.h"

#include <fmt/format.h>

namespace zelvo::updater {

namespace {

// Whether the manifest's "minimum_supported_version" makes an update to `offered` required for `running`. An
// absent, malformed or out-of-range minimum is logged and means "not required".
bool update_required_by(const core::Json& manifest, const SemVer& offered, const SemVer& running)
{
    auto field = manifest.find("minimum_supported_version");
    if (field == manifest.end())
        return false;
    if (!field->is_string()) {
        log::warn(kLogTarget, "Ignoring minimum_supported_version: expected a version string");
        return false;
    }
    auto minimum = SemVer::parse(field->get<std::string>());
    if (!minimum) {
        log::warn(kLogTarget, "Ignoring invalid minimum_supported_version: {}", minimum.error().text());
        return false;
    }
    // Installing a release below the minimum would still leave the program below it, so such a
    // minimum is ignored. Example: offered 2.0.0 with minimum 2.1.0 gives a warning and false.
    if (*minimum > offered) {
        log::warn(kLogTarget, "Ignoring minimum_supported_version {}: exceeds offered release {}",
            field->get<std::string>(), offered.to_string());
        return false;
    }
    // Example: offered 2.0.0 with minimum 1.5.0 makes running 1.4.0 required, but running 1.5.0 is
    // not, since equal is not below.
    return running < *minimum;
}

} // namespace

CheckOutcome read_update_manifest(std::string_view body, const SemVer& running)
{
    auto failed = [](std::string why) { return CheckOutcome::failure("Update check failed: " + why); };
    // Exceptions are off here, so malformed text comes back as a discarded value, which is checked
    // next.
    auto manifest = core::Json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return failed("the manifest is not a JSON object");
    auto version_field = manifest.find("version");
    if (version_field == manifest.end() || !version_field->is_string())
        return failed("the manifest has no \"version\" text");
    auto version_text = version_field->get<std::string>();
    // A leading "v" is how release tags are often written; the version itself follows it.
    if (version_text.starts_with('v'))
        version_text.erase(0, 1);
    auto offered = SemVer::parse(version_text);
    // The parse error is returned as it is, without the "Update check failed:" prefix.
    if (!offered)
        return CheckOutcome::failure(offered.error().text());
    // Running 1.2.0 against "v1.2.0" compares equal once the "v" is stripped, giving an outcome
    // with neither error nor update. The platform entry is never examined in that case.
    if (*offered <= running)
        return CheckOutcome {};

    auto platforms = manifest.find("platforms");
    const core::Json* entry = nullptr;
    if (platforms != manifest.end() && platforms->is_object())
        if (auto found = platforms->find(std::string(kPlatformEntry)); found != platforms->end())
            entry = &*found;
    // Both fields must be present and must be strings; anything else fails, naming the offered
    // version and kPlatformEntry.
    if (!entry || !entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string()
        || !entry->contains("signature") || !(*entry)["signature"].is_string())
        return failed(fmt::format(
            "the manifest offers {} but no \"url\" and \"signature\" for {}", offered->to_string(), kPlatformEntry));

    UpdateRecord record { .version = offered->to_string(),
        .manifest = manifest,
        .package_url = (*entry)["url"].get<std::string>(),
        .signature = (*entry)["signature"].get<std::string>() };
    // Asked only after the record is complete, so a bad minimum can never turn a valid update into
    // a failure.
    bool required = update_required_by(manifest, *offered, running);
    return CheckOutcome { .update = std::move(record), .required = required };
}

} // namespace zelvo::updater
