#pragma once
// Semantic versions ("1.2.3-beta.1+build.5") and their order: major, minor, patch, then the pre-release (a version
// with one is lower than the same version without; identifiers compared one by one, numeric ones as numbers and
// lower than alphanumeric ones, a shorter list lower when all shared ones are equal), then the build metadata
// (compared as text, so that two different builds of one version are still ordered).

#include "core/result.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::updater {

struct SemVer {
    std::uint64_t major {};
    std::uint64_t minor {};
    std::uint64_t patch {};
    std::vector<std::string> pre_release;
    std::string build;

    // The strict form: three numbers without leading zeros, optional "-" pre-release and "+" build identifiers
    // (non-empty, [0-9A-Za-z-], numeric pre-release identifiers without leading zeros). The error (kind Message)
    // quotes the text and names the fault.
    static Result<SemVer> parse(std::string_view text);

    std::string to_string() const;
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

} // namespace zelvo::updater
