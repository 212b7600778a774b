#pragma once
// File names made from text that comes from outside (a page's suggested name for a PDF or a download): no control
// characters, nothing that reorders or hides what the name shows, never a hidden file's name, and no longer than a
// file system takes.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::core {

// The longest name of one folder entry on Linux file systems (NAME_MAX), in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// The longest extension, its dot included, that shortening keeps whole. Longer "extensions" are rather a sentence
// with a dot in it, and are cut like the rest of the name.
inline constexpr std::size_t kMaxKeptExtensionBytes = 32;

// What one use of clean_file_name adds to the cleaning every name gets.
struct FileNameRules {
    // ASCII characters the caller does not want in a name (such as '/'): each byte becomes '-', as a control
    // character does.
    std::string_view also_replaced {};
    // The name when the cleaning leaves nothing visible. Must be a clean name itself.
    std::string_view fallback {};
    // An ending the name must have (".pdf"): appended unless the name already ends with it in any ASCII case. Empty:
    // none. Must be shorter than kMaxFileNameBytes.
    std::string_view required_ending {};
};

// The one cleaning of a name from outside:
// - each control character (U+0000–U+001F, U+007F, U+0080–U+009F), each bidirectional control or invisible
//   character (is_bidi_control_or_invisible) and each byte of `rules.also_replaced` becomes one '-'; every other
//   byte, one of an invalid sequence included, is kept;
// - white space (is_unicode_white_space) at both ends is removed, and so are leading dots, until neither leads: a
//   name from outside never makes a hidden file (".bash_profile", " ..bashrc" become "bash_profile", "bashrc");
// - nothing left, or nothing visible (the name held only control and invisible characters, white space and dots),
//   gives `rules.fallback`, and `rules.required_ending` is appended where it is missing;
// - a name over kMaxFileNameBytes is cut before its extension (file_name_extension), which is kept, as fit_file_name
//   cuts.
std::string clean_file_name(std::string_view name, const FileNameRules& rules);

// The extension that shortening keeps: the last '.' of `name` and what follows it, unless that dot leads the name or
// the part is longer than kMaxKeptExtensionBytes; empty otherwise.
std::string_view file_name_extension(std::string_view name);

// `stem` followed by `ending`, with `stem` cut at its end, never inside a character, so that the whole has at most
// kMaxFileNameBytes bytes. `ending` is kept whole; it must be shorter than kMaxFileNameBytes.
std::string fit_file_name(std::string_view stem, std::string_view ending);

} // namespace zelvo::core
