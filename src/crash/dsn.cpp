/*
 * Parses the crash-report endpoint identifier with Boost.URL and rebuilds from its parts the
 * envelope endpoint and the authentication header. parse checks scheme, public key, host, query or
 * fragment, and project id in that order, and returns the first failing sentence. The other two
 * methods only join the stored parts, so they rely on a Dsn that parse built.
 */
#include "crash/dsn.h"

#include "core/build_info.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

namespace zelvo::crash {

namespace {

// Used for the public key. A percent-encoded user part such as "a%20b" fails because '%' is not
// alphanumeric.
bool is_alnum_text(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool is_project_id(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_';
    });
}

} // namespace

Result<Dsn> Dsn::parse(std::string_view text)
{
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed)
        return fail("the crash-report endpoint identifier is not an absolute URL");
    const auto& url = *parsed;
    Dsn dsn;
    dsn.text = std::string(text);
    dsn.scheme = std::string(url.scheme());
    // Lower-cased before the check, so "HTTPS" passes and envelope_url writes "https".
    std::transform(dsn.scheme.begin(), dsn.scheme.end(), dsn.scheme.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (dsn.scheme != "http" && dsn.scheme != "https")
        return fail("the crash-report endpoint identifier must use http or https");
    // encoded_user stops at ':', so a password after it is never stored.
    if (!url.has_userinfo() || !is_alnum_text(url.encoded_user()))
        return fail("the crash-report endpoint identifier has no valid public key");
    dsn.public_key = std::string(url.encoded_user());
    dsn.host = std::string(url.encoded_host());
    if (dsn.host.empty())
        return fail("the crash-report endpoint identifier has no host");
    if (url.has_port())
        dsn.port = std::string(url.port());
    if (url.has_query() || url.has_fragment())
        return fail("the crash-report endpoint identifier may not have a query or fragment");
    const std::string_view path = url.encoded_path();
    // For the path "/api/core/v4/reports/sentry/42", the prefix is "/api/core/v4/reports/sentry/"
    // and the id is "42". For "/42", the prefix is "/".
    const auto last_slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || last_slash == std::string_view::npos)
        return fail("the crash-report endpoint identifier has no project id");
    dsn.path_prefix = std::string(path.substr(0, last_slash + 1));
    dsn.project_id = std::string(path.substr(last_slash + 1));
    if (!is_project_id(dsn.project_id))
        return fail("the crash-report endpoint identifier has no valid project id");
    return dsn;
}

std::string Dsn::envelope_url() const
{
    std::string url = scheme + "://" + host;
    if (!port.empty())
        url += ":" + port;
    return url + path_prefix + "api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header_value() const
{
    return "Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=" + std::string(kClientName) + "/"
        + std::string(build::kVersion);
}

} // namespace zelvo::crash
