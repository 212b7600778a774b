/*
 * Implements both conversions as single forward scans instead of a tree parser. html_to_text
 * visits each position once and sorts it into comment, tag, content of a skipped element, white
 * space, character reference or one UTF-8 character. It passes the resulting words to TextWriter,
 * which owns the collapsing of white space. decode_reference resolves names through html_entity, a
 * binary search over kHtmlEntities. text_to_html is a separate escaping pass that shares nothing
 * with the rest.
 */
#include "mail/mime/html_text.h"

#include "mail/mime/html_entities.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace zelvo::mail::mime {

namespace {

// Compared against lowercased tag names; only an opening tag that does not end in '/' starts a
// skip.
constexpr std::array<std::string_view, 4> kSkippedElements = { "head", "style", "script", "template" };

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_alnum(char c)
{
    return is_ascii_letter(c) || (c >= '0' && c <= '9');
}

bool is_html_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// UTF-8 encoding by range; for example U+00E9 gives 0xC3 0xA9. The only caller passes at most
// U+10FFFF, so four bytes always suffice.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The text being written: words joined by single spaces as the white-space rule asks.
class TextWriter {
public:
    // Only marks a space; text() writes it later, so white space at the end or in runs never
    // reaches the output.
    void space() { m_space_pending = true; }

    void line_feed()
    {
        m_out.push_back('\n');
        // Clearing the mark drops white space that came right before the line feed.
        m_space_pending = false;
    }

    void text(std::string_view text)
    {
        // No space is written at the very start or right after a line feed.
        if (m_space_pending && !m_out.empty() && m_out.back() != '\n')
            m_out.push_back(' ');
        m_space_pending = false;
        m_out.append(text);
    }

    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
    bool m_space_pending { false };
};

// A character reference at `at` ("&..."): the decoded text and the position after it, or none when the text
// there stays as written.
std::optional<std::pair<std::string, std::size_t>> decode_reference(std::string_view html, std::size_t at)
{
    // i now points past the '&'.
    std::size_t i = at + 1;
    if (i < html.size() && html[i] == '#') {
        ++i;
        int base = 10;
        if (i < html.size() && (html[i] == 'x' || html[i] == 'X')) {
            base = 16;
            ++i;
        }
        const std::size_t digits_start = i;
        while (i < html.size()
            && (base == 16 ? std::isxdigit(static_cast<unsigned char>(html[i])) != 0
                           : (html[i] >= '0' && html[i] <= '9')))
            ++i;
        // Without digits or a closing ';' the reference stays literal text, for example "&#65" or
        // "&#x;".
        if (i == digits_start || i >= html.size() || html[i] != ';')
            return std::nullopt;
        std::uint32_t value = 0;
        // Example: "&#x41;" parses 0x41 and yields "A", resuming after the ';'. A number too large
        // for uint32 sets error, and c keeps U+FFFD, as it does for zero, surrogates D800 to DFFF
        // and anything above 10FFFF.
        auto [end, error] = std::from_chars(html.data() + digits_start, html.data() + i, value, base);
        char32_t c = U'\uFFFD';
        if (error == std::errc() && value != 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF))
            c = static_cast<char32_t>(value);
        std::string decoded;
        append_utf8(decoded, c);
        return std::make_pair(std::move(decoded), i + 1);
    }
    const std::size_t name_start = i;
    while (i < html.size() && is_ascii_alnum(html[i]))
        ++i;
    // A named reference needs at least one letter or digit and a ';', so "&amp" without it stays
    // as written.
    if (i == name_start || i >= html.size() || html[i] != ';')
        return std::nullopt;
    auto value = html_entity(html.substr(name_start, i - name_start));
    if (!value)
        return std::nullopt;
    return std::make_pair(std::string(*value), i + 1);
}

} // namespace

