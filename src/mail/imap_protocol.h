#pragma once
// The IMAP4rev1 wire forms this client speaks: how command arguments are written, and the responses it reads.
// Pure functions over bytes, safe from any thread; the session (imap_session.h) does the I/O.

#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo::mail {

// One argument of a command.
struct ImapArg {
    enum class Kind {
        Atom, // written as it is (a key word, a number, a date, a uid set)
        String, // written as a quoted string, or as a literal when it holds bytes outside ASCII
    };
    Kind kind { Kind::Atom };
    std::string text;

    static ImapArg atom(std::string text) { return { Kind::Atom, std::move(text) }; }
    static ImapArg string(std::string text) { return { Kind::String, std::move(text) }; }
};

// A command as it goes on the wire: `pieces[0]` starts with the tag; every piece but the last ends with a literal's
// announcement "{n}\r\n", after which the sender waits for the server's continuation request before it sends the
// next piece (the literal's bytes and what follows them). The last piece ends with "\r\n".
struct EncodedCommand {
    std::vector<std::string> pieces;
};

// Whether a string argument must go as a literal: it holds a byte outside ASCII.
bool needs_literal(std::string_view text);

// "tag NAME arg arg…". A String argument holding a carriage return, a line feed or a NUL cannot be sent (no IMAP
// string form carries them safely): the error "IMAP strings cannot contain line breaks or NUL characters".
Result<EncodedCommand> encode_command(std::string_view tag, std::string_view name, const std::vector<ImapArg>& args);

// The status word of a status response.
enum class ImapStatus { Ok, No, Bad, PreAuth, Bye };

// "tag OK|NO|BAD text": the end of one command.
struct TaggedResponse {
    std::string tag;
    ImapStatus status { ImapStatus::Ok };
    std::string text; // the response text as sent, a leading "[code]" included
};

// "* OK|NO|BAD|PREAUTH|BYE text": the greeting, a warning, or the server's goodbye.
struct StatusResponse {
    ImapStatus status { ImapStatus::Ok };
    std::string text;
};

// "+ text": the server waits for a literal.
struct ContinuationRequest {
    std::string text;
};

// "* LIST (attributes) delimiter name". Attributes as written ("\Noselect", "\HasChildren"); the name unquoted but
// otherwise as the server wrote it (no decoding of modified UTF-7), so it can be sent back unchanged.
struct ListEntry {
    std::vector<std::string> attributes;
    std::optional<std::string> delimiter; // none for NIL
    std::string name;

    bool operator==(const ListEntry&) const = default;
};

// "* SEARCH n n …".
struct SearchResponse {
    std::vector<std::uint32_t> numbers;
};

// INTERNALDATE: an instant with the offset the server wrote it in.
struct InternalDate {
    std::int64_t epoch_seconds { 0 }; // UTC seconds since 1970-01-01
    std::int32_t offset_minutes { 0 }; // the offset east of UTC

    bool operator==(const InternalDate&) const = default;
};

// "* n FETCH (items)": the items this client asks for; any other item is read and left out.
struct FetchResponse {
    std::uint32_t sequence { 0 };
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> size; // RFC822.SIZE
    std::vector<std::string> flags; // as received: "\Seen", "$Forwarded"
    std::optional<InternalDate> internal_date;
    std::optional<std::string> header; // BODY[HEADER] (none for NIL)
    std::optional<std::string> body; // BODY[] or its part from origin 0, BODY[]<0>

    bool operator==(const FetchResponse&) const = default;
};

// Any other untagged response ("* 3 EXISTS", "* CAPABILITY …", "* FLAGS (…)"): the client has no use for it
// beyond its name.
struct OtherResponse {
    std::string name; // upper case: "EXISTS", "CAPABILITY"
};

using ImapResponse = std::variant<TaggedResponse, StatusResponse, ContinuationRequest, ListEntry, SearchResponse,
    FetchResponse, OtherResponse>;

// Parses one whole response: its first line without the line end, where each literal announcement "{n}" is
// followed by "\r\n", the literal's n bytes and the rest of the response (as the session assembles it). Error
// "could not parse the server's response" for anything this grammar does not allow.
Result<ImapResponse> parse_imap_response(std::string_view response);

// The size a line announces for the literal that follows it ("… {123}", "… {123+}", "… ~{123}"), or none when the
// line ends otherwise. A size past 64 bits reads as the largest value (and so as too large for any limit).
std::optional<std::uint64_t> literal_announcement(std::string_view line);

// An INTERNALDATE text ("05-Mar-2024 14:07:09 +0100", the day may be space-padded), or none.
std::optional<InternalDate> parse_internal_date(std::string_view text);

} // namespace zelvo::mail
