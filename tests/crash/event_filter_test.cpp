/*
 * Tests filter_crash_event and its helpers last_path_component and trim_debug_image. Each event
 * test merges its own fields over a fixed set of client and private fields, runs the filter, and
 * compares the result as unordered JSON. The expected object takes its arch tag from build::kArch.
 * Two kinds of event pass: a listed message under its own listed logger, and an exception whose
 * mechanism type is exactly "panic". The filter rebuilds both from a narrow set of kept fields and
 * drops every other case shown, returning nullopt.
 */
#include "crash/event_filter.h"

#include "core/build_info.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvo::crash {
namespace {

using core::Json;

// Key order does not matter on the wire; compare as unordered JSON.
nlohmann::json unordered(const Json& value)
{
    // Dumping and parsing again turns the core Json into a plain nlohmann::json. Its objects keep
    // their keys sorted, so equality no longer depends on the order in which the filter wrote
    // them.
    return nlohmann::json::parse(value.dump());
}

// Fields the client adds to every event, and some it must never let through.
Json with_client_and_private_fields(Json event)
{
    // The first group of keys (event_id, timestamp, release, environment and sdk without its
    // private_note) is what a passing event keeps. The rest, from server_name onward, must never
    // reach the output.
    Json extra = Json::parse(R"({
        "event_id": "0f2c4b8e9a7d4c3b8e1f2a3b4c5d6e7f",
        "timestamp": "2024-05-01T12:00:00.123456Z",
        "platform": "native",
        "release": "zelvo-desktop@0.5.11",
        "environment": "production",
        "sdk": { "name": "zelvo-native", "version": "0.5.11", "integrations": ["panic"],
                 "packages": [{ "name": "cargo:x", "version": "1" }], "private_note": "dropped" },
        "server_name": "alice-laptop",
        "user": { "id": "alice", "email": "alice@example.org" },
        "request": { "url": "https://example.org/private" },
        "contexts": { "os": { "name": "Linux" }, "device": { "model": "x" } },
        "breadcrumbs": { "values": [{ "message": "private breadcrumb" }] },
        "tags": { "user_tag": "private tag" },
        "extra": { "secret": "private extra" },
        "modules": { "private_module": "1" },
        "threads": { "values": [{ "id": 1, "name": "private thread" }] },
        "culprit": "private culprit",
        "transaction": "private transaction",
        "fingerprint": ["private fingerprint"]
    })");
    // Keys of the test event overwrite the defaults, so a case can replace level, message or
    // platform. Callers only pass objects here, since items() on a non-object would not merge
    // keys.
    for (auto& [key, value] : event.items())
        extra[key] = value;
    return extra;
}

TEST(FilterCrashEvent, ListedMessageIsRebuiltWithItsComponent)
{
    const Json incoming = with_client_and_private_fields(
        Json { { "level", "warning" }, { "message", "Settings load failed" }, { "logger", "zelvo.config" } });
    // The incoming level is "warning", but the rebuilt event says "error", so the filter sets the
    // level itself rather than copying it.
    const auto sent = filter_crash_event(incoming);
    ASSERT_TRUE(sent.has_value());
    // Besides the kept client fields, the message and logger survive as they are. Platform becomes
    // "other", the sdk loses private_note, and the logger "zelvo.config" maps to the component tag
    // "native_config", next to the os and arch tags. User, request, contexts, breadcrumbs, extra,
    // modules, threads and the other private keys are gone.
    const auto expected = nlohmann::json::parse(R"({
        "event_id": "0f2c4b8e9a7d4c3b8e1f2a3b4c5d6e7f",
        "timestamp": "2024-05-01T12:00:00.123456Z",
        "level": "error",
        "message": "Settings load failed",
        "logger": "zelvo.config",
        "release": "zelvo-desktop@0.5.11",
        "environment": "production",
        "sdk": { "name": "zelvo-native", "version": "0.5.11", "integrations": ["panic"],
                 "packages": [{ "name": "cargo:x", "version": "1" }] },
        "platform": "other",
        "tags": { "component": "native_config", "os": "linux", "arch": "ARCH" }
    })");
    auto want = expected;
    // The arch tag is the architecture the test was built for, so it is set from build::kArch
    // rather than written into the literal.
    want["tags"]["arch"] = build::kArch;
    EXPECT_EQ(unordered(*sent), want);
}

