/*
 * Keeps the full text of large tool results so they can be read back page by page, and holds
 * receipts for files that are waiting for conversion. store_tool_result first checks the session
 * and serialises the result outside the lock. Small results go back unchanged; larger ones get a
 * cut preview, and only then is the lock taken again to recheck the session, evict the oldest
 * entries and append the text. read_stored_result and complete_pending_file do all of their entry
 * lookup under one hold of the guarded StoreState. Every path that adds or removes an entry
 * adjusts used_bytes by that entry's text size, so used_bytes stays equal to the sum of the held
 * texts.
 */
#include "tools/result_store/tool_result_store.h"

#include "core/json_read.h"
#include "core/text.h"
#include "core/uuid.h"

#include <algorithm>
#include <optional>

namespace zelvo::tools {

namespace {

// Error texts handed back to the model. They tell it not to retry writes, because a stored page
// can only be recovered by reading, never by rerunning the tool.
constexpr std::string_view kExpiredSessionText
    = "Tool result belongs to an expired account session. Do not repeat a write to recover its output.";
constexpr std::string_view kUnknownResultText = "Saved tool result expired or is unavailable. Use a narrower "
                                                "read-only source query; do not repeat a write operation.";
constexpr std::string_view kTooLargeMarker
    = "\n\n[Tool result truncated; too large to retain for paging. Use a narrower read-only source query. Do not "
      "repeat a write operation to recover its output.]\n\n";
// The room a result's text gets before it is written: a small result's text fits without growing.
constexpr std::size_t kSmallResultCapacity = 256;
// Appended to whichever marker a preview gets when the result's "isError" is the boolean true, so
// the error flag is still visible after the cut.
constexpr std::string_view kToolReportedErrorLine = "[MCP isError=true: the tool reported an error.]\n";

// The marker placed between a kept result's head and tail. Its length depends on the id and is
// taken out of the preview budget in cut_preview.
std::string stored_marker(std::string_view result_id)
{
    std::string marker = "\n\n[Tool result truncated. Read omitted output with tool_results__read: result_id=";
    marker += result_id;
    marker += " offset=0 limit=16000. Offsets are UTF-8 bytes. Do not repeat a write operation to recover its "
              "output. References expire on logout, restart or cache eviction.]\n\n";
    return marker;
}

// A trailer placed after the tail. It repeats the id at the very end of the preview, where the
// model reads last.
std::string saved_line(std::string_view result_id)
{
    std::string line = "\n[Zelvo saved tool result: result_id=";
    line += result_id;
    line += "; reader=tool_results__read]";
    return line;
}

// Whether `text` has a member `name` that is a string equal to `expected`.
bool has_string_member(const core::Json& object, const char* name, std::string_view expected)
{
    // Matches only a string member: a number or null under `name` gives false rather than a type
    // error.
    auto it = object.find(name);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The normalised form of a result (PreviewForm::Normalised): JSON text items minified, and a "structuredContent"
// that only repeats the single text item dropped.
void normalise_for_preview(core::Json& result)
{
    // Leaves non-objects and results without a "content" array unchanged.
    if (!result.is_object())
        return;
    auto content = result.find("content");
    if (content == result.end() || !content->is_array())
        return;
    for (auto& item : *content) {
        if (!item.is_object() || !has_string_member(item, "type", "text"))
            continue;
        auto text = item.find("text");
        if (text == item.end() || !text->is_string())
            continue;
        const auto& original = text->get_ref<const std::string&>();
        // Only text items that parse as strict JSON are minified, so prose with spaces keeps its
        // spacing.
        if (core::parse_strict_json(original))
            *text = minify_json_text(original);
    }
    // The structuredContent check only applies when there is exactly one content item and that
    // item is text.
    if (content->size() != 1)
        return;
    const auto& only = content->front();
    if (!only.is_object() || !has_string_member(only, "type", "text"))
        return;
    const std::string* text = core::find_string_member(only, "text");
    auto structured = result.find("structuredContent");
    if (text == nullptr || structured == result.end())
        return;
    // The comparison is made against the already minified text, so a structuredContent equal to
    // the pretty-printed item is still dropped. If serialising it fails, it is kept.
    auto structured_text = core::to_compact_json(*structured);
    if (structured_text && *structured_text == *text)
        result.erase("structuredContent");
}

// Head + marker + tail + saved line within kPreviewThreshold bytes, cut on character boundaries. `preview` is
// longer than kPreviewThreshold.
std::string cut_preview(std::string_view preview, std::string_view marker, std::string_view saved)
{
    // Example: a 250-byte marker and an 80-byte saved line leave budget 31670. Then tail_length =
    // 7917 and head_end starts at 23753. Because preview is longer than kPreviewThreshold, index
    // head_end lies inside it.
    const std::size_t budget = kPreviewThreshold - marker.size() - saved.size();
    const std::size_t tail_length = budget / 4;
    std::size_t head_end = budget - tail_length;
    // Moves the head end back and the tail start forward off UTF-8 continuation bytes. Both moves
    // only shorten the kept text, so the output stays within kPreviewThreshold.
    while (head_end > 0 && core::is_utf8_continuation(preview[head_end]))
        --head_end;
    std::size_t tail_start = preview.size() - tail_length;
    while (tail_start < preview.size() && core::is_utf8_continuation(preview[tail_start]))
        ++tail_start;
    std::string out;
    out.reserve(head_end + marker.size() + (preview.size() - tail_start) + saved.size());
    out.append(preview.substr(0, head_end)).append(marker).append(preview.substr(tail_start)).append(saved);
    return out;
}

// The input's member `name` as a count: `fallback` when absent; a JSON integer of at least 0 otherwise.
ToolResult<std::uint64_t> read_count(const core::Json& input, const char* name, std::uint64_t fallback)
{
    // A missing member gives the fallback. Floats, strings, booleans and negative integers fail
    // with "<name> must be a nonnegative integer".
    auto it = input.find(name);
    if (it == input.end())
        return fallback;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return tl::unexpected(ToolError::invalid_input(std::string(name) + " must be a nonnegative integer"));
}

// The index of the entry the input's "result_id" names, searched from the oldest.
ToolResult<std::size_t> find_entry(const detail::StoreState& state, const core::Json& input)
{
    // A non-object input, or one whose "result_id" is not a string, fails as "result_id is
    // required" before any search.
    const std::string* result_id = input.is_object() ? core::find_string_member(input, "result_id") : nullptr;
    if (result_id == nullptr)
        return tl::unexpected(ToolError::invalid_input("result_id is required"));
    // Linear scan from the oldest entry. Ids are random version-4 UUIDs, so the first match is
    // taken as the only one.
    for (std::size_t i = 0; i < state.entries.size(); ++i) {
        if (state.entries[i].result_id == *result_id)
            return i;
    }
    return tl::unexpected(ToolError::invalid_input(std::string(kUnknownResultText)));
}

// Removes the oldest entries until `size` more bytes fit (or nothing is left).
void evict_for(detail::StoreState& state, std::uint64_t size)
{
    // Stops when the store is empty even if `size` still does not fit. Callers must check capacity
    // themselves: register_pending_file does so afterwards, and store_tool_result only stores
    // texts no larger than the capacity.
    while (state.used_bytes + size > state.capacity && !state.entries.empty()) {
        // Subtracting each evicted text's size keeps used_bytes equal to the sum of the remaining
        // entries' text sizes.
        state.used_bytes -= state.entries.front().text.size();
        state.entries.pop_front();
    }
}

bool is_image_record(const core::Json& value)
{
    // All four string members must be present. path and data are bounded by the header limits, and
    // the mime type must be on the allowed list.
    if (!value.is_object() || !has_string_member(value, "type", "zelvo_file_image"))
        return false;
    const std::string* path = core::find_string_member(value, "path");
    const std::string* mime_type = core::find_string_member(value, "mime_type");
    const std::string* data = core::find_string_member(value, "data");
    return core::find_string_member(value, "image_id") != nullptr && path != nullptr
        && path->size() <= kMaxImagePathBytes && mime_type != nullptr && is_allowed_image_mime(*mime_type)
        && data != nullptr && data->size() <= kMaxImageBase64Bytes;
}

} // namespace

bool is_allowed_image_mime(std::string_view mime_type)
{
    return mime_type == "image/png" || mime_type == "image/jpeg" || mime_type == "image/gif"
        || mime_type == "image/webp" || mime_type == "image/bmp";
}

std::string minify_json_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Tracks whether the scan is inside a string literal and whether the previous byte there was a
    // backslash. Example: { "a" : "b c" } becomes {"a":"b c"}, and in "x\"y" the escaped quote
    // does not end the string.
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            out += c;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            out += c;
            // An opening quote is copied and switches to string mode. Whitespace from then on is
            // kept until an unescaped closing quote.
            in_string = c == '"';
        }
    }
    return out;
}

