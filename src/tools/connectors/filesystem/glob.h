#pragma once
// The name patterns of the filesystem search: '*' any run of characters, '?' one character, "[...]" a class of
// characters and ranges, "[!...]" its negation; every other character stands for itself, and '/' and '\' each
// match either separator. Patterns and names are UTF-8; matching is per code point and case-sensitive, and a
// pattern must match the whole name. Pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zelvo::tools::connectors::filesystem {

class GlobPattern {
public:
    // The compiled pattern, or the error as "position N: reason" (N counted in characters from 0), for an
    // unclosed or empty class, a reversed range or a pattern that is not valid UTF-8.
    static tl::expected<GlobPattern, std::string> compile(std::string_view pattern);

    // Whether the whole of `name` matches. A name that is not valid UTF-8 never matches a non-empty pattern.
    bool matches(std::string_view name) const;

    struct Range {
        char32_t first;
        char32_t last;
    };
    struct Token {
        enum class Kind { Literal, Separator, AnyOne, AnyRun, Class } kind;
        char32_t literal { 0 };
        bool negated { false };
        std::vector<Range> ranges;
    };

private:
    std::vector<Token> m_tokens;
};

} // namespace zelvo::tools::connectors::filesystem
