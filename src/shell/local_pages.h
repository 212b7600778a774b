#pragma once
// Where the local pages live: the embedded files are served under our own scheme, as zelvo://localhost/<path>.
// No scheme of ours reaches files on the user's disk.
//
// A local page acts with the program's grants, so it is only ever a web view's top document: never a frame's. Framed
// by another site, its controls would take that site's disguised clicks. The pages' content security policy forbids
// every frame ancestor, but the engine does not apply it to responses of our scheme, so each backend refuses a local
// page's response in a frame itself, and a call from a frame whose URL is a local page anyway is no local page's
// call.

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
// True when a frame below a view's top frame (`main_frame` false) is to show a local page: its response is refused.
bool is_local_page_in_frame(std::string_view url, bool main_frame);
// True when a calling frame counts as a local page: a local page's URL in a web view's top frame. A frame below it
// with such a URL is an unknown caller (its URL's origin is opaque, so no remote grant matches it either).
bool is_local_caller(std::string_view url, bool main_frame);

} // namespace zelvo::shell