ToolResult<core::Json> StoreHold::register_pending_file(
    std::string_view connector_id, core::Json file, PreviewForm preview)
{
    if (!file.is_object())
        return tl::unexpected(ToolError::execution_failed("a pending file must be a JSON object"));
    auto result_id = core::uuid_v4();
    if (!result_id)
        return tl::unexpected(ToolError::execution_failed(result_id.error().text()));
    // A receipt counts as kPendingFileText's 25 bytes, not as the size of the file descriptor.
    const std::uint64_t size = kPendingFileText.size();
    evict_for(m_state, size);
    // Still fails after eviction only when the capacity itself is below 25 bytes.
    if (m_state.used_bytes + size > m_state.capacity)
        return tl::unexpected(ToolError::execution_failed("Tool result cache is full."));
    m_state.entries.push_back({ .result_id = *result_id,
        .connector_id = std::string(connector_id),
        .text = std::string(kPendingFileText),
        .pending = true,
        .preview = preview });
    m_state.used_bytes += size;
    file["result_id"] = std::move(*result_id);
    // Sorting after "result_id" is inserted puts it in key order along with the file's other
    // members.
    core::sort_json_keys(file);
    return file;
}

ToolResult<StoredResultInfo> StoreHold::find_stored_result(const core::Json& input) const
{
    // TRY returns the lookup error early. Otherwise the index is valid, because the lookup and the
    // access use the same held state.
    const auto& entry = m_state.entries[TRY(find_entry(m_state, input))];
    return StoredResultInfo {
        .result_id = entry.result_id,
        .connector_id = entry.connector_id,
        .pending = entry.pending,
        .size = entry.text.size(),
    };
}

