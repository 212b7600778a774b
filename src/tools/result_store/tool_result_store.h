#pragma once
// The tool result store: keeps the full text of tool results too large to hand to the language model at once,
// so that it can read them page by page ("tool_results__read"), and the receipts of files handed to the web
// application for conversion until it answers ("complete_file").
//
// One store per process, owned by the tool registry. Nothing is written to disk. Stored results belong to the
// account session in which they were made: every connector set build starts a new session (start_store_session),
// which drops every entry; an operation given the number of an older session fails, so no result crosses
// accounts. While no account is signed in the store is inactive and every operation fails the session check.
// Entries are evicted oldest first, only to make room for a new one, within a capacity of 64 MiB of stored text
// (a pending file counts 25 bytes).
//
// Texts are UTF-8 and offsets are byte offsets. JSON texts are compact, with the members of every object in
// ascending byte order of their keys (results are put in that order before they are measured or stored).
//
// Threads: any thread. The state sits behind one lock, held for each operation's own bookkeeping only; results
// are serialised and previews cut outside it, so a 60 MiB result does not hold up other calls. The lock is never
// held across an await.

#include "core/guarded.h"
#include "core/json.h"
#include "tools/error/tool_error.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zelvo::tools {

// A result whose compact JSON is at most this long passes the paging step unchanged; a returned preview (head,
// marker, tail and saved line) is at most this long.
inline constexpr std::size_t kPreviewThreshold = 32'000;
// The largest page, and the default limit of a read.
inline constexpr std::size_t kPageSize = 16'000;
inline constexpr std::uint64_t kStoreCapacity = 67'108'864;
// What a pending file receipt stores (its size is the 25 bytes it counts).
inline constexpr std::string_view kPendingFileText = "[File conversion pending]";
// Limits of a converted value handed back by "complete_file".
inline constexpr std::size_t kMaxConvertedValueBytes = 8'388'608;
inline constexpr std::size_t kMaxImagePathBytes = 8'192;
// The base64 length of 5 MiB.
inline constexpr std::size_t kMaxImageBase64Bytes = 6'990'508;

// Exactly "image/png", "image/jpeg", "image/gif", "image/webp" and "image/bmp".
bool is_allowed_image_mime(std::string_view mime_type);

// `text` without the spaces, tabs, carriage returns and line feeds that stand outside string literals (a
// backslash inside a string escapes the next byte). Meant for texts that parse as JSON; any text is accepted.
std::string minify_json_text(std::string_view text);

// What a large result's preview is cut from: the result as it is, or its normalised form (JSON text items of
// "content" minified, a "structuredContent" that only repeats the single text item dropped), which the connector of
// the result asks for (a tool server's: ToolHandling::normalised_previews).
enum class PreviewForm : std::uint8_t { AsIs, Normalised };

// What the store knows of one entry, without its text.
struct StoredResultInfo {
    std::string result_id;
    std::string connector_id;
    bool pending { false };
    std::uint64_t size { 0 }; // bytes of stored text
    bool operator==(const StoredResultInfo&) const = default;
};

namespace detail {

struct StoreEntry {
    std::string result_id;
    std::string connector_id;
    std::string text;
    bool pending { false };
    PreviewForm preview { PreviewForm::AsIs }; // of a pending file: how its converted value is previewed
};

struct StoreState {
    explicit StoreState(std::uint64_t capacity)
        : capacity(capacity)
    {
    }

    std::deque<StoreEntry> entries; // oldest first
    std::uint64_t session { 0 };
    bool active { false };
    std::uint64_t used_bytes { 0 };
    std::uint64_t capacity;
};

} // namespace detail

// The store held by ToolResultStore::with_session, for steps that must happen under one hold with the session
// check before them. Valid only inside that call.
class StoreHold {
public:
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;

    // Adds a pending receipt for a file handed to the web application: a new result_id (a random version-4
    // UUID) whose entry stores kPendingFileText for `connector_id` (whose converted value is previewed in the form
    // `preview`), evicting the oldest entries as needed.
    // Returns `file` (which must be an object) with the member "result_id" set to the new id, in its sorted
    // place: the file's descriptor. Fails with execution failed "Tool result cache is full." when even an
    // empty store could not take it, and with execution failed when `file` is no object or no id can be made.
    ToolResult<core::Json> register_pending_file(
        std::string_view connector_id, core::Json file, PreviewForm preview = PreviewForm::AsIs);

    // The entry named by the input's "result_id", searched from the oldest. Invalid input "result_id is
    // required" when the input has no string "result_id"; invalid input "Saved tool result expired or is
    // unavailable. Use a narrower read-only source query; do not repeat a write operation." when none has it.
    ToolResult<StoredResultInfo> find_stored_result(const core::Json& input) const;

private:
    friend class ToolResultStore;
    explicit StoreHold(detail::StoreState& state)
        : m_state(state)
    {
    }

