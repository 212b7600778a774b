/*
 * Parses strict semantic-version text into a SemVer, prints it back and orders two versions. parse
 * peels the text from the right: the build after the first "+", then the pre-release after the
 * first "-" of what is left, then exactly three dot-separated numbers. The first fault found
 * returns an error that quotes the whole text. to_string writes the fields back in the same form.
 * The ordering compares the three numbers, then the pre-release identifiers one by one through
 * compare_identifier, then the build text.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace zelvo::updater {

namespace {

bool is_digits(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

Error invalid_version(std::string_view text, std::string_view why)
{
    return Error(ErrorKind::Message, fmt::format("invalid semantic version \"{}\": {}", text, why));
}

// Every dot yields a part, so empty parts are kept: "1..2" gives "1", "", "2", and "" gives one
// empty part. Callers refuse empty parts through is_identifier or is_digits.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

// The length shortcut holds only without leading zeros, which parse refuses in numeric pre-release
// identifiers. For example, "9" against "10" has length 1 < 2, so it is less.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b)
{
    bool a_numeric = is_digits(a);
    bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Without leading zeros, a longer number is the larger one; equal lengths compare as text.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier is lower than an alphanumeric one: "1" < "alpha".
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

} // namespace

Result<SemVer> SemVer::parse(std::string_view text)
{
    std::string_view rest = text;
    SemVer version;
    // "+" is cut first because build identifiers may hold "-": in "1.0.0+a-b", "a-b" stays the
    // build and is not read as a pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = rest.substr(plus + 1);
        for (auto part : split_dots(build))
            if (!is_identifier(part))
                return fail(invalid_version(text, "the build metadata holds an empty or invalid identifier"));
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // Only the first "-" starts the pre-release; later ones stay inside identifiers, so
    // "1.0.0-rc-1" has the single identifier "rc-1".
    if (auto minus = rest.find('-'); minus != std::string_view::npos) {
        for (auto part : split_dots(rest.substr(minus + 1))) {
            if (!is_identifier(part))
                return fail(invalid_version(text, "the pre-release holds an empty or invalid identifier"));
            // "0" is accepted, "01" is refused; "0a" is alphanumeric and passes.
            if (is_digits(part) && part.size() > 1 && part.front() == '0')
                return fail(invalid_version(text, "a numeric pre-release identifier has a leading zero"));
            version.pre_release.emplace_back(part);
        }
        rest = rest.substr(0, minus);
    }
    auto core = split_dots(rest);
    if (core.size() != 3)
        return fail(invalid_version(text, "expected major.minor.patch"));
    // Pointers let one loop fill major, minor and patch in order.
    std::uint64_t* fields[] = { &version.major, &version.minor, &version.patch };
    for (std::size_t i = 0; i < 3; ++i) {
        auto part = core[i];
        if (!is_digits(part))
            return fail(invalid_version(text, "major, minor and patch must be numbers"));
        if (part.size() > 1 && part.front() == '0')
            return fail(invalid_version(text, "a version number has a leading zero"));
        // is_digits already passed, so the only failure left is a number beyond std::uint64_t,
        // such as "18446744073709551616".
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
        if (ec != std::errc() || end != part.data() + part.size())
            return fail(invalid_version(text, "a version number is too large"));
    }
    return version;
}

std::string SemVer::to_string() const
{
    // Parse then print gives back the same text, since the pre-release parts and the build are
    // kept as written.
    auto text = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i)
        text += (i == 0 ? "-" : ".") + pre_release[i];
    if (!build.empty())
        text += "+" + build;
    return text;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const
{
    if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0)
        return c;
    // A pre-release is lower than the release itself.
    if (pre_release.empty() != other.pre_release.empty())
        return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < pre_release.size() && i < other.pre_release.size(); ++i)
        if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0)
            return c;
    // When all shared identifiers are equal, the longer list is higher: "1.0.0-alpha" <
    // "1.0.0-alpha.1".
    if (auto c = pre_release.size() <=> other.pre_release.size(); c != 0)
        return c;
    // An empty build sorts before any other, so "1.0.0" < "1.0.0+a" < "1.0.0+b".
    return build.compare(other.build) <=> 0;
}

} // namespace zelvo::updater