ToolResultStore::ToolResultStore(std::uint64_t capacity)
    : m_state(capacity)
{
}

void ToolResultStore::start_store_session(bool account_signed_in)
{
    // The dropped texts (up to the capacity) are freed after the lock is released.
    auto dropped = m_state.with([&](detail::StoreState& state) {
        ++state.session;
        state.active = account_signed_in;
        // Resetting the count together with the exchanged-out entries keeps used_bytes at zero for
        // an empty deque.
        state.used_bytes = 0;
        return std::exchange(state.entries, {});
    });
}

std::uint64_t ToolResultStore::session_number() const
{
    return m_state.with([](const detail::StoreState& state) { return state.session; });
}

bool ToolResultStore::is_active() const
{
    return m_state.with([](const detail::StoreState& state) { return state.active; });
}

ToolResult<void> ToolResultStore::check_session(const detail::StoreState& state, std::uint64_t session)
{
    if (!state.active || state.session != session)
        return tl::unexpected(ToolError::invalid_input(std::string(kExpiredSessionText)));
    return {};
}

ToolResult<void> ToolResultStore::check_store_session(std::uint64_t session) const
{
    return m_state.with([&](const detail::StoreState& state) { return check_session(state, session); });
}

std::uint64_t ToolResultStore::used_bytes() const
{
    return m_state.with([](const detail::StoreState& state) { return state.used_bytes; });
}

