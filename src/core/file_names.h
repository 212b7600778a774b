#pragma once
// File names made from text that comes from outside (a page's suggested name for a PDF or a download): no control
// characters, and no longer than a file system takes.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::core {

// The longest name of one folder entry on Linux file systems (NAME_MAX), in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// The longest extension, its dot included, that shortening keeps whole. Longer "extensions" are rather a sentence
// with a dot in it, and are cut like the rest of the name.
inline constexpr std::size_t kMaxKeptExtensionBytes = 32;

// `name` with each control character (U+0000–U+001F, U+007F, U+0080–U+009F) and each byte of `also_replaced` (ASCII
// characters the caller does not want in a name, such as '/') turned into one '-'. Other bytes are kept as they are.
std::string replace_file_name_characters(std::string_view name, std::string_view also_replaced = "");

// The extension that shortening keeps: the last '.' of `name` and what follows it, unless that dot leads the name or
// the part is longer than kMaxKeptExtensionBytes; empty otherwise.
std::string_view file_name_extension(std::string_view name);

// `stem` followed by `ending`, with `stem` cut at its end, never inside a character, so that the whole has at most
// kMaxFileNameBytes bytes. `ending` is kept whole; it must be shorter than kMaxFileNameBytes.
std::string fit_file_name(std::string_view stem, std::string_view ending);

// `name` within kMaxFileNameBytes: unchanged when it fits, else cut before its extension (file_name_extension),
// which is kept, as fit_file_name cuts.
std::string shorten_file_name(std::string_view name);

// The one cleaning of a name from outside: replace_file_name_characters, then shorten_file_name.
std::string clean_file_name(std::string_view name, std::string_view also_replaced = "");

} // namespace zelvo::core
