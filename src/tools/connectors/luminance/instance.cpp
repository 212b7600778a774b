#include "tools/connectors/luminance/instance.h"

#include "core/text.h"
#include "core/url.h"

#include <algorithm>
#include <cctype>

namespace zelvo::tools::connectors::luminance {

namespace {

Error user_error(std::string text)
{
    return Error::message(std::move(text));
}

// What a web address's host may hold once it is known not to be an IP address: the URL rules refuse the rest
// of ASCII, and non-ASCII names would need IDNA, which no Luminance host uses.
bool is_plain_host(std::string_view host)
{
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

// The port of the URL as a number when it names one; nullopt when it names none or an empty one (both mean the
// scheme's own), or -1 when it is too large to be a port.
std::optional<long> port_number(const boost::urls::url_view_base& url)
{
    if (!url.has_port() || url.port().empty())
        return std::nullopt;
    long value = 0;
    for (char digit : url.port()) {
        value = value * 10 + (digit - '0');
        if (value > 65535)
            return -1;
    }
    return value;
}

} // namespace

Result<std::string> normalize_luminance_instance(std::string_view text)
{
    std::string_view trimmed = core::trim_unicode_white_space(text);
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    if (trimmed.empty())
        return fail(user_error("enter your Luminance instance"));

    std::string address(trimmed);
    const bool has_scheme = address.find("://") != std::string::npos;
    if (!has_scheme && address.find('.') == std::string::npos)
        address += ".app." + std::string(luminance_service_domain);
    if (!has_scheme)
        address = "https://" + address;

    const std::string invalid = "'" + std::string(text) + "' is not a valid Luminance instance";
    auto url = core::parse_absolute_url(address);
    if (!url)
        return fail(user_error(invalid));
    const std::string scheme = core::ascii_lower(url->scheme());
    const bool web_scheme = core::default_port(scheme).has_value();
    const std::string host = core::ascii_lower(url->host());
    const auto port = port_number(*url);
    // The URL rules refuse a web address without a proper host (IP addresses aside) or with a port beyond 65535.
    const bool named_host = url->host_type() == boost::urls::host_type::name;
    if (web_scheme
        && ((named_host && !is_plain_host(host)) || url->host_type() == boost::urls::host_type::none || port == -1))
        return fail(user_error(invalid));

    if (scheme != "https")
        return fail(user_error("the Luminance instance must use https"));
    if (!host.ends_with("." + std::string(luminance_service_domain)))
        return fail(user_error("'" + host + "' is not a Luminance host; use your instance moniker or its https://"
            + "<moniker>.app." + std::string(luminance_service_domain) + " address"));
    const bool named_port = port && *port != 443;
    if (named_port || !url->user().empty() || !url->password().empty())
        return fail(user_error("the Luminance instance address must not include a port or credentials"));
    return "https://" + host;
}

} // namespace zelvo::tools::connectors::luminance
