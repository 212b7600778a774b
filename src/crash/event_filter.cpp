/*
 * Rebuilds each outgoing event from an allow-list. filter_crash_event first asks component_of
 * whether the logger and message form one of the sixteen listed pairs. Failing that, it looks for
 * the first exception whose mechanism is a panic. Each sent event is a fresh JSON object filled
 * field by field: event_base and copy_release_and_client copy identity and client fields only when
 * they have the expected JSON type. The panic path adds a scrubbed stack trace and the debug
 * images that trim_debug_image keeps. Nothing is copied wholesale, so any field not named here is
 * dropped.
 */
#include "crash/event_filter.h"

#include "core/build_info.h"

#include <array>

namespace zelvo::crash {

namespace {

// category is matched against the event's "logger" and message against its "message". component is
// never read from the event; it becomes the "component" tag.
struct ListedMessage {
    std::string_view category;
    std::string_view component;
    std::string_view message;
};

// The only failure messages that are ever sent.
constexpr std::array<ListedMessage, 16> kListedMessages { {
    { "zelvo.config", "native_config", "Settings load failed" },
    { "zelvo.config", "native_config", "Settings save failed" },
    { "zelvo.config", "native_config", "Connector state load failed" },
    { "zelvo.config", "native_config", "Connector state save failed" },
    { "zelvo.config", "native_config", "MCP configuration load failed" },
    { "zelvo.config", "native_config", "MCP configuration save failed" },
    { "zelvo.config", "native_config", "Mail configuration load failed" },
    { "zelvo.config", "native_config", "Mail configuration save failed" },
    { "zelvo.config", "native_config", "Luminance configuration load failed" },
    { "zelvo.config", "native_config", "Luminance configuration save failed" },
    { "zelvo.approvals", "native_approvals", "Approval gate missing" },
    { "zelvo.approvals", "native_approvals", "Approval request emission failed" },
    { "zelvo.approvals", "native_approvals", "Approval resolution emission failed" },
    { "zelvo.connectors", "native_connectors", "MCP result serialization failed" },
    { "zelvo.credentials", "native_credentials", "Credential decoding failed" },
    { "zelvo.credentials", "native_credentials", "Credential serialization failed" },
} };

// Both members must be strings, and both must match one entry byte for byte. For example, logger
// "zelvo.config" with "Settings load failed" gives "native_config". "settings load failed" matches
// nothing, and the panic path is tried instead.
std::optional<std::string_view> component_of(const core::Json& event)
{
    const auto logger = event.find("logger");
    const auto message = event.find("message");
    if (logger == event.end() || message == event.end() || !logger->is_string() || !message->is_string())
        return std::nullopt;
    const auto& category = logger->get_ref<const std::string&>();
    const auto& text = message->get_ref<const std::string&>();
    for (const auto& listed : kListedMessages) {
        if (listed.category == category && listed.message == text)
            return listed.component;
    }
    return std::nullopt;
}

// Each value comes from the listed component or from build constants, never from the incoming
// event.
core::Json tags(std::string_view component)
{
    core::Json tags = core::Json::object();
    tags["component"] = component;
    tags["os"] = build::kPlatform;
    tags["arch"] = build::kArch;
    return tags;
}

// Address fields may arrive as hex strings or as numbers, so both are accepted along with
// booleans.
bool is_scalar(const core::Json& value)
{
    return value.is_string() || value.is_number() || value.is_boolean();
}

// Copies the named member when it is present and of an acceptable shape.
template <typename Accept> void copy_member(const core::Json& from, core::Json& to, const char* name, Accept accept)
{
    // A member that is absent or has the wrong type is left out entirely; it is not written as
    // null.
    if (const auto it = from.find(name); it != from.end() && accept(*it))
        to[name] = *it;
}

// The fields both kinds of sent events take over from the incoming one.
core::Json event_base(const core::Json& incoming)
{
    core::Json event = core::Json::object();
    copy_member(incoming, event, "event_id", [](const core::Json& v) { return v.is_string(); });
    copy_member(incoming, event, "timestamp", [](const core::Json& v) { return v.is_string() || v.is_number(); });
    return event;
}

void copy_release_and_client(const core::Json& incoming, core::Json& event)
{
    copy_member(incoming, event, "release", [](const core::Json& v) { return v.is_string(); });
    copy_member(incoming, event, "environment", [](const core::Json& v) { return v.is_string(); });
    if (const auto sdk = incoming.find("sdk"); sdk != incoming.end() && sdk->is_object()) {
        core::Json client = core::Json::object();
        copy_member(*sdk, client, "name", [](const core::Json& v) { return v.is_string(); });
        copy_member(*sdk, client, "version", [](const core::Json& v) { return v.is_string(); });
        copy_member(*sdk, client, "integrations", [](const core::Json& v) { return v.is_array(); });
        copy_member(*sdk, client, "packages", [](const core::Json& v) { return v.is_array(); });
        event["sdk"] = std::move(client);
    }
}

core::Json listed_message_event(const core::Json& incoming, std::string_view component)
{
    core::Json event = event_base(incoming);
    event["level"] = "error";
    // at() cannot throw here: component_of has already found both members as strings.
    event["message"] = incoming.at("message");
    event["logger"] = incoming.at("logger");
    copy_release_and_client(incoming, event);
    event["platform"] = "other";
    event["tags"] = tags(component);
    return event;
}

// Accepts both shapes of the exception interface: a bare array, or an object with a "values"
// array. Any other shape counts as no exceptions.
const core::Json* exception_list(const core::Json& event)
{
    const auto exception = event.find("exception");
    if (exception == event.end())
        return nullptr;
    if (exception->is_array())
        return &*exception;
    if (exception->is_object()) {
        if (const auto values = exception->find("values"); values != exception->end() && values->is_array())
            return &*values;
    }
    return nullptr;
}

// Skips entries that are not objects or lack an object mechanism. In a list holding a "generic"
// exception followed by a "panic" one, the second is returned.
const core::Json* first_panic_exception(const core::Json& event)
{
    const auto* list = exception_list(event);
    if (!list)
        return nullptr;
    for (const auto& exception : *list) {
        if (!exception.is_object())
            continue;
        const auto mechanism = exception.find("mechanism");
        if (mechanism == exception.end() || !mechanism->is_object())
            continue;
        const auto type = mechanism->find("type");
        if (type != mechanism->end() && type->is_string() && type->get_ref<const std::string&>() == "panic")
            return &exception;
    }
    return nullptr;
}

// A frame that is not an object still becomes {}, so the number and order of frames are kept. For
// example, "filename" "/home/x/src/main.cpp" becomes "main.cpp". Members such as "abs_path",
// "vars" or context lines are not listed and so never leave.
core::Json scrubbed_frame(const core::Json& frame)
{
    core::Json out = core::Json::object();
    if (!frame.is_object())
        return out;
    for (const char* kept : { "function", "symbol", "module" })
        copy_member(frame, out, kept, [](const core::Json& v) { return v.is_string(); });
    for (const char* path : { "package", "filename" }) {
        if (const auto it = frame.find(path); it != frame.end() && it->is_string())
            out[path] = last_path_component(it->get_ref<const std::string&>());
    }
    for (const char* kept : { "lineno", "colno" })
        copy_member(frame, out, kept, [](const core::Json& v) { return v.is_number(); });
    copy_member(frame, out, "in_app", [](const core::Json& v) { return v.is_boolean(); });
    for (const char* kept : { "image_addr", "instruction_addr", "symbol_addr", "addr_mode" })
        copy_member(frame, out, kept, is_scalar);
    return out;
}

std::optional<core::Json> scrubbed_stacktrace(const core::Json& exception)
{
    const auto stacktrace = exception.find("stacktrace");
    if (stacktrace == exception.end() || !stacktrace->is_object())
        return std::nullopt;
    core::Json out = core::Json::object();
    core::Json frames = core::Json::array();
    // A stacktrace object without a "frames" array still produces "frames": [].
    if (const auto incoming = stacktrace->find("frames"); incoming != stacktrace->end() && incoming->is_array()) {
        for (const auto& frame : *incoming)
            frames.push_back(scrubbed_frame(frame));
    }
    out["frames"] = std::move(frames);
    copy_member(*stacktrace, out, "frames_omitted", [](const core::Json& v) { return v.is_array(); });
    return out;
}

// Returns nullopt when neither sdk_info nor any image survives, so no empty "debug_meta" is sent.
std::optional<core::Json> trimmed_debug_meta(const core::Json& incoming)
{
    const auto meta = incoming.find("debug_meta");
    if (meta == incoming.end() || !meta->is_object())
        return std::nullopt;
    core::Json out = core::Json::object();
    copy_member(*meta, out, "sdk_info", [](const core::Json& v) { return v.is_object(); });
    if (const auto images = meta->find("images"); images != meta->end() && images->is_array()) {
        core::Json kept = core::Json::array();
        // Each image is taken by value, so trim_debug_image shortens a copy and the incoming event
        // is left untouched.
        for (core::Json image : *images) {
            if (trim_debug_image(image))
                kept.push_back(std::move(image));
        }
        if (!kept.empty())
            out["images"] = std::move(kept);
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// Only "platform" is taken from the incoming event here. The exception's own type, value and
// mechanism are replaced, so the panic message never leaves.
core::Json filtered_panic_event(const core::Json& incoming, const core::Json& panic)
{
    core::Json event = event_base(incoming);
    event["level"] = "fatal";
    copy_member(incoming, event, "platform", [](const core::Json& v) { return v.is_string(); });
    copy_release_and_client(incoming, event);

    core::Json exception = core::Json::object();
    exception["type"] = "panic";
    exception["value"] = kPanicTitle;
    if (auto stacktrace = scrubbed_stacktrace(panic))
        exception["stacktrace"] = std::move(*stacktrace);
    exception["mechanism"] = core::Json { { "type", "panic" }, { "handled", false } };
    event["exception"] = core::Json { { "values", core::Json::array({ std::move(exception) }) } };

    if (auto meta = trimmed_debug_meta(incoming))
        event["debug_meta"] = std::move(*meta);
    event["tags"] = tags("native");
    return event;
}

} // namespace

// The listed-message test runs first. An event that matches a listed pair and also carries a panic
// exception is therefore sent as the message event.
std::optional<core::Json> filter_crash_event(core::Json event)
{
    try {
        if (!event.is_object())
            return std::nullopt;
        if (const auto component = component_of(event))
            return listed_message_event(event, *component);
        if (const auto* panic = first_panic_exception(event))
            return filtered_panic_event(event, *panic);
        return std::nullopt;
    } catch (...) {
        // Only allocation can fail here; an event that cannot be rebuilt is not sent.
        return std::nullopt;
    }
}

// For example, "C:\\a\\b.dll" gives "b.dll", "/usr/lib/" gives "" and "libc.so" stays as it is.
std::string last_path_component(std::string_view text)
{
    const auto separator = text.find_last_of("/\\");
    if (separator == std::string_view::npos)
        return std::string(text);
    return std::string(text.substr(separator + 1));
}

// The type is compared exactly. Any type other than "symbolic" or "apple" returns false, and the
// caller drops that image. Members other than the shortened paths, such as image_addr or debug_id,
// stay as they are.
bool trim_debug_image(core::Json& image)
{
    if (!image.is_object())
        return false;
    const auto type = image.find("type");
    if (type == image.end() || !type->is_string())
        return false;
    const auto& kind = type->get_ref<const std::string&>();
    // Only string members are rewritten; a missing member is not added.
    auto shorten = [&](const char* member) {
        if (const auto it = image.find(member); it != image.end() && it->is_string())
            *it = last_path_component(it->get_ref<const std::string&>());
    };
    if (kind == "symbolic") {
        shorten("name");
        shorten("code_file");
        shorten("debug_file");
        return true;
    }
    if (kind == "apple") {
        shorten("name");
        return true;
    }
    return false;
}

} // namespace zelvo::crash
