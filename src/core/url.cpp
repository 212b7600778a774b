#include "core/url.h"

#include "core/crypto.h"

#include <charconv>

#include <boost/url/parse.hpp>

namespace zelvo::core {

namespace {

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = ascii_lower(c);
    return out;
}

// Characters a browser refuses in a host name. A percent-escape in a URL's host can decode to any byte;
// a host that decodes to one of these has no origin a browser would agree with, so it is treated as opaque.
bool forbidden_in_host(unsigned char c)
{
    switch (c) {
    case ' ':
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return c < 0x20 || c == 0x7F;
    }
}

// The host as it takes part in an origin, or nullopt when there is none.
std::optional<std::string> origin_host(const boost::urls::url_view& url)
{
    switch (url.host_type()) {
    case boost::urls::host_type::none:
        return std::nullopt;
    case boost::urls::host_type::ipv6:
        // One address, one spelling: "[0:0::1]" and "[::1]" are the same origin.
        return "[" + url.host_ipv6_address().to_string() + "]";
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipvfuture:
        return ascii_lowered(url.encoded_host());
    case boost::urls::host_type::name:
        break;
    }
    std::string host = url.host();
    if (host.empty())
        return std::nullopt;
    for (char c : host)
        if (forbidden_in_host(static_cast<unsigned char>(c)))
            return std::nullopt;
    return ascii_lowered(host);
}

} // namespace

Result<boost::urls::url> parse_absolute_url(std::string_view text)
{
    // parse_uri, not parse_absolute_uri: both require a scheme and refuse relative references, but the
    // latter also refuses any fragment ("https://h/app#top"), which pages and redirects carry all the time.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return fail(Error::message(parsed.error().message()));
    return boost::urls::url(*parsed);
}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    std::string lowered = ascii_lowered(scheme);
    if (lowered == "http" || lowered == "ws")
        return 80;
    if (lowered == "https" || lowered == "wss")
        return 443;
    if (lowered == "ftp")
        return 21;
    return std::nullopt;
}

std::optional<Origin> origin_of(const boost::urls::url_view_base& url)
{
    if (!url.has_scheme())
        return std::nullopt;
    auto host = origin_host(url);
    if (!host)
        return std::nullopt;
    Origin origin { ascii_lowered(url.scheme()), std::move(*host), 0 };

    // port_number() wraps values above 65535, so the digits are read here; "http://h:/" means no port.
    std::string_view port = url.has_port() ? std::string_view(url.port()) : std::string_view();
    if (port.empty()) {
        auto fallback = default_port(origin.scheme);
        if (!fallback)
            return std::nullopt;
        origin.port = *fallback;
        return origin;
    }
    std::uint32_t number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number > 65535)
        return std::nullopt;
    origin.port = static_cast<std::uint16_t>(number);
    return origin;
}

std::string Origin::serialize() const
{
    std::string text = scheme + "://" + host;
    if (default_port(scheme) != port)
        text += ":" + std::to_string(port);
    return text;
}

std::vector<std::pair<std::string, std::string>> form_query_pairs(const boost::urls::url_view_base& url)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!url.has_query())
        return pairs;
    std::string_view query = url.encoded_query();
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // "a=1&&b=2" and a trailing '&' carry no pair.
        if (piece.empty())
            continue;
        auto equals = piece.find('=');
        if (equals == std::string_view::npos)
            pairs.emplace_back(form_decode(piece), std::string());
        else
            pairs.emplace_back(form_decode(piece.substr(0, equals)), form_decode(piece.substr(equals + 1)));
    }
    return pairs;
}

} // namespace zelvo::core
