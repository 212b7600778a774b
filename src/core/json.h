#pragma once
// JSON for files and command arguments. Json keeps members in the order they were read or inserted.

#include "core/result.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo::core {

using Json = nlohmann::ordered_json;

// Parses exactly one JSON value (RFC 8259). White space before and after it is allowed; anything else after
// it, a member name given twice in one object, invalid UTF-8 in a string, or a lone surrogate escape is refused.
// The error has kind Json and a text that names the fault with its line and column (both from 1), e.g.
// "duplicate key \"a\" at line 2, column 3" or "trailing characters at line 1, column 4". Lines end at
// "\n"; columns count bytes, not characters. Also refused: control characters inside strings, leading zeros,
// NaN and Infinity, a byte order mark, numbers too large for a double, and arrays or objects nested deeper
// than 512 levels (so hostile input cannot exhaust the stack).
// Integers keep their exact value when they fit: number_unsigned when written without a minus sign,
// number_integer when negative (as nlohmann's own parser types them); other numbers are doubles.
// Never throws.
Result<Json> parse_strict_json(std::string_view text);

// The files' pretty form: two spaces of indentation per level, one member or element a line, ": " between
// key and value, "[]" and "{}" for empty containers, no line break after the last character.
// Fails (kind Json) when a string is not valid UTF-8.
Result<std::string> to_pretty_json(const Json& value);

// Compact form: no white space at all. Fails (kind Json) when a string is not valid UTF-8. `capacity`: the bytes
// the text is given room for before it is written, for a caller that knows its texts' usual size.
Result<std::string> to_compact_json(const Json& value, std::size_t capacity = 0);

// The compact form appended to `out`, for callers that report a failure their own way: throws what
// nlohmann::ordered_json::dump() throws (type_error 316 for a string that is not valid UTF-8), with `out` then
// holding part of the text. Same text as dump(), faster for long plain ASCII strings.
void append_compact_json(const Json& value, std::string& out);

// Puts the members of every object inside `value`, at any depth, in ascending byte order of their keys: the order
// in which generic values (tool inputs and results, schemas) are kept and written. Objects already in that order
// are left as they are, without copying. Recursive: for values as deep as parse_strict_json admits.
void sort_json_keys(Json& value);

} // namespace zelvo::core