std::optional<std::string_view> html_entity(std::string_view name)
{
    const auto* begin = std::begin(kHtmlEntities);
    const auto* end = std::end(kHtmlEntities);
    // lower_bound needs kHtmlEntities ordered by name under string_view's < for this lookup to
    // find an entry.
    const auto* found = std::lower_bound(
        begin, end, name, [](const HtmlEntity& entity, std::string_view key) { return entity.name < key; });
    if (found == end || found->name != name)
        return std::nullopt;
    return found->value;
}

std::string html_to_text(std::string_view html)
{
    TextWriter writer;
    std::string_view skipping; // the element whose contents are being dropped, empty when none
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            // Comments are checked before tags, and a comment with no "-->" swallows the rest of
            // the input.
            if (html.substr(i, 4) == "<!--") {
                const auto end = html.find("-->", i + 4);
                i = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            const char next = i + 1 < html.size() ? html[i + 1] : '\0';
            // Only these second characters open a tag; in "a < b" the '<' is followed by a space
            // and stays text.
            if (is_ascii_letter(next) || next == '/' || next == '!' || next == '?') {
                const auto end = html.find('>', i + 1);
                // A tag that never closes drops everything after it.
                if (end == std::string_view::npos)
                    break;
                const auto tag = html.substr(i + 1, end - i - 1);
                i = end + 1;
                // tag holds at least the character in next, so front() and back() each have an
                // element to read.
                const bool closing = tag.front() == '/';
                std::string name;
                // The name is the run of letters, digits and '-' after an optional '/',
                // lowercased: "<BR/>" gives "br", and "<!DOCTYPE html>" gives an empty name.
                for (std::size_t k = closing ? 1 : 0; k < tag.size() && (is_ascii_alnum(tag[k]) || tag[k] == '-'); ++k)
                    name.push_back(lower(tag[k]));
                // Inside a skipped element every tag is dropped, and only a closing tag with the
                // same name ends the skip; other tags nested inside do not.
                if (!skipping.empty()) {
                    if (closing && name == skipping)
                        skipping = {};
                    continue;
                }
                // A self-closing form such as "<script/>" starts no skip, because no closing tag
                // would follow it.
                if (!closing && tag.back() != '/') {
                    for (auto element : kSkippedElements)
                        if (name == element)
                            skipping = element;
                }
                // Apart from these two, tags add nothing, not even a space, so "a<b>c</b>" reads
                // "ac".
                if (name == "br" || (closing && name == "p"))
                    writer.line_feed();
                continue;
            }
        }
        // Text inside a skipped element is dropped byte by byte; only '<' is examined there.
        if (!skipping.empty()) {
            ++i;
            continue;
        }
        if (is_html_space(c)) {
            writer.space();
            ++i;
            continue;
        }
        if (c == '&') {
            if (auto decoded = decode_reference(html, i)) {
                writer.text(decoded->first);
                i = decoded->second;
                continue;
            }
        }
        // One character's bytes at once, so a space is never put inside a character.
        std::size_t length = 1;
        // Continuation bytes of the form 10xxxxxx are taken together with their lead byte.
        while (i + length < html.size() && (static_cast<unsigned char>(html[i + length]) & 0xC0) == 0x80)
            ++length;
        writer.text(html.substr(i, length));
        i += length;
    }
    return writer.take();
}

std::string text_to_html(std::string_view text)
{
    std::string out = "<html><body>";
    out.reserve(text.size() + 32);
    // Only '<' and '&' are escaped, while '>' and quotes pass unchanged; "a<b\r\n" gives
    // "<html><body>a&lt;b<br/></body></html>".
    for (char c : text) {
        switch (c) {
        case '\n':
            out += "<br/>";
            break;
        case '\r':
            break;
        case '<':
            out += "&lt;";
            break;
        case '&':
            out += "&amp;";
            break;
        default:
            out.push_back(c);
        }
    }
    out += "</body></html>";
    return out;
}

} // namespace zelvo::mail::mime
