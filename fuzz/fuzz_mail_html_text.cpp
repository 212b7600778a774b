// The HTML-to-text rendering of mail (html_to_text over an HTML part's decoded text, which reading a message
// gets as UTF-8 with every invalid byte replaced).
//
// Input: the HTML part's bytes, made UTF-8 as the reader makes them.
// Properties:
// - the text is valid UTF-8, and no longer than the HTML times the largest growth of a character reference
//   (the HTML5 table's longest value against its name);
// - from HTML without "&" (so no reference can make white space): only spaces and line feeds of its white space
//   are kept, and spaces only separate words: none at the start or end, none doubled, none beside a line feed;
// - plain text made into HTML (text_to_html) renders back as the text with its white space collapsed the same way;
// - inside a head, style, script or template element (its name in any case) that HTML renders as nothing.

#include "core/text.h"
#include "fuzz_check.h"
#include "mail/mime/html_entities.h"
#include "mail/mime/html_text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace zelvo;
using fuzz::require;
using mail::mime::html_to_text;
using mail::mime::text_to_html;

// The largest growth of one character reference, as a fraction: value bytes against "&name;" bytes (numeric
// references never grow: "&#N;" gives at most 3 bytes for 4). At least 1, as text is copied as it is.
struct Growth {
    std::size_t out { 1 };
    std::size_t in { 1 };
};

Growth largest_growth()
{
    Growth growth;
    for (const auto& entity : mail::mime::kHtmlEntities) {
        const std::size_t written = entity.name.size() + 2;
        if (entity.value.size() * growth.in > growth.out * written)
            growth = { entity.value.size(), written };
    }
    return growth;
}

// Text as text_to_html and html_to_text together leave it: carriage returns dropped, each line's runs of spaces
// and tabs made one space between its words, none at a line's start or end.
std::string collapsed(std::string_view text)
{
    std::string out;
    bool line_start = true;
    bool pending = false;
    for (char c : text) {
        if (c == '\r')
            continue;
        if (c == '\n') {
            out.push_back('\n');
            line_start = true;
            pending = false;
            continue;
        }
        if (c == ' ' || c == '\t') {
            pending = true;
            continue;
        }
        if (pending && !line_start)
            out.push_back(' ');
        pending = false;
        line_start = false;
        out.push_back(c);
    }
    return out;
}

void check_shape(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        require(c != '\t' && c != '\r', "white space other than a space or a line feed is not kept");
        if (c != ' ')
            continue;
        require(i > 0 && i + 1 < text.size(), "no space at the start or the end");
        require(text[i - 1] != ' ' && text[i - 1] != '\n' && text[i + 1] != ' ' && text[i + 1] != '\n',
            "a space stands alone between words");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Growth growth = largest_growth();
    const std::string html = core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));

    const std::string text = html_to_text(html);
    require(core::is_valid_utf8(text), "the text is UTF-8");
    require(text.size() * growth.in <= html.size() * growth.out, "the text grows no more than a reference can");
    if (html.find('&') == std::string::npos)
        check_shape(text);

    require(html_to_text(text_to_html(html)) == collapsed(html), "plain text made HTML renders back as the text");

    static constexpr std::string_view kSkipped[] = { "head", "STYLE", "Script", "template" };
    const std::string_view element = kSkipped[size % std::size(kSkipped)];
    const std::string hidden
        = "<" + std::string(element) + " class=\"x\">" + text_to_html(html) + "</" + std::string(element) + ">after";
    require(html_to_text(hidden) == "after", "a skipped element's contents render as nothing");
    return 0;
}
