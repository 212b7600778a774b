// The tool result store: the paging step at its thresholds and on character boundaries, the markers, pages,
// sessions, eviction and pending file receipts.

#include "tools/result_store/tool_result_store.h"

#include "core/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::tools {
namespace {

using core::Json;

// Exercises ToolResultStore through its public calls. store_tool_result either hands a result back
// unchanged or returns a preview of at most 32,000 bytes and keeps the compact JSON for paging.
// read_stored_result serves that kept text in pages, each led by a one-line JSON header. Pending
// file receipts are registered inside with_session and later completed with complete_pending_file.
// Every call carries a session number, so each test builds an OpenStore that signs in first and
// passes that number on. The expected markers, saved lines and error texts are rebuilt here from
// constants and helpers, so any change to the store's wording must be mirrored in them.
constexpr std::string_view kExpired
    = "invalid input: Tool result belongs to an expired account session. Do not repeat a write to recover its output.";
// Returned for ids never issued and for entries that eviction, a new session or a completed
// receipt has removed. The tests use it to tell entries that are gone from live ones.
constexpr std::string_view kUnknown = "invalid input: Saved tool result expired or is unavailable. Use a narrower "
                                      "read-only source query; do not repeat a write operation.";
// Used instead of the pointer marker when a result is larger than the store's whole capacity. The
// preview still has a head and a tail, but no result_id and no saved line.
constexpr std::string_view kTooLargeMarker
    = "\n\n[Tool result truncated; too large to retain for paging. Use a narrower read-only source query. Do not "
      "repeat a write operation to recover its output.]\n\n";
// Appended directly after whichever marker is used, and only when isError is the boolean true.
constexpr std::string_view kIsErrorLine = "[MCP isError=true: the tool reported an error.]\n";

// Sizes are in bytes, so a multibyte piece counts its full width each time it is repeated.
std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A result whose compact JSON is exactly `bytes` long: {"text":"xxx…"} (11 bytes besides the x's).
Json text_result(std::size_t bytes)
{
    // bytes must be at least 11, or the subtraction wraps around. For example, text_result(32'001)
    // holds 31,990 x's.
    return Json { { "text", std::string(bytes - 11, 'x') } };
}

std::string compact(const Json& value)
{
    // The store measures and keeps results in this compact form, so every size checked in these
    // tests is a length of this string.
    return core::to_compact_json(value).value();
}

std::string pointer_marker(std::string_view id)
{
    // The marker the store puts between the head and the tail of a stored result. It embeds the
    // id, so its length depends on the id, which is 36 characters in every stored case here.
    return "\n\n[Tool result truncated. Read omitted output with tool_results__read: result_id=" + std::string(id)
        + " offset=0 limit=16000. Offsets are UTF-8 bytes. Do not repeat a write operation to recover its output. "
          "References expire on logout, restart or cache eviction.]\n\n";
}

std::string saved_line(std::string_view id)
{
    // The line appended after the tail of a stored preview; pointed_id searches for its opening
    // text.
    return "\n[Zelvo saved tool result: result_id=" + std::string(id) + "; reader=tool_results__read]";
}

// The result_id a preview's saved line names; empty when it has none.
std::string pointed_id(std::string_view preview)
{
    constexpr std::string_view lead = "\n[Zelvo saved tool result: result_id=";
    // rfind finds the last occurrence, the saved line at the end, even if the result text itself
    // contains the same words earlier.
    auto at = preview.rfind(lead);
    if (at == std::string_view::npos)
        return {};
    auto start = at + lead.size();
    // If no ';' follows, find returns npos and substr clamps the length, so the rest of the string
    // is returned.
    return std::string(preview.substr(start, preview.find(';', start) - start));
}

std::string message_of(const ToolResult<Json>& result)
{
    // Folds a result into one comparable string, "(success)" or the error text, so success and
    // each failure can be checked with a single EXPECT_EQ.
    return result ? "(success)" : result.error().message();
}

// A store with an account signed in, and its session number.
struct OpenStore {
    // Signing in with start_store_session(true) is what lets later calls succeed. The session
    // number read right after it is the one every call in a test passes.
    explicit OpenStore(std::uint64_t capacity = kStoreCapacity)
        : store(capacity)
    {
        store.start_store_session(true);
        session = store.session_number();
    }

    // The stored text, read back page by page with the default limit.
    std::string read_all(const std::string& id)
    {
        std::string text;
        // Offset 0 starts the first page. Each header's next_offset feeds the next read until it
        // is null, on the last page.
        Json next = 0;
        while (!next.is_null()) {
            auto page = store.read_stored_result(session, { { "result_id", id }, { "offset", next } });
            EXPECT_TRUE(page) << page.error().message();
            // On a failed read the loop stops and returns what it has, so the caller's comparison
            // fails instead of the loop running on.
            if (!page)
                return text;
            const auto& body = page->get_ref<const std::string&>();
            // The header is the text up to the first newline. Everything after it is page content,
            // which may itself contain newlines.
            auto newline = body.find('\n');
            auto header = core::parse_strict_json(std::string_view(body).substr(0, newline)).value();
            next = header["next_offset"];
            text += body.substr(newline + 1);
        }
        return text;
    }

    ToolResultStore store;
    std::uint64_t session { 0 };
};

// 32,000 bytes is the largest size passed through unchanged, and one byte more is stored. The four
// sizes sit on both sides of that boundary and well beyond it.
TEST(ToolResultStore, ResultsUpTo32000BytesPassUnchangedLargerOnesArePaged)
{
    struct Case {
        std::size_t bytes;
        bool stored;
    };
    const Case cases[] = {
        { .bytes = 100, .stored = false },
        { .bytes = 32'000, .stored = false },
        { .bytes = 32'001, .stored = true },
        { .bytes = 100'000, .stored = true },
    };
    for (const auto& c : cases) {
        // A fresh store for each case keeps used_bytes from carrying over between sizes.
        OpenStore open;
        const Json result = text_result(c.bytes);
        const std::string full = compact(result);
        ASSERT_EQ(full.size(), c.bytes);
        auto paged = open.store.store_tool_result(open.session, "echo", result);
        ASSERT_TRUE(paged) << paged.error().message();
        if (!c.stored) {
            EXPECT_TRUE(*paged == result) << c.bytes;
            // A used_bytes of 0 shows that nothing was kept for a result returned unchanged.
            EXPECT_EQ(open.store.used_bytes(), 0u);
            continue;
        }
        ASSERT_TRUE(paged->is_string()) << c.bytes;
        const auto& preview = paged->get_ref<const std::string&>();
        const std::string id = pointed_id(preview);
        // A stored preview names a 36-character id. On failure, the last 100 bytes, where the
        // saved line sits, are printed.
        ASSERT_EQ(id.size(), 36u) << preview.substr(preview.size() - 100);
        // Head (three quarters of the budget) + marker + tail (a quarter) + saved line: exactly 32,000 bytes of
        // ASCII, cut from the full text.
        const std::string marker = pointer_marker(id);
        const std::string saved = saved_line(id);
        // If the marker and the saved line took 400 bytes, the budget would be 31,600, the tail
        // 7,900 and the head 23,700, so head, marker, tail and saved line add back up to 32,000.
        const std::size_t budget = 32'000 - marker.size() - saved.size();
        const std::size_t tail = budget / 4;
        EXPECT_EQ(preview, full.substr(0, budget - tail) + marker + full.substr(full.size() - tail) + saved) << c.bytes;
        EXPECT_EQ(preview.size(), 32'000u);
        // The store charges the full compact size of the result, not the size of the preview.
        EXPECT_EQ(open.store.used_bytes(), c.bytes);
        // Paging back from offset 0 must rebuild the compact text byte for byte.
        EXPECT_EQ(open.read_all(id), full) << c.bytes;
    }
}

TEST(ToolResultStore, PreviewsAreCutOnCharacterBoundaries)
{
    // Characters of 2, 3 and 4 bytes after a 1-byte offset ('{'), so the cuts fall inside characters.
    for (std::string_view character : { "é", "中", "😀" }) {
        OpenStore open;
        // 40,000 / size characters give about 40,000 bytes for every width, well over 32,000, so
        // each case is paged; for 😀 that is 10,000 characters of 4 bytes.
        const Json result = { { "t", repeat(character, 40'000 / character.size()) } };
        const std::string full = compact(result);
        auto paged = open.store.store_tool_result(open.session, "bash", result);
        ASSERT_TRUE(paged && paged->is_string()) << message_of(paged);
        const auto& preview = paged->get_ref<const std::string&>();
        const std::string id = pointed_id(preview);
        const std::string marker = pointer_marker(id);
        const std::string saved = saved_line(id);
        // A cut in the middle of a character would leave invalid UTF-8, so validity alone shows
        // that both cuts were moved to character boundaries.
        EXPECT_TRUE(core::is_valid_utf8(preview)) << character;
        EXPECT_LE(preview.size(), 32'000u);
        // The head is a prefix of the full text, the tail a suffix, each short of its share by less than one
        // character.
        const std::size_t budget = 32'000 - marker.size() - saved.size();
        const auto marker_at = preview.find(marker);
        ASSERT_NE(marker_at, std::string::npos);
        const std::string head = preview.substr(0, marker_at);
        // The tail is the text between the end of the marker and the start of the saved line.
        const std::string tail
            = preview.substr(marker_at + marker.size(), preview.size() - saved.size() - marker_at - marker.size());
        EXPECT_EQ(full.substr(0, head.size()), head);
        EXPECT_EQ(full.substr(full.size() - tail.size()), tail);
        // Each part may fall short of its share by at most one character's bytes minus one, and
        // never exceeds it. With 中, a head share that ends inside a character loses the one or two
        // bytes of that character already counted.
        EXPECT_GT(head.size() + character.size(), budget - budget / 4) << character;
        EXPECT_LE(head.size(), budget - budget / 4);
        EXPECT_GT(tail.size() + character.size(), budget / 4) << character;
        EXPECT_LE(tail.size(), budget / 4);
        EXPECT_EQ(open.read_all(id), full);
    }
}

TEST(ToolResultStore, MarkersForErrorsAndResultsTooLargeToKeep)
{
    // A capacity of 200,000 makes 200,001 bytes too large to keep, while the 50,000-byte result
    // and the two 40,000-byte ones still fit together, so no case here has to evict anything.
    OpenStore open(200'000);
    // An earlier result that must survive the one too large to keep.
    auto kept = open.store.store_tool_result(open.session, "bash", text_result(50'000));
    ASSERT_TRUE(kept);
    const std::string kept_id = pointed_id(kept->get_ref<const std::string&>());

    struct Case {
        std::string name;
        Json result;
        bool stored;
        bool error_line;
    };
    // 40,000 bytes puts both isError cases over 32,000, so they are stored and paged.
    const std::string big(40'000, 'x');
    const Case cases[] = {
        { .name = "isError true",
            .result = { { "isError", true }, { "text", big } },
            .stored = true,
            .error_line = true },
        { .name = "isError not a boolean",
            .result = { { "isError", "true" }, { "text", big } },
            .stored = true,
            .error_line = false },
        { .name = "too large to keep", .result = text_result(200'001), .stored = false, .error_line = false },
        { .name = "too large to keep, isError true",
            .result = { { "isError", true }, { "text", std::string(200'001, 'x') } },
            .stored = false,
            .error_line = true },
    };
    for (const auto& c : cases) {
        const auto used = open.store.used_bytes();
        auto paged = open.store.store_tool_result(open.session, "filesystem", c.result);
        ASSERT_TRUE(paged && paged->is_string()) << c.name << ": " << message_of(paged);
        const auto& preview = paged->get_ref<const std::string&>();
        const std::string id = pointed_id(preview);
        // For the two too-large cases pointed_id finds no saved line, so id is empty and the fixed
        // marker is expected instead.
        std::string marker = c.stored ? pointer_marker(id) : std::string(kTooLargeMarker);
        if (c.error_line)
            marker += kIsErrorLine;
        EXPECT_NE(preview.find(marker), std::string::npos) << c.name;
        EXPECT_EQ(id.empty(), !c.stored) << c.name;
        EXPECT_LE(preview.size(), 32'000u);
        if (!c.stored) {
            // Head, marker and tail only: no saved line after the tail.
            const std::string full = compact(c.result);
            // The preview ends with the result's own last bytes. 1,000 is well inside the quarter
            // kept as tail, so this holds wherever the tail begins.
            EXPECT_TRUE(preview.ends_with(full.substr(full.size() - 1'000))) << c.name;
            EXPECT_EQ(open.store.used_bytes(), used) << c.name; // nothing stored, nothing evicted
        }
    }
    // The kept result is read without an offset, so the default page from 0 must still be served.
    EXPECT_TRUE(open.store.read_stored_result(open.session, { { "result_id", kept_id } })) << "evicted";
}

TEST(ToolResultStore, ToolServerResultsArePreviewedFromTheirNormalisedForm)
{
    // A 40,000-byte result whose only item is pretty-printed JSON, repeated as structuredContent.
    Json structured = Json::object();
    // The keys run from k10000 to k11199 and all have the same length, so byte order matches
    // numeric order.
    for (int i = 0; i < 1'200; ++i)
        structured["k" + std::to_string(10'000 + i)] = "value";
    core::sort_json_keys(structured);
    // Pretty-printing adds newlines and indentation. The compact result, which holds this text
    // escaped plus structuredContent, is over 32,000 bytes; the normalised one below is expected
    // to fit.
    const std::string pretty = core::to_pretty_json(structured).value();
    const Json result = {
        { "content", Json::array({ { { "text", pretty }, { "type", "text" } } }) },
        { "isError", false },
        { "structuredContent", structured },
    };
    ASSERT_GT(compact(result).size(), 32'000u);
    // The expected Normalised output: the text item minified and structuredContent left out,
    // because it matches the text's JSON.
    const Json normalised = {
        { "content", Json::array({ { { "text", compact(structured) }, { "type", "text" } } }) },
        { "isError", false },
    };
    ASSERT_LE(compact(normalised).size(), 32'000u);

    struct Case {
        std::string name;
        std::string connector_id;
        PreviewForm form;
        Json result;
        // The whole preview when it fits, else empty (a stored result).
        std::string preview;
    };
    // different changes one value, so structuredContent no longer matches the text. not_json
    // prefixes text that cannot be parsed, so the item cannot be minified.
    Json different = result;
    different["structuredContent"]["k10000"] = "other";
    Json not_json = result;
    not_json["content"][0]["text"] = "{ not json " + pretty;
    const Case cases[] = {
        { .name = "tool server",
            .connector_id = "mcp-notes",
            .form = PreviewForm::Normalised,
            .result = result,
            .preview = compact(normalised) },
        { .name = "another connector",
            .connector_id = "filesystem",
            .form = PreviewForm::AsIs,
            .result = result,
            .preview = {} },
        // The text item is minified but the structured content differs, so it stays: too long for a preview.
        { .name = "different structured content",
            .connector_id = "mcp-notes",
            .form = PreviewForm::Normalised,
            .result = different,
            .preview = {} },
        { .name = "text that is no JSON",
            .connector_id = "mcp-notes",
            .form = PreviewForm::Normalised,
            .result = not_json,
            .preview = {} },
    };
    for (const auto& c : cases) {
        OpenStore open;
        auto paged = open.store.store_tool_result(open.session, c.connector_id, c.result, c.form);
        ASSERT_TRUE(paged && paged->is_string()) << c.name << ": " << message_of(paged);
        const auto& preview = paged->get_ref<const std::string&>();
        if (!c.preview.empty()) {
            EXPECT_EQ(preview, c.preview) << c.name;
            EXPECT_EQ(open.store.used_bytes(), 0u) << c.name;
            continue;
        }
        // Stored: the full text of the result as given, whatever the preview was cut from.
        const std::string id = pointed_id(preview);
        ASSERT_FALSE(id.empty()) << c.name;
        // read_all returns the compact original, with the pretty text and structuredContent, not
        // the normalised form.
        EXPECT_EQ(open.read_all(id), compact(c.result)) << c.name;
    }

    // A pending file keeps the form its connector asked for: its converted value is previewed in it.
    for (const PreviewForm form : { PreviewForm::Normalised, PreviewForm::AsIs }) {
        OpenStore open;
        // The form is fixed when the receipt is registered; completion does not name one.
        auto receipt = open.store.with_session(open.session, [&](StoreHold& hold) {
            return hold.register_pending_file("mcp-notes", Json { { "type", "zelvo_file" } }, form);
        });
        ASSERT_TRUE(receipt);
        // Completion passes the receipt's id together with the converted value.
        auto completed = open.store.complete_pending_file(
            open.session, { { "result_id", (*receipt)["result_id"] }, { "value", result } });
        ASSERT_TRUE(completed && completed->is_string());
        if (form == PreviewForm::Normalised)
            EXPECT_EQ(completed->get_ref<const std::string&>(), compact(normalised));
        else
            EXPECT_FALSE(pointed_id(completed->get_ref<const std::string&>()).empty()) << "stored and cut";
    }
}

TEST(ToolResultStore, ResultsAreKeptAndMeasuredWithTheirKeysInByteOrder)
{
    OpenStore open;
    // The input has keys out of order at two levels.
    const Json small = core::parse_strict_json(R"({"b":1,"a":{"d":2,"c":3}})").value();
    auto same = open.store.store_tool_result(open.session, "echo", small);
    ASSERT_TRUE(same);
    // The small result comes back sorted at every level even though it was not paged.
    EXPECT_EQ(compact(*same), R"({"a":{"c":3,"d":2},"b":1})");

    // z is given first here, yet both the preview and the kept text start with a, so sorting
    // happens before the cut and before storage.
    Json large = { { "z", std::string(40'000, 'z') }, { "a", 1 } };
    auto paged = open.store.store_tool_result(open.session, "echo", large);
    ASSERT_TRUE(paged && paged->is_string());
    EXPECT_TRUE(paged->get_ref<const std::string&>().starts_with(R"({"a":1,"z":"zzz)"));
    EXPECT_TRUE(open.read_all(pointed_id(paged->get_ref<const std::string&>())).starts_with(R"({"a":1,"z":"zzz)"));
}

TEST(ToolResultStore, EvictionTakesTheOldestEntriesFirst)
{
    // At the product's capacity of 64 MiB: a 40 MiB result after a 30 MiB one evicts the older.
    {
        OpenStore open;
        // 30 MiB plus 40 MiB is 70 MiB, over the 64 MiB capacity, so storing the second result
        // must drop the first. used_bytes then equals the second result alone.
        auto first = open.store.store_tool_result(open.session, "bash", text_result(30 << 20));
        auto second = open.store.store_tool_result(open.session, "bash", text_result(40 << 20));
        ASSERT_TRUE(first && second);
        const std::string first_id = pointed_id(first->get_ref<const std::string&>());
        const std::string second_id = pointed_id(second->get_ref<const std::string&>());
        EXPECT_EQ(message_of(open.store.read_stored_result(open.session, { { "result_id", first_id } })), kUnknown);
        EXPECT_TRUE(open.store.read_stored_result(open.session, { { "result_id", second_id } }));
        EXPECT_EQ(open.store.used_bytes(), std::uint64_t { 40 << 20 });
    }
    // Pending receipts and stored results leave in the order they came, only as far as needed.
    {
        OpenStore open(100'000);
        auto oldest = open.store.store_tool_result(open.session, "bash", text_result(40'000));
        auto receipt = open.store.with_session(open.session, [](StoreHold& hold) {
            return hold.register_pending_file("filesystem", Json { { "type", "zelvo_file" } });
        });
        auto middle = open.store.store_tool_result(open.session, "bash", text_result(40'000));
        ASSERT_TRUE(oldest && receipt && middle);
        // Two results of 40,000 bytes plus 25 bytes charged for the receipt.
        EXPECT_EQ(open.store.used_bytes(), 80'025u);
        // Adding 60,000 gives 140,025. Dropping the oldest result leaves 100,025, still over the
        // limit; dropping the receipt next leaves exactly 100,000, so eviction stops there.
        auto newest = open.store.store_tool_result(open.session, "bash", text_result(60'000));
        ASSERT_TRUE(newest);
        // 80,025 + 60,000 exceeds 100,000 until the oldest result and the receipt are gone; the middle one stays.
        EXPECT_EQ(open.store.used_bytes(), 100'000u);
        // Wraps a lookup so that each check compares a single string.
        auto read = [&](const Json& id) {
            return message_of(open.store.read_stored_result(open.session, { { "result_id", id } }));
        };
        EXPECT_EQ(read(pointed_id(oldest->get_ref<const std::string&>())), kUnknown);
        // A receipt evicted before completion answers like any unknown id.
        EXPECT_EQ(read((*receipt)["result_id"]), kUnknown);
        EXPECT_EQ(read(pointed_id(middle->get_ref<const std::string&>())), "(success)");
    }
}

TEST(ToolResultStore, PagesAndTheirErrors)
{
    OpenStore open;
    // The stored text: '"', 15,998 a's, '中' at bytes 15,999–16,001, 20,000 b's, '"' (36,003 bytes).
    const std::string body = std::string(15'998, 'a') + "中" + std::string(20'000, 'b');
    auto paged = open.store.store_tool_result(open.session, "bash", Json(body));
    ASSERT_TRUE(paged && paged->is_string());
    const std::string id = pointed_id(paged->get_ref<const std::string&>());
    const std::string text = "\"" + body + "\"";
    // The header's keys come in byte order, so result_id and total_bytes follow next_offset and
    // offset. total_bytes is the whole kept length, 1 + 15,998 + 3 + 20,000 + 1.
    const std::string header_id = R"(,"result_id":")" + id + R"(","total_bytes":36003})";

    struct Page {
        std::string name;
        Json input;
        std::string page;
    };
    // A missing offset reads from 0 and a missing limit reads 16,000 bytes. A page ends at the
    // last character boundary within offset + limit, so the first page stops at 15,999 instead of
    // inside 中.
    const Page pages[] = {
        { .name = "defaults: the first page ends before the character that crosses 16,000",
            .input = { { "result_id", id } },
            .page = R"({"next_offset":15999,"offset":0)" + header_id + "\n" + text.substr(0, 15'999) },
        { .name = "at the character",
            .input = { { "result_id", id }, { "offset", 15'999 }, { "limit", 3 } },
            .page = R"({"next_offset":16002,"offset":15999)" + header_id + "\n中" },
        { .name = "a limit above 16,000 reads 16,000",
            .input = { { "result_id", id }, { "offset", 16'002 }, { "limit", 100'000 } },
            .page = R"({"next_offset":32002,"offset":16002)" + header_id + "\n" + text.substr(16'002, 16'000) },
        { .name = "the last page",
            .input = { { "result_id", id }, { "offset", 32'002 } },
            .page = R"({"next_offset":null,"offset":32002)" + header_id + "\n" + text.substr(32'002) },
        { .name = "at the end: an empty page",
            .input = { { "result_id", id }, { "offset", 36'003 } },
            .page = R"({"next_offset":null,"offset":36003)" + header_id + "\n" },
    };
    for (const auto& c : pages) {
        auto page = open.store.read_stored_result(open.session, c.input);
        ASSERT_TRUE(page) << c.name << ": " << page.error().message();
        EXPECT_EQ(page->get_ref<const std::string&>(), c.page) << c.name;
    }

    struct Refusal {
        std::string name;
        Json input;
        std::string error;
    };
    // An offset must land on a character start or exactly at the end (36,003). A limit must be an
    // integer above zero and wide enough for the character at the offset, here the 3 bytes of 中.
    const Refusal refusals[] = {
        { .name = "offset inside the character",
            .input = { { "result_id", id }, { "offset", 16'000 } },
            .error = "invalid input: offset must be a UTF-8 character boundary within the saved output" },
        { .name = "offset past the end",
            .input = { { "result_id", id }, { "offset", 36'004 } },
            .error = "invalid input: offset must be a UTF-8 character boundary within the saved output" },
        { .name = "limit too small for the next character",
            .input = { { "result_id", id }, { "offset", 15'999 }, { "limit", 2 } },
            .error = "invalid input: limit is too small to include the next UTF-8 character" },
        { .name = "limit 0",
            .input = { { "result_id", id }, { "limit", 0 } },
            .error = "invalid input: limit must be greater than zero bytes" },
        { .name = "negative offset",
            .input = { { "result_id", id }, { "offset", -1 } },
            .error = "invalid input: offset must be a nonnegative integer" },
        { .name = "offset as text",
            .input = { { "result_id", id }, { "offset", "0" } },
            .error = "invalid input: offset must be a nonnegative integer" },
        { .name = "null limit",
            .input = { { "result_id", id }, { "limit", nullptr } },
            .error = "invalid input: limit must be a nonnegative integer" },
        { .name = "fractional limit",
            .input = { { "result_id", id }, { "limit", 1.5 } },
            .error = "invalid input: limit must be a nonnegative integer" },
        { .name = "no result_id", .input = { { "offset", 0 } }, .error = "invalid input: result_id is required" },
        { .name = "result_id not a string",
            .input = { { "result_id", 7 } },
            .error = "invalid input: result_id is required" },
        { .name = "input not an object", .input = "x", .error = "invalid input: result_id is required" },
        { .name = "unknown result_id",
            .input = { { "result_id", "3b241101-e2bb-4255-8caf-4136c566a962" } },
            .error = std::string(kUnknown) },
    };
    // Refusals use the same live session as the pages, so each error comes from the input and not
    // from the session.
    for (const auto& c : refusals)
        EXPECT_EQ(message_of(open.store.read_stored_result(open.session, c.input)), c.error) << c.name;
}

TEST(ToolResultStore, SessionsEndEveryEarlierResult)
{
    OpenStore open;
    auto paged = open.store.store_tool_result(open.session, "bash", text_result(40'000));
    ASSERT_TRUE(paged);
    const Json input = { { "result_id", pointed_id(paged->get_ref<const std::string&>()) } };
    const auto old_session = open.session;

    // Sign-out and sign-in: the old session's calls fail, and the new session knows none of its results.
    open.store.start_store_session(false);
    EXPECT_EQ(message_of(open.store.read_stored_result(open.store.session_number(), input)), kExpired);
    open.store.start_store_session(true);
    const auto session = open.store.session_number();
    // Each start advances the number by one, so a sign-out followed by a sign-in gives old + 2.
    EXPECT_EQ(session, old_session + 2);
    // By now every stored byte is gone.
    EXPECT_EQ(open.store.used_bytes(), 0u);
    EXPECT_EQ(message_of(open.store.read_stored_result(session, input)), kUnknown);

    struct Case {
        std::string name;
        ToolResult<Json> outcome;
    };
    // Each outcome is computed when the array is built, so each call runs once, with the old
    // number while the new session is current.
    const Case cases[] = {
        // A call that ran across the account change: even a small result is refused.
        { .name = "small result", .outcome = open.store.store_tool_result(old_session, "echo", Json { { "a", 1 } }) },
        { .name = "large result", .outcome = open.store.store_tool_result(old_session, "echo", text_result(40'000)) },
        { .name = "read", .outcome = open.store.read_stored_result(old_session, input) },
        { .name = "complete",
            .outcome = open.store.complete_pending_file(old_session, { { "value", 1 }, { "result_id", "x" } }) },
        { .name = "pending file",
            .outcome = open.store.with_session(old_session,
                [](StoreHold& hold) { return hold.register_pending_file("filesystem", Json::object()); }) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of(c.outcome), kExpired) << c.name;
    // The refused calls leave the current session valid and store nothing.
    EXPECT_TRUE(open.store.check_store_session(session));
    EXPECT_EQ(open.store.used_bytes(), 0u);

    // A store that never started a session (no account yet) refuses everything.
    ToolResultStore fresh;
    EXPECT_EQ(fresh.session_number(), 0u);
    EXPECT_FALSE(fresh.check_store_session(0));
}

TEST(ToolResultStore, PendingFilesAndTheirCompletion)
{
    OpenStore open;
    const Json file = {
        { "type", "zelvo_file" },
        { "path", "/home/u/report.pdf" },
        { "data", "JVBERi0=" },
        { "mime_type", "application/pdf" },
    };
    std::string id;
    // Counts runs of the steps to show that with_session calls them exactly once.
    auto steps_ran = 0;
    auto descriptor = open.store.with_session(open.session, [&](StoreHold& hold) -> ToolResult<Json> {
        ++steps_ran;
        auto registered = hold.register_pending_file("filesystem", file);
        if (!registered)
            return registered;
        // find_stored_result is handed the whole descriptor, an object that carries result_id.
        auto info = hold.find_stored_result(*registered);
        EXPECT_TRUE(info);
        if (info) {
            EXPECT_EQ(*info,
                (StoredResultInfo { .result_id = (*registered)["result_id"].get<std::string>(),
                    .connector_id = "filesystem",
                    .pending = true,
                    .size = 25 }));
        }
        return registered;
    });
    ASSERT_TRUE(descriptor) << descriptor.error().message();
    EXPECT_EQ(steps_ran, 1);
    id = (*descriptor)["result_id"].get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    // The descriptor is the file with "result_id" in its sorted place.
    EXPECT_EQ(compact(*descriptor),
        R"({"data":"JVBERi0=","mime_type":"application/pdf","path":"/home/u/report.pdf","result_id":")" + id
            + R"(","type":"zelvo_file"})");
    EXPECT_EQ(open.store.used_bytes(), 25u);
    // A receipt that has not been completed is refused with its own message, distinct from the
    // message for unknown ids.
    EXPECT_EQ(message_of(open.store.read_stored_result(open.session, { { "result_id", id } })),
        "invalid input: File conversion has not completed.");

    // An ordinary stored result, used to show that completion refuses ids that are not receipts.
    auto ordinary = open.store.store_tool_result(open.session, "bash", text_result(40'000));
    const std::string ordinary_id = pointed_id(ordinary->get_ref<const std::string&>());

    const std::string big_data(40'000, 'A');
    struct Case {
        std::string name;
        Json input;
        std::string error; // empty: success
    };
    // Every refused completion leaves the receipt in place, and it is completed successfully
    // further down. The string of 8,388,607 characters serialises to 8,388,609 bytes with its
    // quotes, one byte past 8 MiB (8,388,608).
    const Case refused[] = {
        { .name = "no value", .input = { { "result_id", id } }, .error = "invalid input: value is required" },
        { .name = "no object", .input = Json::array(), .error = "invalid input: value is required" },
        { .name = "a file record again",
            .input = { { "result_id", id }, { "value", { { "type", "zelvo_file" } } } },
            .error = "invalid input: Invalid converted file result." },
        { .name = "more than 8 MiB of JSON",
            .input = { { "result_id", id }, { "value", std::string(8'388'607, 'x') } },
            .error = "invalid input: Invalid converted file result." },
        { .name = "an ordinary stored result",
            .input = { { "result_id", ordinary_id }, { "value", 1 } },
            .error = "invalid input: Not a pending file read." },
        { .name = "unknown id", .input = { { "result_id", "nope" }, { "value", 1 } }, .error = std::string(kUnknown) },
    };
    for (const auto& c : refused)
        EXPECT_EQ(message_of(open.store.complete_pending_file(open.session, c.input)), c.error) << c.name;

    // Exactly 8 MiB of JSON is accepted (and paged like any value).
    auto at_limit = open.store.with_session(
        open.session, [](StoreHold& hold) { return hold.register_pending_file("filesystem", Json::object()); });
    ASSERT_TRUE(at_limit);
    // 8,388,606 characters plus two quotes is exactly 8,388,608 bytes. Being over 32,000, it is
    // stored, and a preview naming an id comes back.
    auto limit_paged = open.store.complete_pending_file(
        open.session, { { "result_id", (*at_limit)["result_id"] }, { "value", std::string(8'388'606, 'x') } });
    ASSERT_TRUE(limit_paged) << limit_paged.error().message();
    EXPECT_FALSE(pointed_id(limit_paged->get_ref<const std::string&>()).empty());

    // The converted value replaces the receipt; a second answer finds nothing.
    const Json converted = { { "content", "page one" } };
    // {"content":"page one"} is small, so it comes back unchanged rather than as a preview.
    auto completed = open.store.complete_pending_file(open.session, { { "result_id", id }, { "value", converted } });
    ASSERT_TRUE(completed) << completed.error().message();
    EXPECT_EQ(*completed, converted);
    // Completion used up the receipt, so the same id is now unknown.
    EXPECT_EQ(
        message_of(open.store.complete_pending_file(open.session, { { "result_id", id }, { "value", converted } })),
        kUnknown);

    // An image record is handed back as it is; any other value, an image of a type not allowed included, is paged
    // and kept for the receipt's connector.
    struct Image {
        std::string name;
        std::string mime_type;
        std::size_t path_bytes;
        bool returned_as_is;
    };
    // png and webp are accepted, and 8,192 bytes is the longest path accepted. One byte more, or a
    // tiff, turns the record into an ordinary value.
    const Image images[] = {
        { .name = "png", .mime_type = "image/png", .path_bytes = 10, .returned_as_is = true },
        { .name = "webp, longest path", .mime_type = "image/webp", .path_bytes = 8'192, .returned_as_is = true },
        { .name = "tiff", .mime_type = "image/tiff", .path_bytes = 10, .returned_as_is = false },
        { .name = "path too long", .mime_type = "image/png", .path_bytes = 8'193, .returned_as_is = false },
    };
    for (const auto& image : images) {
        auto receipt = open.store.with_session(open.session, [](StoreHold& hold) {
            return hold.register_pending_file("mcp-drawings", Json { { "type", "zelvo_file" } });
        });
        ASSERT_TRUE(receipt);
        // Sent with its keys out of order; handed back in byte order.
        const Json value = {
            { "type", "zelvo_file_image" },
            { "image_id", "i1" },
            { "path", std::string(image.path_bytes, 'p') },
            { "mime_type", image.mime_type },
            { "data", big_data },
        };
        Json sorted = value;
        core::sort_json_keys(sorted);
        auto outcome = open.store.complete_pending_file(
            open.session, { { "result_id", (*receipt)["result_id"] }, { "value", value } });
        ASSERT_TRUE(outcome) << image.name << ": " << outcome.error().message();
        if (image.returned_as_is) {
            EXPECT_TRUE(*outcome == sorted) << image.name; // (the values are too long to print)
            continue;
        }
        ASSERT_TRUE(outcome->is_string()) << image.name;
        // The entry is looked up by the id in the preview's saved line. It belongs to the
        // receipt's connector and is no longer pending.
        auto info = open.store.with_session(open.session, [&](StoreHold& hold) {
            return hold.find_stored_result({ { "result_id", pointed_id(outcome->get_ref<const std::string&>()) } });
        });
        ASSERT_TRUE(info) << image.name;
        EXPECT_EQ(info->connector_id, "mcp-drawings");
        EXPECT_FALSE(info->pending);
    }
}

TEST(ToolResultStore, APendingFileThatCannotFitFailsAndTheStepsSeeTheExpiredSessionFirst)
{
    // A capacity of 24 is one byte short of the 25 a receipt is charged, and there is nothing to
    // evict, so registration fails as cache full.
    OpenStore tiny(24);
    auto full = tiny.store.with_session(
        tiny.session, [](StoreHold& hold) { return hold.register_pending_file("filesystem", Json::object()); });
    EXPECT_EQ(message_of(full), "execution failed: Tool result cache is full.");

    bool ran = false;
    // A session number the store never issued is refused before the steps run, so ran stays false.
    auto expired = tiny.store.with_session(tiny.session + 1, [&](StoreHold&) -> ToolResult<Json> {
        ran = true;
        return Json();
    });
    EXPECT_EQ(message_of(expired), kExpired);
    EXPECT_FALSE(ran);
}

TEST(ToolResultStore, MinifyRemovesWhiteSpaceOutsideStringsOnly)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        { .in = "{\n  \"a b\": [1,\t2],\r\n  \"c\": \"x \\\" y\"\n}", .out = R"({"a b":[1,2],"c":"x \" y"})" },
        { .in = R"([ "\\", " " ])", .out = R"(["\\"," "])" },
        { .in = "", .out = "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(minify_json_text(c.in), c.out) << c.in;
}

} // namespace
} // namespace zelvo::tools