TEST(FilterCrashEvent, EverythingElseIsDropped)
{
    struct Case {
        const char* name;
        Json event;
    };
    // Matching is exact. The message must sit under its own logger, and both are compared
    // case-sensitively. The message must be a plain string with no trailing blank. A panic needs a
    // mechanism whose type is exactly "panic", and the exception type alone is not enough. A level
    // of "error" does not pass on its own.
    const Case cases[] = {
        { "listed message without a logger", Json { { "message", "Settings load failed" } } },
        { "listed message under another listed category",
            Json { { "logger", "zelvo.config" }, { "message", "MCP result serialization failed" } } },
        { "message in other letter case",
            Json { { "logger", "zelvo.connectors" }, { "message", "MCP result serialization Failed" } } },
        { "category in other letter case",
            Json { { "logger", "Zelvo.connectors" }, { "message", "MCP result serialization failed" } } },
        { "message with a trailing blank",
            Json { { "logger", "zelvo.config" }, { "message", "Settings load failed " } } },
        { "message as a structured record",
            Json { { "logger", "zelvo.config" }, { "message", Json { { "formatted", "Settings load failed" } } } } },
        { "unlisted category", Json { { "logger", "zelvo.secrets" }, { "message", "Settings load failed" } } },
        { "exception whose mechanism is not exactly \"panic\"",
            Json::parse(R"({"exception":{"values":[{"type":"panic","mechanism":{"type":"Panic"}}]}})") },
        { "exception of type panic without a mechanism",
            Json::parse(R"({"exception":{"values":[{"type":"panic","value":"x"}]}})") },
        { "an error event of the client", Json { { "level", "error" }, { "message", "something else failed" } } },
        { "empty event", Json::object() },
        { "not an object", Json::array({ 1, 2 }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Non-object events go in unmerged, so the filter itself has to reject the array.
        const auto event = c.event.is_object() ? with_client_and_private_fields(c.event) : c.event;
        EXPECT_EQ(filter_crash_event(event), std::nullopt);
    }
}

TEST(FilterCrashEvent, PanicIsRebuiltWithScrubbedFramesAndTrimmedImages)
{
    // The list holds a non-panic exception first and a second panic after the first. Only the
    // first exception whose mechanism is "panic" is kept, so "not this one" must not appear in the
    // output.
    const Json incoming = with_client_and_private_fields(Json::parse(R"({
        "level": "error",
        "message": "thread 'main' panicked: private panic message",
        "exception": { "values": [
            { "type": "Error", "value": "private other error", "mechanism": { "type": "generic" } },
            { "type": "panic", "value": "private panic value", "module": "core::panicking", "thread_id": 7,
              "raw_stacktrace": { "frames": [{ "function": "private raw frame" }] },
              "mechanism": { "type": "panic", "handled": true, "synthetic": true, "description": "private",
                             "help_link": "https://example.org", "data": { "k": "private" },
                             "meta": { "signal": { "number": 11 } } },
              "stacktrace": {
                  "registers": { "rip": "0x1234" },
                  "frames_omitted": [1, 3],
                  "frames": [
                      { "function": "zelvo::main", "symbol": "_ZN5zelvo4mainEv", "module": "zelvo",
                        "package": "C:\\Program Files\\Zelvo\\zelvo.exe", "filename": "C:\\work\\src\\main.rs",
                        "abs_path": "C:\\work\\src\\main.rs", "lineno": 10, "colno": 5,
                        "context_line": "private source line", "pre_context": ["private before"],
                        "post_context": ["private after"], "vars": { "password": "private variable" },
                        "in_app": true, "image_addr": "0x1000", "instruction_addr": "0x1234",
                        "symbol_addr": "0x1200", "addr_mode": "rel:0", "platform": "native",
                        "raw_function": "private raw function" },
                      { "filename": "src/lib.rs", "instruction_addr": "0x2000" },
                      { "package": "/usr/lib/x86_64-linux-gnu/libc.so.6", "filename": "dir/", "instruction_addr": 8192 }
                  ] } },
            { "type": "panic", "value": "a later panic", "mechanism": { "type": "panic" },
              "stacktrace": { "frames": [{ "function": "not this one" }] } }
        ] },
        "debug_meta": {
            "sdk_info": { "sdk_name": "linux", "version_major": 6 },
            "images": [
                { "type": "symbolic", "name": "C:\\Program Files\\Zelvo\\zelvo.exe",
                  "debug_file": "C:\\build\\zelvo.pdb", "image_addr": "0x1000", "image_size": 4096,
                  "debug_id": "5f77af20-f62c-f473-e1b8-46934876f9a0" },
                { "type": "proguard", "uuid": "395835f4-03e0-4436-80d3-136f0749a893" },
                { "type": "apple", "name": "/usr/lib/libSystem.B.dylib", "arch": "x86_64",
                  "image_addr": "0x2000", "image_size": 10, "uuid": "u", "cpu_type": 7 },
                { "type": "wasm", "code_file": "/srv/app/module.wasm", "debug_id": "d" },
                { "type": "symbolic", "code_file": "/usr/lib/x86_64-linux-gnu/libc.so.6", "image_addr": "0x3000" },
                { "type": "elf", "code_file": "/usr/lib/libz.so" }
            ] }
    })"));
    // The incoming level is "error" and the rebuilt one is "fatal", so a panic is always reported
    // at fatal level whatever it arrived with.
    const auto sent = filter_crash_event(incoming);
    ASSERT_TRUE(sent.has_value());
    // The top-level message is dropped and platform "native" is kept. The panic keeps only its
    // type, a fixed value, a stacktrace and a reset mechanism with handled false. In each frame,
    // package and filename are cut to their last component, so "dir/" becomes an empty string.
    // abs_path, source context, vars, raw_function and platform go, and frames_omitted stays while
    // registers go. Of the six images only the symbolic and apple ones remain, with shortened
    // names, and sdk_info passes unchanged.
    auto expected = nlohmann::json::parse(R"({
        "event_id": "0f2c4b8e9a7d4c3b8e1f2a3b4c5d6e7f",
        "timestamp": "2024-05-01T12:00:00.123456Z",
        "level": "fatal",
        "platform": "native",
        "release": "zelvo-desktop@0.5.11",
        "environment": "production",
        "sdk": { "name": "zelvo-native", "version": "0.5.11", "integrations": ["panic"],
                 "packages": [{ "name": "cargo:x", "version": "1" }] },
        "exception": { "values": [
            { "type": "panic", "value": "TITLE",
              "stacktrace": {
                  "frames": [
                      { "function": "zelvo::main", "symbol": "_ZN5zelvo4mainEv", "module": "zelvo",
                        "package": "zelvo.exe", "filename": "main.rs", "lineno": 10, "colno": 5, "in_app": true,
                        "image_addr": "0x1000", "instruction_addr": "0x1234", "symbol_addr": "0x1200",
                        "addr_mode": "rel:0" },
                      { "filename": "lib.rs", "instruction_addr": "0x2000" },
                      { "package": "libc.so.6", "filename": "", "instruction_addr": 8192 }
                  ],
                  "frames_omitted": [1, 3] },
              "mechanism": { "type": "panic", "handled": false } }
        ] },
        "debug_meta": {
            "sdk_info": { "sdk_name": "linux", "version_major": 6 },
            "images": [
                { "type": "symbolic", "name": "zelvo.exe", "debug_file": "zelvo.pdb", "image_addr": "0x1000",
                  "image_size": 4096, "debug_id": "5f77af20-f62c-f473-e1b8-46934876f9a0" },
                { "type": "apple", "name": "libSystem.B.dylib", "arch": "x86_64", "image_addr": "0x2000",
                  "image_size": 10, "uuid": "u", "cpu_type": 7 },
                { "type": "symbolic", "code_file": "libc.so.6", "image_addr": "0x3000" }
            ] },
        "tags": { "component": "native", "os": "linux", "arch": "ARCH" }
    })");
    // The panic value becomes kPanicTitle, so no text from the original panic, such as "private
    // panic value", reaches the server.
    expected["exception"]["values"][0]["value"] = kPanicTitle;
    expected["tags"]["arch"] = build::kArch;
    EXPECT_EQ(unordered(*sent), expected);
    // Searching the whole dump for the word "private" catches any planted value that slipped into
    // a field. On failure it prints the event indented.
    EXPECT_EQ(sent->dump().find("private"), std::string::npos) << sent->dump(2);
}

// Only the list form of the exception is given, with no stacktrace or debug_meta.
TEST(FilterCrashEvent, PanicInTheOlderExceptionListFormIsFound)
{
    // The protocol also allows "exception" to be the list itself.
    const Json incoming = Json::parse(R"({ "event_id": "a", "exception": [
        { "type": "panic", "value": "private", "mechanism": { "type": "panic" } } ] })");
    const auto sent = filter_crash_event(incoming);
    ASSERT_TRUE(sent.has_value());
    // Even from the list form, the output uses the object form with "values".
    const auto& exception = (*sent)["exception"]["values"].at(0);
    EXPECT_EQ(exception["value"], kPanicTitle);
    // With no stacktrace or debug images in the input, the filter adds no empty containers for
    // them.
    EXPECT_FALSE(exception.contains("stacktrace"));
    EXPECT_FALSE(sent->contains("debug_meta"));
}

