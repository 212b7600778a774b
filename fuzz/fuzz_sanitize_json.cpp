// sanitize_json_strings on parsed JSON, with the stripping rewrite that cleans tool definitions.
//
// Input: a JSON text; one that core::parse_strict_json refuses is skipped.
// Properties, node by node against the parsed original:
// - the rewrite is called only for strings and keys in which something invisible is found;
// - null, booleans and numbers stay; strings without anything invisible stay, the others are stripped;
// - arrays keep their length and order;
// - objects come out with keys in strictly ascending byte order, one member for each distinct cleaned key,
//   holding the value of the member whose original key sorted last among those that clean to it;
// - the result writes as JSON that the strict reader takes back (no key twice).

#include "core/json.h"
#include "fuzz_check.h"
#include "tools/sanitizer/invisible_chars.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace {

using namespace zelvo;
using core::Json;
using fuzz::require;

std::string cleaned(const std::string& text)
{
    return tools::has_invisible_char(text) ? tools::strip_invisible_chars(text) : text;
}

void check_node(const Json& original, const Json& result)
{
    require(original.type() == result.type(), "every value keeps its type");
    switch (original.type()) {
    case Json::value_t::string:
        require(result.get_ref<const std::string&>() == cleaned(original.get_ref<const std::string&>()),
            "a string is stripped exactly when something is found in it");
        return;
    case Json::value_t::array:
        require(original.size() == result.size(), "an array keeps its length");
        for (std::size_t i = 0; i < original.size(); ++i)
            check_node(original[i], result[i]);
        return;
    case Json::value_t::object: {
        // Cleaned key -> the original key that wins it (the one sorting last).
        std::map<std::string, std::string> winners;
        for (const auto& [key, value] : original.items()) {
            auto& winner = winners[cleaned(key)];
            if (winner.empty() || key > winner)
                winner = key;
        }
        require(result.size() == winners.size(), "one member per cleaned key");
        const std::string* previous = nullptr;
        for (const auto& [key, value] : result.items()) {
            require(!previous || *previous < key, "members in strictly ascending key order");
            previous = &key;
            const auto winner = winners.find(key);
            require(winner != winners.end(), "every key is a cleaned original key");
            check_node(original.at(winner->second), value);
        }
        return;
    }
    default:
        require(original == result, "null, booleans and numbers stay");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto parsed = core::parse_strict_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed)
        return 0;
    Json result = *parsed;
    tools::sanitize_json_strings(result, [](std::string_view text) {
        require(tools::has_invisible_char(text), "the rewrite sees only texts with something invisible");
        return tools::strip_invisible_chars(text);
    });
    check_node(*parsed, result);

    auto written = core::to_compact_json(result);
    require(written.has_value(), "the result writes as JSON");
    auto read_back = core::parse_strict_json(*written);
    require(read_back.has_value() && *read_back == result, "the result reads back as written");
    return 0;
}
