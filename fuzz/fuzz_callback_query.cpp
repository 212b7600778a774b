// The query reader and the result page of the OAuth loopback callback, on any query text.
//
// Properties:
// - only "error", "error_description", "code", "state" and "iss" are kept;
// - each kept value is the form-decoded value of the last piece that names it (split on "&", the first "="
//   separating name and value), worked out here independently;
// - the failure page with any description shows it escaped: no "<" of the description reaches the page and no
//   placeholder is left.

#include "core/crypto.h"
#include "fuzz_check.h"
#include "oauth/callback.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace {

using namespace zelvo;
using fuzz::require;

std::map<std::string, std::string> expected(std::string_view query)
{
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = query.find('&', start);
        const auto piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) {
            const auto equals = piece.find('=');
            auto name = core::form_decode(piece.substr(0, equals));
            if (name == "error" || name == "error_description" || name == "code" || name == "state" || name == "iss")
                out[name]
                    = equals == std::string_view::npos ? std::string() : core::form_decode(piece.substr(equals + 1));
        }
        if (end == std::string_view::npos)
            return out;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    const auto parameters = oauth::parse_callback_query(query);
    require(parameters == expected(query), "the kept values are the last decoded ones");
    const auto page = oauth::render_callback_page(false, query);
    const auto without = oauth::render_callback_page(false);
    require(
        page.find("{{") == std::string::npos || query.find("{{") != std::string_view::npos, "no placeholder is left");
    // Everything the description adds to the page is escaped text: it holds no "<" or ">" of its own.
    const auto detail_start = page.find("<p class=\"detail\">");
    if (!query.empty()) {
        require(detail_start != std::string::npos, "a description is shown");
        const auto text_start = detail_start + std::string_view("<p class=\"detail\">").size();
        const auto text_end = page.find("</p>", text_start);
        require(text_end != std::string::npos, "the detail paragraph is closed");
        const auto shown = std::string_view(page).substr(text_start, text_end - text_start);
        require(shown.find_first_of("<>\"") == std::string_view::npos, "the description is escaped");
    } else {
        require(page == without, "an empty description adds nothing");
    }
    return 0;
}
