#pragma once
// What leaves the machine. Every event the crash-report client produces passes through filter_crash_event
// before it is serialised; only listed failure messages and panics come out, each rebuilt from scratch with a
// few named fields, so that no panic message, no local path beyond a file name and no device, user or request
// data is ever sent.

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::crash {

// The value of the exception of every panic event that is sent. The panic's own message never is.
inline constexpr std::string_view kPanicTitle = "Zelvo desktop panic";

// The client's before-send processor. Pure; never throws; safe from any thread.
//
// A message event whose "logger" (category) and "message" are one of the sixteen listed pairs, compared byte for
// byte, becomes a new event with event id, timestamp, release, environment and "sdk" of the incoming one, level
// "error", "platform" "other" and the tags "component" (of the category), "os", "arch".
// Otherwise the first exception whose mechanism type is exactly "panic" makes a new panic event: level "fatal",
// one exception (type "panic", value kPanicTitle, the scrubbed stack trace, mechanism {"type":"panic",
// "handled":false}), the debug images kept by trim_debug_image, and the tags "component" "native", "os", "arch".
// Anything else is std::nullopt: the event is not sent.
std::optional<core::Json> filter_crash_event(core::Json event);

// The part after the last '/' or '\\'; the whole text when it holds neither; "" when it ends with one.
std::string last_path_component(std::string_view text);

// Trims one debug image in place and says whether it stays. "symbolic": its module path ("name" or "code_file",
// the protocol's two spellings of it) and "debug_file" shortened to their last component; "apple": "name"
// shortened; every other type (or none) is removed.
bool trim_debug_image(core::Json& image);

} // namespace zelvo::crash