ToolResult<core::Json> ToolResultStore::store_tool_result(std::uint64_t session, std::string_view connector_id,
    core::Json result, PreviewForm form, std::optional<std::string>* written)
{
    // The session check runs before any serialising, so an expired session fails even for a tiny
    // result.
    TRY(check_store_session(session));

    // isError counts only as a JSON boolean true; "true" as a string or the number 1 does not.
    auto is_error_member = result.is_object() ? result.find("isError") : result.end();
    const bool is_error
        = is_error_member != result.end() && is_error_member->is_boolean() && is_error_member->get<bool>();

    core::sort_json_keys(result);
    // Most results are small: they go back as they are. The text written to measure one is the stored text of a
    // larger one. Room for a small result's text is made at once rather than grown step by step.
    auto full = core::to_compact_json(result, kSmallResultCapacity);
    if (!full)
        return tl::unexpected(
            ToolError::execution_failed("the tool result cannot be written as JSON: " + full.error().text()));
    // Within the threshold the result object is returned, not a string. `written` receives the
    // exact text that was measured, so the caller does not serialise it again.
    if (full->size() <= kPreviewThreshold) {
        if (written)
            *written = std::move(*full);
        return result;
    }

    std::optional<std::string> normalised;
    if (form == PreviewForm::Normalised) {
        // Normalising works on a copy: the stored text is always the full, un-normalised JSON.
        core::Json copy = result;
        normalise_for_preview(copy);
        auto text = core::to_compact_json(copy);
        if (!text)
            return tl::unexpected(
                ToolError::execution_failed("the tool result cannot be written as JSON: " + text.error().text()));
        normalised = std::move(*text);
    }
    const std::string& preview = normalised ? *normalised : *full;
    // When the normalised form fits, it comes back whole as a JSON string and nothing is stored.
    // With AsIs this cannot happen here, because preview is then the full text, which was already
    // found too long.
    if (preview.size() <= kPreviewThreshold)
        return core::Json(preview);

    // Capacity is read under its own short hold. The shown code never changes it after
    // construction.
    const std::uint64_t capacity = m_state.with([](const detail::StoreState& state) { return state.capacity; });
    // Whether to keep is decided by the full text's size, since that is what would be stored, not
    // by the preview's.
    const bool keep = full->size() <= capacity;
    std::string result_id;
    std::string marker;
    std::string saved;
    if (keep) {
        auto made = core::uuid_v4();
        if (!made)
            return tl::unexpected(ToolError::execution_failed(made.error().text()));
        result_id = std::move(*made);
        marker = stored_marker(result_id);
        saved = saved_line(result_id);
    } else {
        // With nothing stored, the saved line stays empty and no result_id is made.
        marker = kTooLargeMarker;
    }
    if (is_error)
        marker += kToolReportedErrorLine;
    core::Json shown(cut_preview(preview, marker, saved));
    if (!keep)
        return shown;

    const std::uint64_t size = full->size();
    // The second hold covers only the recheck, eviction and append. The costly serialising and
    // cutting happened without the lock.
    auto stored = m_state.with([&](detail::StoreState& state) -> ToolResult<void> {
        // A new session may have started while the preview was cut: its store must not get this result.
        if (auto checked = check_session(state, session); !checked)
            return checked;
        // Since size is at most capacity, evicting down to an empty store always makes room, so
        // this append never exceeds the capacity.
        evict_for(state, size);
        state.entries.push_back({ .result_id = std::move(result_id),
            .connector_id = std::string(connector_id),
            .text = std::move(*full),
            .pending = false });
        state.used_bytes += size;
        return {};
    });
    TRY(stored);
    return shown;
}

