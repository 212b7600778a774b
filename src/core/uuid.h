#pragma once
// Random identifiers for things the system hands out and later looks up (stored results, file receipts, bundle
// folders). Unguessable by design: a reader of one id learns nothing about the next.

#include "core/result.h"

#include <string>
#include <string_view>

namespace zelvo::core {

// A random version-4 UUID (RFC 9562) in its 36-character text form: lower-case hexadecimal digits grouped
// 8-4-4-4-12 with hyphens, e.g. "3b241101-e2bb-4255-8caf-4136c566a962". 122 bits come from the operating
// system's secure generator (random_bytes); the version nibble is 4 and the variant bits are 10. A generator
// failure is returned as its error, never replaced by weaker bytes. Any thread.
Result<std::string> uuid_v4();

// Whether `text` has the form uuid_v4() gives: 36 characters, lower-case hexadecimal digits grouped 8-4-4-4-12 with
// hyphens. Names made with a UUID are told from look-alikes by it; the version and variant digits are not checked.
bool is_uuid_text(std::string_view text);

} // namespace zelvo::core
