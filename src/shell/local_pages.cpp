/*
 * Maps page paths to addresses under the local scheme and classifies URLs as local pages by strict
 * parsing, so an added port or user info disqualifies them, combined with whether the calling
 * frame is a view's top frame.
 */
#include "shell/local_pages.h"

#include "core/url.h"

namespace zelvo::shell {

std::string resolve_page_url(std::string_view url_or_path)
{
    if (url_or_path.find("://") != std::string_view::npos)
        return std::string(url_or_path);
    std::string url(kLocalOrigin);
    if (url_or_path.empty() || url_or_path.front() != '/')
        url.push_back('/');
    url.append(url_or_path);
    return url;
}

bool is_local_page_url(std::string_view url)
{
    auto parsed = core::parse_absolute_url(url);
    if (!parsed)
        return false;
    return parsed->scheme() == kLocalScheme && parsed->host() == kLocalHost && !parsed->has_port()
        && !parsed->has_userinfo();
}

bool is_local_page_in_frame(std::string_view url, bool main_frame)
{
    return !main_frame && is_local_page_url(url);
}

bool is_local_caller(std::string_view url, bool main_frame)
{
    return main_frame && is_local_page_url(url);
}

} // namespace zelvo::shell