TEST(LastPathComponent, BothSeparators)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Both separators count, and whichever comes last wins, so "a/b\\c" and "a\\b/c" both give
    // "c". A trailing separator gives an empty name. Non-ASCII letters pass through unchanged
    // because only the separator characters split the path.
    const Case cases[] = {
        { "C:\\work\\src\\main.rs", "main.rs" },
        { "src/main.rs", "main.rs" },
        { "/usr/lib/x86_64-linux-gnu/libc.so.6", "libc.so.6" },
        { "main.rs", "main.rs" },
        { "", "" },
        { "dir/", "" },
        { "dir\\", "" },
        { "a/b\\c", "c" },
        { "a\\b/c", "c" },
        { "/", "" },
        { "répertoire/naïve.rs", "naïve.rs" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(last_path_component(c.text), c.expected) << "for \"" << c.text << "\"";
}

TEST(TrimDebugImage, KeepsSymbolicAndAppleOnly)
{
    struct Case {
        const char* name;
        Json image;
        std::optional<Json> kept;
    };
    // trim_debug_image edits the image in place and returns whether it stays. Only the exact,
    // case-sensitive types "symbolic" and "apple" stay. A symbolic image has name, debug_file and
    // code_file shortened, while an apple image has only name shortened and keeps debug_file as it
    // is.
    const Case cases[] = {
        { "symbolic: name and debug file shortened",
            Json { { "type", "symbolic" }, { "name", "C:\\a\\b.dll" }, { "debug_file", "C:\\a\\b.pdb" },
                { "image_size", 1 } },
            Json { { "type", "symbolic" }, { "name", "b.dll" }, { "debug_file", "b.pdb" }, { "image_size", 1 } } },
        { "symbolic: code file shortened", Json { { "type", "symbolic" }, { "code_file", "/usr/lib/libz.so.1" } },
            Json { { "type", "symbolic" }, { "code_file", "libz.so.1" } } },
        { "apple: name shortened, other fields as they are",
            Json { { "type", "apple" }, { "name", "/usr/lib/dyld" }, { "debug_file", "/keep/as/is" } },
            Json { { "type", "apple" }, { "name", "dyld" }, { "debug_file", "/keep/as/is" } } },
        { "proguard", Json { { "type", "proguard" }, { "uuid", "u" } }, std::nullopt },
        { "wasm", Json { { "type", "wasm" }, { "code_file", "x.wasm" } }, std::nullopt },
        { "elf", Json { { "type", "elf" }, { "code_file", "/usr/lib/libz.so" } }, std::nullopt },
        { "no type", Json { { "name", "x" } }, std::nullopt },
        { "type in other case", Json { { "type", "Symbolic" } }, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json image = c.image;
        const bool stays = trim_debug_image(image);
        EXPECT_EQ(stays, c.kept.has_value());
        // A dropped image's remaining content is of no interest, so it is compared only when kept.
        if (c.kept) {
            EXPECT_EQ(image, *c.kept);
        }
    }
}

} // namespace
} // namespace zelvo::crash
