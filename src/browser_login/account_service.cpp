/*
 * Derives the origin of a sibling service from the web app's URL. The host must be kWebAppPrefix
 * followed by one of the known environment domains. The service host puts the given label in place
 * of that first label, keeping the scheme and any non-default port. Each failed step returns a
 * readable error rather than a partial origin. account_service_origin applies this with the label
 * kAccountLabel to the URL fixed at build time.
 */
#include "browser_login/account_service.h"

#include "core/text.h"

#include "core/build_info.h"
#include "core/url.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace zelvo::browser_login {

namespace {

// Korvan's environments. The product environment is one domain; the staging environment also serves any of
// its subdomains (one per developer or branch deployment).
struct EnvironmentDomain {
    std::string_view domain;
    bool subdomains;
};
constexpr std::array kEnvironmentDomains {
    EnvironmentDomain { "korvan.com", false },
    EnvironmentDomain { "korvan-dev.com", false },
    EnvironmentDomain { "korvan-staging.com", true },
};

constexpr std::string_view kWebAppPrefix = "zelvo.";
constexpr std::string_view kAccountLabel = "account";

bool is_environment(std::string_view remainder)
{
    for (const auto& environment : kEnvironmentDomains) {
        if (remainder == environment.domain)
            return true;
        // For an entry with subdomains, the remainder must be longer than the domain plus a dot,
        // end with the domain, and have a dot just before it. With domain "d", "x.d" matches,
        // while ".d" and "xd" do not.
        if (environment.subdomains && remainder.size() > environment.domain.size() + 1
            && remainder.ends_with(environment.domain)
            && remainder[remainder.size() - environment.domain.size() - 1] == '.')
            return true;
    }
    return false;
}

// A DNS host name in its ASCII form: labels of 1 to 63 letters, digits and '-', not starting or ending with
// '-', at most 253 bytes in all. The reason when it is not one.
std::optional<std::string_view> host_name_fault(std::string_view host)
{
    if (host.size() > 253)
        return "the host is longer than 253 bytes";
    std::size_t label = 0;
    // Runs one index past the end so the last label is checked like the others. Only lowercase
    // letters pass; since the environment part is already lowercased, an uppercase byte can only
    // come from the caller's label.
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (label == 0)
                return "empty label";
            if (label > 63)
                return "a label is longer than 63 bytes";
            // label counts the bytes since the last dot, so host[i - label] is the label's first
            // byte and host[i - 1] its last.
            if (host[i - label] == '-' || host[i - 1] == '-')
                return "a label starts or ends with '-'";
            label = 0;
            continue;
        }
        char c = host[i];
        bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed)
            return "invalid domain character";
        ++label;
    }
    return std::nullopt;
}

} // namespace

Result<std::string> account_service_origin_of(std::string_view zelvo_url)
{
    return service_origin_of(zelvo_url, kAccountLabel);
}

Result<std::string> service_origin_of(std::string_view zelvo_url, std::string_view label)
{
    auto url = core::parse_absolute_url(zelvo_url);
    if (!url)
        return fail(fmt::format("ZELVO_URL is not a URL: {}", url.error().text()));

    // The port as a number ("0443" is 443). Above 65535 it cannot be a port.
    std::optional<std::uint32_t> port;
    // from_chars must consume every digit. "0443" gives 443; "70000" exceeds 65535 and "44a" stops
    // early, so both fail.
    if (url->has_port() && !url->port().empty()) {
        std::string_view digits = url->port();
        std::uint32_t number = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec != std::errc() || end != digits.data() + digits.size() || number > 65535)
            return fail("ZELVO_URL is not a URL: invalid port number");
        port = number;
    }

    std::string host;
    switch (url->host_type()) {
    case boost::urls::host_type::none:
        break;
    case boost::urls::host_type::name:
        host = core::ascii_lower(url->host());
        break;
    // Address hosts use their encoded text, which cannot begin with kWebAppPrefix, so they fail at
    // the prefix check.
    default:
        host = core::ascii_lower(url->encoded_host());
        break;
    }
    if (host.empty())
        return fail("ZELVO_URL has no host");
    if (!host.starts_with(kWebAppPrefix))
        return fail(fmt::format("expected a 'zelvo.' host in ZELVO_URL, got '{}'", host));

    std::string_view remainder = std::string_view(host).substr(kWebAppPrefix.size());
    if (!is_environment(remainder))
        return fail(fmt::format("unknown Korvan environment '{}'", remainder));

    std::string service_host = std::string(label) + "." + std::string(remainder);
    if (auto fault = host_name_fault(service_host))
        return fail(fmt::format("invalid service host: {}", *fault));

    std::string origin = core::ascii_lower(url->scheme()) + "://" + service_host;
    // An explicit port is dropped when core::default_port of the scheme equals it, so the origin
    // comes out the same with or without that port.
    if (port && core::default_port(url->scheme()) != *port)
        origin += ":" + std::to_string(*port);
    return origin;
}

Result<std::string> account_service_origin()
{
    // Uses the URL compiled into the program, so the result is the same for the whole run.
    return account_service_origin_of(build::kZelvoUrl);
}

} // namespace zelvo::browser_login
