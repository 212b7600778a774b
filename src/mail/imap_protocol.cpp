/*
 * Writes IMAP commands as byte pieces and reads server responses into typed values. encode_command
 * turns each argument into an atom, a quoted string or a literal, and starts a new piece wherever
 * a literal must wait for the server's continuation. parse_imap_response runs a single-use Parser
 * over one assembled response and dispatches on '+', '*' or a tag to the untagged, LIST, SEARCH
 * and FETCH readers. Each reader advances the shared position and fails with one fixed message on
 * anything it does not accept. literal_announcement and parse_internal_date stand apart: the first
 * tells a reader how many literal bytes follow a line, and the second turns an INTERNALDATE into
 * UTC seconds.
 */
#include "mail/imap_protocol.h"

#include "core/text.h"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>

namespace zelvo::mail {

namespace {

// Every parse failure in this file carries this one text, so a caller cannot tell which part of
// the response was rejected.
constexpr std::string_view kUnparsable = "could not parse the server's response";

// These three bytes end or cut a line in IMAP, so encode_command refuses a string argument that
// contains any of them before choosing between the quoted and literal forms.
bool is_forbidden_in_string(char c)
{
    return c == '\r' || c == '\n' || c == '\0';
}

// Escapes only backslash and double quote, so a"b is written as "a\"b"; the caller must already
// have excluded CR, LF and NUL.
void append_quoted(std::string& out, std::string_view text)
{
    out.push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The reader of one response. Every method leaves the position after what it read, or fails.
class Parser {
public:
    // Holds only a view, so the text must outlive the parser; reading starts at position 0.
    explicit Parser(std::string_view text)
        : m_text(text)
    {
    }

    bool at_end() const { return m_at >= m_text.size(); }
    // Returns NUL past the end, so a comparison with any printable character simply fails there.
    char peek() const { return at_end() ? '\0' : m_text[m_at]; }

    // Advances by one only when c is next; at_end is checked as well, so take('\0') cannot match
    // the NUL that peek returns past the end.
    bool take(char c)
    {
        if (peek() != c || at_end())
            return false;
        ++m_at;
        return true;
    }

    // Requires at least one space and then swallows any more, so "OK  text" leaves the position at
    // "text".
    bool space()
    {
        if (!take(' '))
            return false;
        while (peek() == ' ' && !at_end()) // lenient with doubled spaces
            ++m_at;
        return true;
    }

    // Returns everything from the position on and moves to the end, so any later read sees at_end.
    std::string_view rest()
    {
        auto rest = m_text.substr(std::min(m_at, m_text.size()));
        m_at = m_text.size();
        return rest;
    }

    // Characters up to the next space, parenthesis, bracket or quote (an atom, a flag such as "\Seen" or "\*").
    std::string_view word()
    {
        // The result may be empty when the first character is a stop character, and callers treat
        // empty as failure. '{' stops the scan so that a literal announcement is never read as
        // part of an atom.
        const auto start = m_at;
        while (!at_end()) {
            const char c = m_text[m_at];
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '[' || c == ']' || c == '{'
                || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                break;
            ++m_at;
        }
        return m_text.substr(start, m_at - start);
    }

    // Reads ASCII digits only, with no sign. A run too large for 64 bits makes from_chars fail and
    // gives nullopt, but the digits stay consumed.
    std::optional<std::uint64_t> number()
    {
        const auto start = m_at;
        while (!at_end() && is_digit(m_text[m_at]))
            ++m_at;
        if (m_at == start)
            return std::nullopt;
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(m_text.data() + start, m_text.data() + m_at, value);
        if (error != std::errc())
            return std::nullopt;
        return value;
    }

    // Message numbers and UIDs are 32-bit, so 4294967296 is refused here rather than wrapped.
    std::optional<std::uint32_t> number32()
    {
        auto value = number();
        if (!value || *value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
        return static_cast<std::uint32_t>(*value);
    }

    // A quoted string or a literal; nullopt (with `failed` set) when neither stands here.
    std::optional<std::string> string(bool& failed)
    {
        // Quoted form: a backslash takes the next byte as it is. An unterminated string, or a raw
        // CR or LF inside it, is a failure.
        if (take('"')) {
            std::string value;
            while (!at_end()) {
                const char c = m_text[m_at++];
                if (c == '"')
                    return value;
                if (c == '\\') {
                    if (at_end())
                        break;
                    value.push_back(m_text[m_at++]);
                    continue;
                }
                if (c == '\r' || c == '\n')
                    break;
                value.push_back(c);
            }
            failed = true;
            return std::nullopt;
        }
        // A leading '~' is consumed whether or not a '{' follows; without the brace the call still
        // ends in failure below.
        take('~'); // literal8
        // Literal form: "{5}\r\nhello" gives "hello", and the '+' of a non-synchronising literal
        // is accepted. The size is compared with what remains after the CRLF, so an announced size
        // larger than the assembled text fails instead of reading past the end.
        if (take('{')) {
            auto size = number();
            take('+');
            if (!size || !take('}') || !take('\r') || !take('\n') || *size > m_text.size() - m_at) {
                failed = true;
                return std::nullopt;
            }
            std::string value(m_text.substr(m_at, *size));
            m_at += *size;
            return value;
        }
        failed = true;
        return std::nullopt;
    }

    // An nstring: NIL gives none.
    std::optional<std::string> nstring(bool& failed)
    {
        // Any atom that starts with N is read whole and must be nil in any case, so "NILX" sets
        // failed. The result is empty either way.
        if (peek() == 'N' || peek() == 'n') {
            auto w = word();
            if (core::ascii_lower(w) != "nil")
                failed = true;
            return std::nullopt;
        }
        return string(failed);
    }

    // Any value (atom, number, string, NIL or a parenthesised list of them), read and dropped.
    bool skip_value(int depth = 0)
    {
        // Nesting is capped at 64 levels, so a deeply nested response cannot exhaust the stack
        // through this recursion.
        if (depth > 64)
            return false;
        // A list is "()" or values separated by spaces; "(a b)" recurses once for each element.
        if (take('(')) {
            if (take(')'))
                return true;
            for (;;) {
                if (!skip_value(depth + 1))
                    return false;
                if (take(')'))
                    return true;
                if (!space())
                    return false;
            }
        }
        if (peek() == '"' || peek() == '{' || peek() == '~') {
            bool failed = false;
            string(failed);
            return !failed;
        }
        // An atom, number or NIL succeeds only if at least one byte was read. After a section,
        // word() also takes a trailing part such as "<0>".
        const auto start = m_at;
        word();
        if (take('[')) { // an atom with a section, e.g. BODY[HEADER]
            if (!skip_section())
                return false;
            word();
        }
        return m_at > start;
    }

    // After "[": up to the matching "]", quoted strings and parenthesised lists included.
    bool skip_section()
    {
        // Only quoted strings are read as units, so a ']' inside quotes does not end the section;
        // every other character, parentheses included, is stepped over one at a time.
        while (!at_end()) {
            const char c = peek();
            if (c == ']') {
                ++m_at;
                return true;
            }
            if (c == '"') {
                bool failed = false;
                string(failed);
                if (failed)
                    return false;
                continue;
            }
            ++m_at;
        }
        return false;
    }

    std::size_t position() const { return m_at; }
    // Returns the text read since an earlier position(); parse_fetch uses it to get an item name
    // together with its section, such as "BODY[HEADER]".
    std::string_view slice(std::size_t from) const { return m_text.substr(from, m_at - from); }

private:
    std::string_view m_text;
    std::size_t m_at { 0 };
};

Error unparsable()
{
    return Error::message(std::string(kUnparsable));
}

// Matches the five status words in any case; any other word, the empty one included, gives none.
std::optional<ImapStatus> status_of(std::string_view word)
{
    const auto upper = core::ascii_lower(word);
    if (upper == "ok")
        return ImapStatus::Ok;
    if (upper == "no")
        return ImapStatus::No;
    if (upper == "bad")
        return ImapStatus::Bad;
    if (upper == "preauth")
        return ImapStatus::PreAuth;
    if (upper == "bye")
        return ImapStatus::Bye;
    return std::nullopt;
}

// Upper-cases ASCII only; bytes outside a–z, non-ASCII ones included, stay as they are.
std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The status text after "OK " etc.: the rest of the response, possibly empty.
std::string status_text(Parser& parser)
{
    // The space is optional, so "A1 OK" with no text yields an empty string.
    parser.space();
    return std::string(parser.rest());
}

// Reads the part after "LIST " in order: attributes, delimiter, name. '(\HasNoChildren) "/" INBOX'
// gives attributes {"\HasNoChildren"}, delimiter "/" and name "INBOX".
Result<ImapResponse> parse_list(Parser& parser)
{
    ListEntry entry;
    if (!parser.take('('))
        return fail(unparsable());
    // A space is required only between attributes, so "()" yields an empty list.
    while (!parser.take(')')) {
        if (!entry.attributes.empty() && !parser.space())
            return fail(unparsable());
        auto attribute = parser.word();
        if (attribute.empty())
            return fail(unparsable());
        entry.attributes.emplace_back(attribute);
    }
    if (!parser.space())
        return fail(unparsable());
    bool failed = false;
    entry.delimiter = parser.nstring(failed);
    if (failed || !parser.space())
        return fail(unparsable());
    // The name may be a quoted string, a literal or a bare atom; anything after it is left unread.
    if (parser.peek() == '"' || parser.peek() == '{' || parser.peek() == '~') {
        auto name = parser.string(failed);
        if (failed)
            return fail(unparsable());
        entry.name = std::move(*name);
    } else {
        auto name = parser.word();
        if (name.empty())
            return fail(unparsable());
        entry.name = std::string(name);
    }
    // LIST-EXTENDED data may follow; this client asks for none and has no use for it.
    return ImapResponse(std::move(entry));
}

// Each number must follow a space. "SEARCH" alone gives no numbers, "SEARCH 4 9" gives {4, 9}, and
// any other leftover text fails the whole response.
Result<ImapResponse> parse_search(Parser& parser)
{
    SearchResponse search;
    while (parser.space()) {
        if (parser.peek() == '(') { // "(MODSEQ n)" of CONDSTORE, which this client does not enable
            if (!parser.skip_value())
                return fail(unparsable());
            continue;
        }
        auto number = parser.number32();
        if (!number)
            return fail(unparsable());
        search.numbers.push_back(*number);
    }
    if (!parser.at_end())
        return fail(unparsable());
    return ImapResponse(std::move(search));
}

// Items are name-value pairs in one parenthesised list. The name is upper-cased together with its
// section and origin, so 'body[]<0> {5}\r\nhello' matches "BODY[]<0>". A repeated item overwrites
// the earlier one, and FLAGS is cleared first so only the last list remains.
Result<ImapResponse> parse_fetch(Parser& parser, std::uint32_t sequence)
{
    FetchResponse fetch;
    fetch.sequence = sequence;
    if (!parser.space() || !parser.take('('))
        return fail(unparsable());
    bool first = true;
    while (!parser.take(')')) {
        if (!first && !parser.space())
            return fail(unparsable());
        first = false;
        const auto name_start = parser.position();
        parser.word();
        if (parser.take('[')) {
            if (!parser.skip_section())
                return fail(unparsable());
            if (parser.take('<')) {
                if (!parser.number() || !parser.take('>'))
                    return fail(unparsable());
            }
        }
        const auto name = upper(parser.slice(name_start));
        if (name.empty() || !parser.space())
            return fail(unparsable());
        bool failed = false;
        if (name == "UID") {
            fetch.uid = parser.number32();
            failed = !fetch.uid;
        } else if (name == "RFC822.SIZE") {
            fetch.size = parser.number32();
            failed = !fetch.size;
        } else if (name == "FLAGS") {
            if (!parser.take('('))
                return fail(unparsable());
            fetch.flags.clear();
            while (!parser.take(')')) {
                if (!fetch.flags.empty() && !parser.space())
                    return fail(unparsable());
                auto flag = parser.word();
                if (flag.empty())
                    return fail(unparsable());
                fetch.flags.emplace_back(flag);
            }
        } else if (name == "INTERNALDATE") {
            auto text = parser.nstring(failed);
            // NIL leaves internal_date empty without failing; a date text that does not parse
            // fails the whole response.
            if (!failed && text) {
                fetch.internal_date = parse_internal_date(*text);
                failed = !fetch.internal_date;
            }
        } else if (name == "BODY[HEADER]" || name == "RFC822.HEADER") {
            fetch.header = parser.nstring(failed);
        } else if (name == "BODY[]" || name == "BODY[]<0>" || name == "RFC822") {
            fetch.body = parser.nstring(failed);
        } else {
            // Items this client did not ask for are consumed and dropped, so the items after them
            // still parse.
            failed = !parser.skip_value();
        }
        if (failed)
            return fail(unparsable());
    }
    // Any bytes after the closing parenthesis make the response unparsable.
    if (!parser.at_end())
        return fail(unparsable());
    return ImapResponse(std::move(fetch));
}

Result<ImapResponse> parse_untagged(Parser& parser)
{
    // A leading number means "* n NAME". FETCH is parsed in full; any other name, such as EXISTS,
    // is kept with the rest of its line unread.
    if (is_digit(parser.peek())) {
        auto number = parser.number32();
        if (!number || !parser.space())
            return fail(unparsable());
        auto name = upper(parser.word());
        if (name == "FETCH")
            return parse_fetch(parser, *number);
        if (name.empty())
            return fail(unparsable());
        return ImapResponse(OtherResponse { std::move(name) });
    }
    auto word = parser.word();
    // Status words are tried before the other names, so "* OK [...]" becomes a StatusResponse
    // carrying all the remaining text.
    if (auto status = status_of(word))
        return ImapResponse(StatusResponse { *status, status_text(parser) });
    auto name = upper(word);
    if (name == "LIST") {
        if (!parser.space())
            return fail(unparsable());
        return parse_list(parser);
    }
    if (name == "SEARCH")
        return parse_search(parser);
    if (name.empty())
        return fail(unparsable());
    return ImapResponse(OtherResponse { std::move(name) });
}

// Index i holds month i+1; parse_internal_date compares the lower-cased month name against these
// entries.
constexpr std::array<std::string_view, 12> kMonths
    = { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec" };

} // namespace

// Non-ASCII means a byte of 0x80 or above, so any UTF-8 multi-byte character, such as "é", forces
// a literal; text that is pure ASCII goes quoted.
bool needs_literal(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

// Builds the command in `current` and closes a piece at each literal announcement. Tag A1, LOGIN
// and the strings "bob" and "pässword" (9 bytes in UTF-8) give the pieces 'A1 LOGIN "bob" {9}\r\n'
// and 'pässword\r\n'. Atoms are appended as they are.
Result<EncodedCommand> encode_command(std::string_view tag, std::string_view name, const std::vector<ImapArg>& args)
{
    EncodedCommand command;
    std::string current;
    current.append(tag).append(" ").append(name);
    for (const auto& arg : args) {
        current.push_back(' ');
        if (arg.kind == ImapArg::Kind::Atom) {
            current += arg.text;
            continue;
        }
        for (char c : arg.text)
            if (is_forbidden_in_string(c))
                return fail("IMAP strings cannot contain line breaks or NUL characters");
        if (!needs_literal(arg.text)) {
            append_quoted(current, arg.text);
            continue;
        }
        // The announced size counts bytes. The literal's bytes start the next piece, so they go
        // out only after the continuation.
        current += "{" + std::to_string(arg.text.size()) + "}\r\n";
        command.pieces.push_back(std::move(current));
        current = arg.text;
    }
    current += "\r\n";
    command.pieces.push_back(std::move(current));
    return command;
}

Result<ImapResponse> parse_imap_response(std::string_view response)
{
    Parser parser(response);
    // A continuation: the single space after '+' is optional, and everything after it is kept as
    // text.
    if (parser.take('+')) {
        parser.take(' ');
        return ImapResponse(ContinuationRequest { std::string(parser.rest()) });
    }
    if (parser.take('*')) {
        if (!parser.space())
            return fail(unparsable());
        return parse_untagged(parser);
    }
    // Anything else is a tagged completion. PREAUTH and BYE are accepted only untagged, so a
    // tagged one is refused.
    auto tag = parser.word();
    if (tag.empty() || !parser.space())
        return fail(unparsable());
    auto status = status_of(parser.word());
    if (!status || *status == ImapStatus::PreAuth || *status == ImapStatus::Bye)
        return fail(unparsable());
    return ImapResponse(TaggedResponse { std::string(tag), *status, status_text(parser) });
}

// Only the end of the line counts: "* 1 FETCH (BODY[] {123}" gives 123, but "{12} x" gives none
// because the line does not end in '}'.
std::optional<std::uint64_t> literal_announcement(std::string_view line)
{
    if (line.empty() || line.back() != '}')
        return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    // Takes the characters between '{' and the final '}', such as "123+" from "{123+}"; the '+' is
    // then dropped.
    auto digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+')
        digits.remove_suffix(1);
    if (digits.empty())
        return std::nullopt;
    for (char c : digits)
        if (!is_digit(c))
            return std::nullopt;
    std::uint64_t size = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // Only digits reach this point, so the one possible error is overflow; it maps to the maximum
    // so that any size limit rejects it.
    if (error == std::errc::result_out_of_range)
        return std::numeric_limits<std::uint64_t>::max();
    return size;
}

std::optional<InternalDate> parse_internal_date(std::string_view text)
{
    // dd-Mon-yyyy hh:mm:ss +zzzz, the day as one or two digits or space-padded.
    Parser parser(text);
    // Absorbs the space that pads a one-digit day, as in " 5-Mar-2024 14:07:09 +0100".
    parser.take(' ');
    auto day = parser.number();
    if (!day || !parser.take('-'))
        return std::nullopt;
    // Lower-cased so that "Mar" and "MAR" both match kMonths; the sample date yields "mar-2024"
    // here.
    auto month_name = core::ascii_lower(parser.word());
    // word() stops at no '-', so split "Mar-2024" ourselves.
    const auto dash = month_name.find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    const auto month_text = month_name.substr(0, dash);
    const auto year_text = month_name.substr(dash + 1);
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i)
        if (kMonths[i] == month_text)
            month = i + 1;
    std::int64_t year = 0;
    // The year must be exactly four digits. An unknown month leaves month at 0 and fails.
    if (month == 0 || year_text.size() != 4
        || std::from_chars(year_text.data(), year_text.data() + year_text.size(), year).ec != std::errc())
        return std::nullopt;
    if (!parser.take(' '))
        return std::nullopt;
    auto hour = parser.number();
    if (!hour || !parser.take(':'))
        return std::nullopt;
    auto minute = parser.number();
    if (!minute || !parser.take(':'))
        return std::nullopt;
    auto second = parser.number();
    if (!second || !parser.take(' '))
        return std::nullopt;
    const char sign = parser.peek();
    if (sign != '+' && sign != '-')
        return std::nullopt;
    parser.take(sign);
    // Exactly four zone digits are required, counted by position rather than by value, so "+0100"
    // passes and "+100" does not; nothing may follow them.
    const auto zone_start = parser.position();
    auto zone = parser.number();
    if (!zone || parser.position() - zone_start != 4 || !parser.at_end())
        return std::nullopt;
    // The day is checked before its narrowing below, which would otherwise wrap a huge number into a valid day.
    if (*day > 31 || *hour > 23 || *minute > 59 || *second > 60 || *zone % 100 > 59)
        return std::nullopt;
    // The checks above admit second 60. date.ok() then rejects days the month lacks, such as
    // 31-Apr, or 29-Feb in a non-leap year.
    const std::chrono::year_month_day date { std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
        std::chrono::day(static_cast<unsigned>(*day)) };
    if (!date.ok())
        return std::nullopt;
    // Traced for "+0100": the offset is 60 minutes, 14:07:09 local adds 50829 seconds to
    // days*86400, and subtracting 3600 gives 13:07:09 UTC. A '-' zone negates the offset, so it is
    // added back instead.
    const auto offset = static_cast<std::int32_t>((*zone / 100) * 60 + *zone % 100) * (sign == '-' ? -1 : 1);
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    const std::int64_t local = days * 86400 + static_cast<std::int64_t>(*hour * 3600 + *minute * 60 + *second);
    return InternalDate { local - offset * 60, offset };
}

} // namespace zelvo::mail
