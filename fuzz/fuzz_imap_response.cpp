// The IMAP response parser of the mail bridge's client, over responses as the session assembles them: the first
// line without its line end, each literal announcement followed by "\r\n", the literal's bytes and the rest.
//
// Input: one byte choosing the form (its value modulo 3), then the bytes.
// - 0, a response as it stands. It is parsed from a buffer of exactly its size (reading past it is a sanitizer
//   report) and again as the front of a larger buffer whose next bytes would change the outcome if they were read:
//   both give the same response, or both refuse it.
// - 1, a literal's content in "* 7 FETCH (UID 9 BODY[] {n}\r\n<content>)" (and in the ~{n} and {n+} forms, and
//   as a LIST's name): with n the content's size the parser gives the content back byte for byte, whatever it
//   holds, with the response's other items untouched; announcing one byte more swallows the ")" and is refused,
//   and announcing more than remains is refused. literal_announcement finds n on the line before the literal.
// - 2, a quoted string's content (without line ends), written with its quotes and backslashes escaped: it reads
//   back as the content, as BODY[HEADER] of a FETCH and as a LIST's name.

#include "fuzz_check.h"
#include "mail/imap_protocol.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace zelvo;
using fuzz::require;
using mail::FetchResponse;
using mail::ListEntry;

// Every field of a response in one text, each with its length, so that two responses compare as texts.
std::string describe(const mail::ImapResponse& response)
{
    std::string out = std::to_string(response.index()) + ":";
    auto field = [&](std::string_view text) { out.append(std::to_string(text.size())).append("=").append(text); };
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, mail::TaggedResponse>) {
                field(r.tag);
                out += std::to_string(static_cast<int>(r.status));
                field(r.text);
            } else if constexpr (std::is_same_v<T, mail::StatusResponse>) {
                out += std::to_string(static_cast<int>(r.status));
                field(r.text);
            } else if constexpr (std::is_same_v<T, mail::ContinuationRequest>) {
                field(r.text);
            } else if constexpr (std::is_same_v<T, ListEntry>) {
                for (const auto& attribute : r.attributes)
                    field(attribute);
                field(r.delimiter.value_or("(nil)"));
                field(r.name);
            } else if constexpr (std::is_same_v<T, mail::SearchResponse>) {
                for (auto number : r.numbers)
                    out += std::to_string(number) + " ";
            } else if constexpr (std::is_same_v<T, FetchResponse>) {
                out += std::to_string(r.sequence) + " " + std::to_string(r.uid.value_or(0)) + " "
                    + std::to_string(r.size.value_or(0)) + " ";
                for (const auto& flag : r.flags)
                    field(flag);
                if (r.internal_date)
                    out += std::to_string(r.internal_date->epoch_seconds) + " "
                        + std::to_string(r.internal_date->offset_minutes);
                field(r.header.value_or("(nil)"));
                field(r.body.value_or("(nil)"));
            } else {
                field(r.name);
            }
        },
        response);
    return out;
}

// The outcome of parsing `bytes` copied into a buffer of exactly their size.
std::string parse_exact(std::string_view bytes)
{
    auto buffer = std::make_unique<char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    auto parsed = mail::parse_imap_response(std::string_view(buffer.get(), bytes.size()));
    return parsed ? describe(*parsed) : "refused";
}

void check_as_it_stands(std::string_view bytes)
{
    const std::string exact = parse_exact(bytes);
    // Bytes that close a literal, a string, a list and a response, as the front of a longer text.
    const std::string longer = std::string(bytes) + "9}\r\n\")) ]\" 1 {1}\r\nx)";
    auto parsed = mail::parse_imap_response(std::string_view(longer).substr(0, bytes.size()));
    require((parsed ? describe(*parsed) : "refused") == exact, "the parser reads nothing past the response's end");
    // A line that announces a literal ends with its "}".
    const auto line = bytes.substr(0, bytes.find("\r\n"));
    if (mail::literal_announcement(line))
        require(line.ends_with('}'), "only a line ending in \"}\" announces a literal");
}

const FetchResponse* fetch_of(const Result<mail::ImapResponse>& parsed)
{
    return parsed ? std::get_if<FetchResponse>(&*parsed) : nullptr;
}

void check_literal(std::string_view content)
{
    const std::string size = std::to_string(content.size());
    for (const std::string_view announcement : { "{", "~{", "{+" }) {
        const std::string open = announcement == "{+" ? "{" : std::string(announcement);
        const std::string close = announcement == "{+" ? "+}" : "}";
        const std::string line = "* 7 FETCH (UID 9 BODY[] " + open + size + close;
        const auto announced = mail::literal_announcement(line);
        require(announced && *announced == content.size(), "the line before a literal announces its size");

        const std::string response = line + "\r\n" + std::string(content) + ")";
        const auto exact = mail::parse_imap_response(response);
        const auto* fetch = fetch_of(exact);
        require(fetch != nullptr, "a FETCH with an exact literal parses");
        require(fetch->body && *fetch->body == content, "a literal's content comes back byte for byte");
        require(fetch->sequence == 7 && fetch->uid == 9u && !fetch->header && fetch->flags.empty(),
            "a literal's content changes no other item");

        const std::string one_more = "* 7 FETCH (UID 9 BODY[] " + open + std::to_string(content.size() + 1) + close
            + "\r\n" + std::string(content) + ")";
        require(!mail::parse_imap_response(one_more), "a literal that swallows the closing parenthesis is refused");
        const std::string past_end = "* 7 FETCH (UID 9 BODY[] " + open + std::to_string(content.size() + 2) + close
            + "\r\n" + std::string(content) + ")";
        require(!mail::parse_imap_response(past_end), "a literal longer than what remains is refused");
    }
    const std::string list = "* LIST (\\HasNoChildren) \"/\" {" + size + "}\r\n" + std::string(content);
    const auto listed = mail::parse_imap_response(list);
    const auto* entry = listed ? std::get_if<ListEntry>(&*listed) : nullptr;
    require(entry && entry->name == content && entry->delimiter == "/", "a LIST name in a literal comes back whole");
}

void check_quoted(std::string_view content)
{
    if (content.find_first_of("\r\n") != std::string_view::npos)
        return;
    std::string quoted = "\"";
    for (char c : content) {
        if (c == '"' || c == '\\')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    const auto fetched = mail::parse_imap_response("* 3 FETCH (BODY[HEADER] " + quoted + " UID 4)");
    const auto* fetch = fetch_of(fetched);
    require(fetch && fetch->header == content && fetch->uid == 4u, "a quoted string reads back as its content");
    const auto listed = mail::parse_imap_response("* LIST () \".\" " + quoted);
    const auto* entry = listed ? std::get_if<ListEntry>(&*listed) : nullptr;
    require(entry && entry->name == content && entry->delimiter == ".", "a quoted LIST name reads back whole");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0:
        check_as_it_stands(bytes);
        break;
    case 1:
        check_literal(bytes);
        break;
    default:
        check_quoted(bytes);
        break;
    }
    return 0;
}
