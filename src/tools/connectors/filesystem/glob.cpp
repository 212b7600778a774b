/*
 * Compiles a UTF-8 name pattern into a list of tokens and matches whole names against it, both
 * working on decoded code points. compile turns each run of stars into one AnyRun token, '?' into
 * AnyOne, either slash into Separator, a bracket group into a Class of inclusive ranges, and any
 * other character into a Literal. matches then walks the name and the tokens together, remembering
 * the last star so it can retry from one character further on. The positions in compile's errors
 * are code point indexes into the decoded pattern, not byte offsets.
 */
#include "tools/connectors/filesystem/glob.h"

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zelvo::tools::connectors::filesystem {

namespace {

// The code points of a UTF-8 text, or none when it is not valid.
std::optional<std::u32string> decode(std::string_view text)
{
    std::u32string out;
    // The byte count is an upper bound on the number of code points, so one reservation covers the
    // whole text.
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT moves i past one sequence and sets c negative when the bytes there are
        // ill-formed, which makes the whole text invalid.
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return std::nullopt;
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

bool is_separator(char32_t c)
{
    return c == U'/' || c == U'\\';
}

bool token_matches(const GlobPattern::Token& token, char32_t c)
{
    using Kind = GlobPattern::Token::Kind;
    switch (token.kind) {
    case Kind::Literal:
        return token.literal == c;
    case Kind::Separator:
        // A separator token accepts either slash, so the pattern "a/b" also matches the name
        // "a\b".
        return is_separator(c);
    case Kind::AnyOne:
        return true;
    case Kind::Class: {
        // The ranges are inclusive and tried in turn, and negated flips the answer: "[!a-c]"
        // matches 'd' but not 'b'.
        bool inside = false;
        for (const auto& range : token.ranges)
            inside = inside || (range.first <= c && c <= range.last);
        return inside != token.negated;
    }
    // AnyRun never gets here, because matches handles it before calling this function.
    case Kind::AnyRun:
        break;
    }
    return false;
}

} // namespace

tl::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern)
{
    auto points = decode(pattern);
    if (!points)
        return tl::unexpected(std::string("position 0: the pattern is not valid UTF-8"));
    GlobPattern compiled;
    const std::u32string& p = *points;
    std::size_t i = 0;
    while (i < p.size()) {
        const char32_t c = p[i];
        if (c == U'*') {
            // A run of stars is one star.
            if (compiled.m_tokens.empty() || compiled.m_tokens.back().kind != Token::Kind::AnyRun)
                compiled.m_tokens.push_back(Token { .kind = Token::Kind::AnyRun, .ranges = {} });
            ++i;
        } else if (c == U'?') {
            compiled.m_tokens.push_back(Token { .kind = Token::Kind::AnyOne, .ranges = {} });
            ++i;
        } else if (is_separator(c)) {
            compiled.m_tokens.push_back(Token { .kind = Token::Kind::Separator, .ranges = {} });
            ++i;
        } else if (c == U'[') {
            const std::size_t open = i;
            Token token { .kind = Token::Kind::Class, .ranges = {} };
            ++i;
            // The '!' negates only directly after '['; anywhere else it is an ordinary member.
            if (i < p.size() && p[i] == U'!') {
                token.negated = true;
                ++i;
            }
            // A ']' first in the class stands for itself.
            bool first = true;
            bool closed = false;
            while (i < p.size()) {
                if (p[i] == U']' && !first) {
                    closed = true;
                    ++i;
                    break;
                }
                first = false;
                char32_t low = p[i];
                char32_t high = low;
                // A range needs a third character that is not ']'. In "[a-]" the '-' becomes a
                // member of its own and the ']' closes the class.
                if (i + 2 < p.size() && p[i + 1] == U'-' && p[i + 2] != U']') {
                    high = p[i + 2];
                    // The reported position is i, the index of the range's first character.
                    if (high < low)
                        return tl::unexpected(
                            "position " + std::to_string(i) + ": the range's end comes before its start");
                    i += 3;
                } else {
                    ++i;
                }
                token.ranges.push_back(Range { .first = low, .last = high });
            }
            if (!closed)
                return tl::unexpected("position " + std::to_string(open) + ": unclosed character class");
            compiled.m_tokens.push_back(std::move(token));
        } else {
            compiled.m_tokens.push_back(Token { .kind = Token::Kind::Literal, .literal = c, .ranges = {} });
            ++i;
        }
    }
    return compiled;
}

bool GlobPattern::matches(std::string_view name) const
{
    auto decoded = decode(name);
    // A name that is not valid UTF-8 fails every non-empty pattern.
    if (!decoded)
        return m_tokens.empty() && name.empty();
    const std::u32string& s = *decoded;
    // The classic star-backtracking walk: linear in practice, at most tokens × characters.
    std::size_t t = 0;
    std::size_t c = 0;
    std::optional<std::size_t> star_token;
    std::size_t star_char = 0;
    while (c < s.size()) {
        // Example, "a*c" against "abbc": 'a' matches, and the star is recorded at character 1. 'c'
        // then fails against each 'b', and each failure restarts after the star one character
        // later. 'c' matches at character 3, and all tokens are used.
        if (t < m_tokens.size() && m_tokens[t].kind == Token::Kind::AnyRun) {
            star_token = t++;
            star_char = c;
        } else if (t < m_tokens.size() && token_matches(m_tokens[t], s[c])) {
            ++t;
            ++c;
        } else if (star_token) {
            // On a mismatch after a star, the star absorbs one more character and the tokens that
            // follow it are tried again.
            t = *star_token + 1;
            c = ++star_char;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "ab*" matches "ab".
    while (t < m_tokens.size() && m_tokens[t].kind == Token::Kind::AnyRun)
        ++t;
    return t == m_tokens.size();
}

} // namespace zelvo::tools::connectors::filesystem
