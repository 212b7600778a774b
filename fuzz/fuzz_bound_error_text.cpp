// bound_error_text and the cleaning under it, on any bytes and any message prefix length a kind can have.
//
// Input: two bytes of prefix length (taken modulo 31,905: 0 up to the longest prefix that still leaves room for
// the marker), one byte of repetition count (1 to 16), then the detail text, repeated that often so that texts
// far beyond the 32,000-byte budget come from small inputs.
//
// Properties:
// - prefix plus result never exceed 32,000 bytes;
// - a cleaned text within the budget comes back unchanged; a longer one is a head of it, the marker and a tail of
//   it, the head within three bytes of three quarters of the budget and the tail within three bytes of the last
//   quarter, when the text is UTF-8;
// - UTF-8 in, UTF-8 out;
// - on UTF-8, the cleaning drops nothing but tag characters and variation selectors, and leaves no tag character
//   and no selector other than U+FE0E/U+FE0F;
// - the error's own bounding keeps its whole message within the budget.

#include "core/text.h"
#include "fuzz_check.h"
#include "tools/error/tool_error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace zelvo;
using fuzz::require;

bool is_tag(char32_t c)
{
    return c >= 0xE0000 && c <= 0xE007F;
}

// The characters the cleaning may drop.
bool is_tag_or_selector(char32_t c)
{
    return is_tag(c) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// `text` without the characters the cleaning may drop.
std::string without_droppable(std::string_view text)
{
    std::string kept;
    for (const auto& c : fuzz::text_chars(text))
        if (!is_tag_or_selector(c.code_point))
            kept.append(text.substr(c.start, c.length));
    return kept;
}

void check_cleaning(std::string_view text, const std::string& cleaned)
{
    require(without_droppable(cleaned) == without_droppable(text),
        "cleaning drops only tag characters and variation selectors");
    for (const auto& c : fuzz::text_chars(cleaned)) {
        const bool presentation = c.code_point == 0xFE0E || c.code_point == 0xFE0F;
        require(!is_tag_or_selector(c.code_point) || presentation, "no tag character or selector 1-14, 17-256 left");
    }
}

void check_bounding(const std::string& text, std::size_t prefix, bool utf8)
{
    const std::string cleaned = tools::strip_tags_and_selectors(text);
    if (utf8)
        require(core::is_valid_utf8(cleaned), "cleaning keeps UTF-8");

    const std::string bounded = tools::bound_error_text(text, prefix);
    require(prefix + bounded.size() <= tools::kErrorTextBudget, "prefix and detail within 32,000 bytes");
    if (utf8)
        require(core::is_valid_utf8(bounded), "bounding keeps UTF-8");
    if (prefix + cleaned.size() <= tools::kErrorTextBudget) {
        require(bounded == cleaned, "a text within the budget is only cleaned");
        return;
    }

    const std::size_t at = bounded.find(tools::kTruncationMarker);
    require(at != std::string::npos, "a cut text holds the marker");
    const std::string_view head = std::string_view(bounded).substr(0, at);
    const std::string_view tail = std::string_view(bounded).substr(at + tools::kTruncationMarker.size());
    require(std::string_view(cleaned).starts_with(head), "the head is the start of the cleaned text");
    require(std::string_view(cleaned).ends_with(tail), "the tail is the end of the cleaned text");
    if (utf8) {
        const std::size_t budget = tools::kErrorTextBudget - tools::kTruncationMarker.size() - prefix;
        const std::size_t tail_budget = budget / 4;
        const std::size_t head_budget = budget - tail_budget;
        require(head.size() <= head_budget && head.size() + 3 >= head_budget, "the head is three quarters");
        require(tail.size() <= tail_budget && tail.size() + 3 >= tail_budget, "the tail is the last quarter");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::size_t longest_prefix = tools::kErrorTextBudget - tools::kTruncationMarker.size();
    const std::size_t prefix = (std::size_t { data[0] } << 8 | data[1]) % (longest_prefix + 1);
    const std::size_t repeat = 1 + data[2] % 16;
    const std::string_view piece(reinterpret_cast<const char*>(data + 3), size - 3);
    std::string text;
    text.reserve(piece.size() * repeat);
    for (std::size_t i = 0; i < repeat; ++i)
        text.append(piece);

    // On bytes that are not UTF-8, dropping a character can join the bytes around it into a new one, so the
    // cleaning is checked on UTF-8 only (the texts it meets in the program are), and on the piece alone (the
    // repetitions add length, not cases).
    const bool utf8 = core::is_valid_utf8(text);
    if (utf8)
        check_cleaning(piece, tools::strip_tags_and_selectors(piece));
    check_bounding(text, prefix, utf8);

    // The error's own bounding: the whole message, prefix and detail, within the budget.
    auto error = tools::ToolError::execution_failed(text).bounded();
    require(error.message().size() <= tools::kErrorTextBudget, "a bounded error's message within 32,000 bytes");
    if (utf8)
        require(core::is_valid_utf8(error.message()), "a bounded error's message is UTF-8");
    return 0;
}