    detail::StoreState& m_state;
};

class ToolResultStore {
public:
    // `capacity` in bytes of stored text; the product's store uses kStoreCapacity.
    explicit ToolResultStore(std::uint64_t capacity = kStoreCapacity);
    ToolResultStore(const ToolResultStore&) = delete;
    ToolResultStore& operator=(const ToolResultStore&) = delete;

    // Starts a new session (each connector set build): the session number goes up by one, the store becomes
    // active when an account is signed in and inactive otherwise, and every entry is dropped.
    void start_store_session(bool account_signed_in);

    // The current session number (0 until the first session starts). A call reads it just before its
    // connector runs and hands it back to the operations below.
    std::uint64_t session_number() const;
    // Whether the store serves a signed-in account (the reader of stored results is offered then).
    bool is_active() const;

    // Passes when the store is active and its session is `session`; otherwise invalid input "Tool result
    // belongs to an expired account session. Do not repeat a write to recover its output.".
    ToolResult<void> check_store_session(std::uint64_t session) const;

    // The paging step every successful result passes. After the session check (whose failure comes first, whatever
    // the size): a result whose compact JSON is at most kPreviewThreshold bytes is returned as it is (its objects
    // put in key order). A larger one is returned as a JSON string: its preview text (of the form `form`) whole
    // when that fits, else head + marker + tail + saved line, where the full text is stored under a new result_id
    // (evicting the oldest entries as needed) and the marker points at it, or, for a result larger than the
    // capacity, nothing is stored and the marker says so. A result whose "isError" is true adds its own line to the
    // marker. Fails with execution failed when the result cannot be written as JSON (a string that is not UTF-8) or
    // no id can be made, and with the expired-session error when a new session started while the preview was cut.
    // With `written`, a result returned as it is leaves there the compact JSON text written to measure it (the
    // text core::append_compact_json writes of the returned value), for a caller that sends the result as JSON
    // text; any other outcome leaves `written` as it was.
    ToolResult<core::Json> store_tool_result(std::uint64_t session, std::string_view connector_id, core::Json result,
        PreviewForm form = PreviewForm::AsIs, std::optional<std::string>* written = nullptr);

    // One page of a stored result ("tool_results" "read"): the input's "result_id", "offset" (default 0) and
    // "limit" (default kPageSize, at most kPageSize counts) name it. Returns a JSON string: the compact header
    // {"next_offset","offset","result_id","total_bytes"} (next_offset null at the end), a line feed, and the text
    // from offset to the page's end, which is moved back to a character boundary. Fails with invalid input as
    // find_stored_result does, and with "File conversion has not completed.", "offset must be a nonnegative
    // integer", "limit must be a nonnegative integer", "limit must be greater than zero bytes", "offset must be a
    // UTF-8 character boundary within the saved output", "limit is too small to include the next UTF-8
    // character". Reading does not change the eviction order.
    ToolResult<core::Json> read_stored_result(std::uint64_t session, const core::Json& input) const;

    // The web application's answer for a pending file ("tool_results" "complete_file"): the input's "value"
    // replaces the receipt named by "result_id", which is removed. An image record ("type" "zelvo_file_image"
    // with a string "image_id", a string "path" of at most kMaxImagePathBytes, an allowed "mime_type" and a
    // string "data" of at most kMaxImageBase64Bytes) is returned as it is; any other value passes
    // store_tool_result for the receipt's connector and preview form. Invalid input "value is required", "Invalid
    // converted file result." (more than kMaxConvertedValueBytes of compact JSON, or "type" "zelvo_file"), "Not a
    // pending file read.", and the errors of the session check and find_stored_result.
    ToolResult<core::Json> complete_pending_file(std::uint64_t session, core::Json input);

    // Runs `steps(StoreHold&)` under one hold of the store, after check_store_session(session) has passed
    // (its failure is returned and `steps` not run). `steps` returns a ToolResult, which is returned. Keep it
    // short and never await inside: the whole store waits for it.
    template <class F> std::invoke_result_t<F, StoreHold&> with_session(std::uint64_t session, F&& steps)
    {
        using R = std::invoke_result_t<F, StoreHold&>;
        return m_state.with([&](detail::StoreState& state) -> R {
            TRY(check_session(state, session));
            StoreHold hold(state);
            return std::invoke(std::forward<F>(steps), hold);
        });
    }

    // Bytes of stored text now held (results and pending receipts).
    std::uint64_t used_bytes() const;

private:
    static ToolResult<void> check_session(const detail::StoreState& state, std::uint64_t session);

    core::Guarded<detail::StoreState> m_state;
};

} // namespace zelvo::tools
