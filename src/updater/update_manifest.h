#pragma once
// Reading the update manifest: what it offers this build, and whether that is required. A JSON object:
//   "version"                     the offered version, a semantic version (a leading "v" is allowed)
//   "notes", "pub_date"           text, not read
//   "platforms"."linux-x86_64"    {"url": the package address, "signature": base64 of the .minisig file}
//   "minimum_supported_version"   optional: a running version below it must update before anything else
// Pure: no I/O beyond the warnings of an ignored minimum; any thread.

#include "core/json.h"
#include "updater/semver.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::updater {

inline constexpr std::string_view kLogTarget = "zelvo_lib::updater";
// The entry of "platforms" that this build installs.
inline constexpr std::string_view kPlatformEntry = "linux-x86_64";
inline constexpr std::chrono::milliseconds kManifestTimeout = std::chrono::seconds(15);

// An update the manifest offers.
struct UpdateRecord {
    std::string version {};
    // The whole manifest, as read.
    core::Json manifest {};
    std::string package_url {};
    // The base64 text of the package's .minisig file.
    std::string signature {};
    // Of the next request made for this update: the manifest's 15 s, then the download's 600 s.
    std::chrono::milliseconds timeout { kManifestTimeout };
};

// How a check ended: an error text, no update, or an update (required or not).
struct CheckOutcome {
    std::optional<std::string> error {};
    std::optional<UpdateRecord> update {};
    bool required { false };

    static CheckOutcome failure(std::string text)
    {
        CheckOutcome outcome;
        outcome.error = std::move(text);
        return outcome;
    }
};

// What the manifest `body` (a successful answer's bytes) offers a program of version `running`: no update when its
// version is not newer; an update with its package address and signature text; or the error "Update check failed:
// …" naming what is missing (a version that is no semantic version gives the parse error alone). Never throws.
CheckOutcome read_update_manifest(std::string_view body, const SemVer& running);

} // namespace zelvo::updater
