#pragma once
// Where the local pages live: the embedded files are served under our own scheme, as zelvo://localhost/<path>.
// No scheme of ours reaches files on the user's disk.

#include <string>
#include <string_view>

namespace zelvo::shell {

inline constexpr std::string_view kLocalScheme = "zelvo";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kLocalOrigin = "zelvo://localhost";

// A page path ("/login.html" or "login.html") becomes its address under our scheme; an absolute URL stays.
std::string resolve_page_url(std::string_view url_or_path);
// True for an address under our scheme and host (the page is one of the embedded files).
bool is_local_page_url(std::string_view url);

} // namespace zelvo::shell
