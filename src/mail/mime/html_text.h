#pragma once
// The two conversions between a message's plain text and its HTML, for reading mail as text or as HTML.
// Pure functions over UTF-8 text, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::mail::mime {

// HTML as the reader's plain text:
// - tags (from "<" followed by a letter, "/", "!" or "?", up to the next ">") are dropped, and so is the rest of
//   the text after a tag that never closes; a "<" before anything else is text;
// - comments ("<!--" up to the next "-->") are dropped with their contents, and so are the contents of the head,
//   style, script and template elements (from the opening tag to the matching closing tag, names in any case);
// - a br tag and a closing p tag each give one line feed;
// - runs of spaces, tabs, carriage returns and line feeds become one space between the words they separate: none
//   at the start, none right after a line feed of the rule above, none at the end; tags themselves add none;
// - character references are decoded: named ones of the HTML5 table, decimal (&#65;) and hexadecimal (&#x41;),
//   each with its semicolon; a numeric one that names no character (zero, a surrogate, past U+10FFFF) gives
//   U+FFFD; an unknown name, a reference without its semicolon and a lone "&" stay as written.
std::string html_to_text(std::string_view html);

// Plain text as HTML: "<html><body>", the text with each line feed as "<br/>", each carriage return removed,
// each "<" as "&lt;" and each "&" as "&amp;", then "</body></html>".
std::string text_to_html(std::string_view text);

// The characters a named character reference stands for ("amp" gives "&"), or none for a name the HTML5 table
// does not hold (names without their semicolon are not looked up).
std::optional<std::string_view> html_entity(std::string_view name);

} // namespace zelvo::mail::mime