ToolResult<core::Json> ToolResultStore::read_stored_result(std::uint64_t session, const core::Json& input) const
{
    return m_state.with([&](const detail::StoreState& state) -> ToolResult<core::Json> {
        TRY(check_session(state, session));
        const auto& entry = state.entries[TRY(find_entry(state, input))];
        if (entry.pending)
            return tl::unexpected(ToolError::invalid_input("File conversion has not completed."));
        // A page is located by two counts: "offset" defaults to 0 and "limit" to kPageSize. Both
        // are checked before any text is touched.
        const std::uint64_t offset = TRY(read_count(input, "offset", 0));
        const std::uint64_t limit = TRY(read_count(input, "limit", kPageSize));
        if (limit == 0)
            return tl::unexpected(ToolError::invalid_input("limit must be greater than zero bytes"));

        const std::string& text = entry.text;
        const std::uint64_t total = text.size();
        // offset equal to total is allowed and gives an empty final page. Offset 0 and the end are
        // always boundaries, so only inner offsets are tested.
        if (offset > total || (offset > 0 && offset < total && core::is_utf8_continuation(text[offset])))
            return tl::unexpected(
                ToolError::invalid_input("offset must be a UTF-8 character boundary within the saved output"));
        // Limits above kPageSize are capped. Example: total 40000, offset 0, no limit gives end
        // 16000, backed off any continuation byte, and next_offset 16000.
        std::uint64_t end = offset + std::min<std::uint64_t>(limit, kPageSize);
        if (end < total) {
            while (end > offset && core::is_utf8_continuation(text[end]))
                --end;
        } else {
            end = total;
        }
        // A limit shorter than the next character moves end back to offset. Example: limit 1 at
        // the start of a 3-byte character fails here rather than returning an empty page.
        if (end == offset && offset < total)
            return tl::unexpected(ToolError::invalid_input("limit is too small to include the next UTF-8 character"));

        core::Json header = core::Json::object();
        // The header members are set in ascending key order, matching the compact, sorted form
        // described for the store's JSON texts.
        header["next_offset"] = end < total ? core::Json(end) : core::Json(nullptr);
        header["offset"] = offset;
        header["result_id"] = entry.result_id;
        header["total_bytes"] = total;
        auto page = core::to_compact_json(header);
        if (!page)
            return tl::unexpected(ToolError::execution_failed(page.error().text()));
        // The header line is joined to the raw page bytes. The page text is not JSON-escaped,
        // because the whole page is wrapped as one JSON string.
        page->append(1, '\n').append(text, offset, end - offset);
        return core::Json(std::move(*page));
    });
}

ToolResult<core::Json> ToolResultStore::complete_pending_file(std::uint64_t session, core::Json input)
{
    auto value_member = input.is_object() ? input.find("value") : input.end();
    if (value_member == input.end())
        return tl::unexpected(ToolError::invalid_input("value is required"));
    // Moving "value" out of the input leaves its "result_id" in place for find_entry below.
    core::Json value = std::move(*value_member);
    const bool too_large = [&] {
        auto text = core::to_compact_json(value);
        // A value that cannot be serialised is treated as too large.
        return !text || text->size() > kMaxConvertedValueBytes;
    }();
    // A value whose "type" is "zelvo_file" is rejected, so a converted value cannot itself be
    // another pending-file descriptor.
    if (too_large || (value.is_object() && has_string_member(value, "type", "zelvo_file")))
        return tl::unexpected(ToolError::invalid_input("Invalid converted file result."));

    struct Receipt {
        std::string connector_id;
        PreviewForm preview;
    };
    auto receipt = with_session(session, [&](StoreHold& hold) -> ToolResult<Receipt> {
        auto& state = hold.m_state;
        const std::size_t index = TRY(find_entry(state, input));
        auto entry = state.entries.begin() + static_cast<std::ptrdiff_t>(index);
        if (!entry->pending)
            return tl::unexpected(ToolError::invalid_input("Not a pending file read."));
        // The connector id is moved out because the entry is erased two lines later. The receipt
        // is gone before the value is stored, so a later failure leaves no pending entry.
        Receipt taken { .connector_id = std::move(entry->connector_id), .preview = entry->preview };
        state.used_bytes -= entry->text.size();
        state.entries.erase(entry);
        return taken;
    });
    Receipt taken = TRY(receipt);

    // Image records bypass paging and storage: they are only put in key order and returned.
    if (is_image_record(value)) {
        core::sort_json_keys(value);
        return value;
    }
    // store_tool_result checks the session again. A session started between the two holds makes
    // this fail, with the receipt already removed.
    return store_tool_result(session, taken.connector_id, std::move(value), taken.preview);
}

} // namespace zelvo::tools
