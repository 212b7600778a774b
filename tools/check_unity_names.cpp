// check_unity_names: the unity build's rule that a source's own names do not repeat within its target.
//
//     check_unity_names <target sources> <source root>
//
// The target sources are the file the build writes (zv_write_target_sources in cmake/zelvo.cmake), one line per
// source that a target compiles into its unity files: "<target> <path>", the path relative to the source root or
// absolute (a generated source). The unity build (the ci preset) compiles a target's sources a few at a time as one
// file, so two sources that each define the same name in an anonymous namespace compile only while they land in
// different batches, and which batch a source lands in follows from the order and the number of the target's
// sources. This check fails on every such repeat whatever the batches, each printed on a line of its own with the
// sources and lines that define the name.
//
// What counts, at the scope of an anonymous namespace (or of a namespace nested in one) of a source: a function
// definition, by its name alone (an overload in another source counts as a repeat; an operator by its name and
// its parameters), a class, struct, union or enum definition and an unscoped enum's enumerators, a variable or
// constant definition, an alias (using X = ..., typedef, a namespace alias) unless every source aliases the same
// text, and a using-declaration (using a::X;) beside any of these; using-declarations alone may repeat. The same
// name in anonymous namespaces of different enclosing namespaces is no repeat, nor are names repeated within one
// source (overloads, #if branches) or in different targets. Declarations that define nothing (prototypes, forward
// declarations) name nothing of their own. The reader is a tokenizer, not a compiler: comments, literals and
// preprocessor lines are skipped, and a macro invocation in capitals (TEST, MATCHER_P) defines nothing it can
// see.
// Exit status: 0 when no name repeats, 1 on a repeat, 2 on unusable input.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class TokenKind { Identifier, Literal, Punctuator };

struct Token {
    TokenKind kind;
    std::string text;
    int line;
};

// Punctuators of more than one character that the reader must not split: "::" (qualified names), "=" apart from
// "==" and its kin (an initializer), "->" (a trailing return type). "<<" and ">>" stay split, so that template
// argument lists close as they do for the compiler.
constexpr std::string_view kLongPunctuators[] = { "->*", "...", "::", "->", "==", "!=", "<=", ">=", "&&", "||",
    "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "++", "--", ".*" };

// Prefixes of string and character literals: u8"x", L'x', R"(x)" and their kin.
const std::set<std::string, std::less<>> kLiteralPrefixes = { "L", "u", "U", "u8", "R", "LR", "uR", "UR", "u8R" };

// Words that never name what a declaration defines.
const std::set<std::string, std::less<>> kKeywords = { "alignas", "alignof", "auto", "bool", "char", "const",
    "consteval", "constexpr", "constinit", "decltype", "default", "delete", "double", "explicit", "extern", "final",
    "float", "friend", "inline", "int", "long", "mutable", "noexcept", "override", "requires", "short", "signed",
    "sizeof", "static", "static_assert", "thread_local", "typename", "unsigned", "void", "volatile", "__attribute__" };

bool identifier_start(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool identifier_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The tokens of a source, without comments and preprocessor lines; an unterminated comment or literal is an error.
std::optional<std::vector<Token>> tokenize(const std::string& text, std::string& error)
{
    std::vector<Token> tokens;
    const std::size_t size = text.size();
    std::size_t i = 0;
    int line = 1;
    bool line_start = true;
    auto at = [&](std::size_t k) { return k < size ? text[k] : '\0'; };
    auto skip_block_comment = [&]() {
        i += 2;
        while (i < size && !(text[i] == '*' && at(i + 1) == '/')) {
            line += text[i] == '\n' ? 1 : 0;
            ++i;
        }
        if (i >= size)
            return false;
        i += 2;
        return true;
    };
    while (i < size) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            line_start = true;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        if (c == '/' && at(i + 1) == '/') {
            while (i < size && text[i] != '\n')
                ++i;
            continue;
        }
        if (c == '/' && at(i + 1) == '*') {
            if (!skip_block_comment()) {
                error = "unterminated comment at line " + std::to_string(line);
                return std::nullopt;
            }
            continue;
        }
        if (c == '#' && line_start) {
            // A directive runs to the end of its line, continued lines included.
            while (i < size && text[i] != '\n') {
                if (text[i] == '\\' && at(i + 1) == '\n') {
                    i += 2;
                    ++line;
                } else if (text[i] == '/' && at(i + 1) == '*') {
                    if (!skip_block_comment()) {
                        error = "unterminated comment at line " + std::to_string(line);
                        return std::nullopt;
                    }
                } else if (text[i] == '/' && at(i + 1) == '/') {
                    while (i < size && text[i] != '\n')
                        ++i;
                } else {
                    ++i;
                }
            }
            continue;
        }
        line_start = false;
        const int token_line = line;
        std::size_t start = i;
        std::string prefix;
        if (identifier_start(c)) {
            while (i < size && identifier_char(text[i]))
                ++i;
            prefix = text.substr(start, i - start);
            if (!((at(i) == '"' || at(i) == '\'') && kLiteralPrefixes.count(prefix))) {
                tokens.push_back({ TokenKind::Identifier, std::move(prefix), token_line });
                continue;
            }
        }
        const char quote = at(i);
        if (quote == '"' && !prefix.empty() && prefix.back() == 'R') {
            // A raw string: R"delimiter( ... )delimiter".
            const std::size_t open = text.find('(', i);
            if (open == std::string::npos) {
                error = "unterminated raw string at line " + std::to_string(line);
                return std::nullopt;
            }
            const std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
            const std::size_t end = text.find(close, open);
            if (end == std::string::npos) {
                error = "unterminated raw string at line " + std::to_string(line);
                return std::nullopt;
            }
            line += static_cast<int>(std::count(
                text.begin() + static_cast<std::ptrdiff_t>(i), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
            i = end + close.size();
            tokens.push_back({ TokenKind::Literal, "\"\"", token_line });
            continue;
        }
        if (quote == '"' || quote == '\'') {
            ++i;
            while (i < size && text[i] != quote && text[i] != '\n')
                i += text[i] == '\\' ? 2 : 1;
            if (i >= size || text[i] != quote) {
                error = "unterminated literal at line " + std::to_string(line);
                return std::nullopt;
            }
            ++i;
            tokens.push_back({ TokenKind::Literal, std::string(2, quote), token_line });
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c))
            || (c == '.' && std::isdigit(static_cast<unsigned char>(at(i + 1))))) {
            // A number, with digit separators (4'000) and signed exponents (1e-3).
            ++i;
            while (i < size) {
                const char d = text[i];
                if (identifier_char(d) || d == '.')
                    ++i;
                else if (d == '\'' && identifier_char(at(i + 1)))
                    i += 2;
                else if ((d == '+' || d == '-') && std::string_view("eEpP").find(text[i - 1]) != std::string_view::npos)
                    ++i;
                else
                    break;
            }
            tokens.push_back({ TokenKind::Literal, text.substr(start, i - start), token_line });
            continue;
        }
        std::string punctuator(1, c);
        for (std::string_view candidate : kLongPunctuators) {
            if (text.compare(i, candidate.size(), candidate) == 0) {
                punctuator = candidate;
                break;
            }
        }
        i += punctuator.size();
        tokens.push_back({ TokenKind::Punctuator, std::move(punctuator), token_line });
    }
    return tokens;
}

// A name a source declares at the scope of an anonymous namespace.
struct Definition {
    enum class Kind { Entity, Alias, Using };
    std::string key; // the enclosing namespaces and the name, "zelvo::{anonymous}::name"
    Kind kind;
    std::string alias; // for an alias, the text it names
    int line;
};

// Reads the declarations at namespace scope of one source's tokens, following its namespaces, and skips every
// body (functions, classes, initializers) as a balanced group.
class Reader {
public:
    explicit Reader(const std::vector<Token>& tokens)
        : m_tokens(tokens)
    {
    }

    // The definitions at the scope of anonymous namespaces, or nullopt (with the reason) when the braces do not
    // balance.
    std::optional<std::vector<Definition>> read(std::string& error)
    {
        while (m_at < m_tokens.size()) {
            const Token& token = m_tokens[m_at];
            if (is(m_at, "}")) {
                if (m_scopes.empty()) {
                    error = "a closing brace without its opening one at line " + std::to_string(token.line);
                    return std::nullopt;
                }
                m_path.resize(m_path.size() - m_scopes.back());
                m_scopes.pop_back();
                ++m_at;
            } else if (is(m_at, ";")) {
                ++m_at;
            } else if (!statement()) {
                error = "an unbalanced group from line " + std::to_string(token.line);
                return std::nullopt;
            }
        }
        if (!m_scopes.empty()) {
            error = "a namespace left open at the end";
            return std::nullopt;
        }
        return std::move(m_found);
    }

private:
    bool is(std::size_t at, std::string_view text) const
    {
        return at < m_tokens.size() && m_tokens[at].kind == TokenKind::Punctuator && m_tokens[at].text == text;
    }
    bool word(std::size_t at, std::string_view text) const
    {
        return at < m_tokens.size() && m_tokens[at].kind == TokenKind::Identifier && m_tokens[at].text == text;
    }
    bool identifier(std::size_t at) const { return at < m_tokens.size() && m_tokens[at].kind == TokenKind::Identifier; }

    // The index just past the group that opens at `at` ("(", "[" or "{"), or nullopt when it does not close.
    std::optional<std::size_t> past_group(std::size_t at) const
    {
        int depth = 0;
        for (std::size_t i = at; i < m_tokens.size(); ++i) {
            if (m_tokens[i].kind != TokenKind::Punctuator)
                continue;
            const std::string& t = m_tokens[i].text;
            if (t == "(" || t == "[" || t == "{")
                ++depth;
            else if (t == ")" || t == "]" || t == "}")
                if (--depth == 0)
                    return i + 1;
        }
        return std::nullopt;
    }

    // The index just past a template argument or parameter list that opens at `at` ("<"); groups inside it are
    // skipped whole.
    std::optional<std::size_t> past_angles(std::size_t at) const
    {
        int depth = 0;
        for (std::size_t i = at; i < m_tokens.size();) {
            if (is(i, "(") || is(i, "[") || is(i, "{")) {
                auto past = past_group(i);
                if (!past)
                    return std::nullopt;
                i = *past;
                continue;
            }
            if (is(i, "<"))
                ++depth;
            else if (is(i, ">") && --depth == 0)
                return i + 1;
            else if (is(i, ";") || is(i, "}"))
                return std::nullopt;
            ++i;
        }
        return std::nullopt;
    }

    bool in_anonymous_namespace() const { return std::find(m_path.begin(), m_path.end(), kAnonymous) != m_path.end(); }

    void define(
        const std::string& name, int line, Definition::Kind kind = Definition::Kind::Entity, std::string alias = {})
    {
        if (!in_anonymous_namespace() || name.empty() || kKeywords.count(name))
            return;
        std::string key;
        for (const auto& part : m_path)
            key += part + "::";
        m_found.push_back({ key + name, kind, std::move(alias), line });
    }

    static bool macro_name(const std::string& name)
    {
        return name.size() > 1 && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c))
                || c == '_';
        });
    }

    // The text of tokens [from, to), joined by spaces.
    std::string text_of(std::size_t from, std::size_t to) const
    {
        std::string text;
        for (std::size_t i = from; i < to; ++i)
            text += (text.empty() ? "" : " ") + m_tokens[i].text;
        return text;
    }

    // One statement at namespace scope, from m_at: a namespace opened, a definition read and its body skipped, or
    // a declaration read to its ';'. False when a group does not close.
    bool statement()
    {
        // The head: the statement's tokens up to its '{' or ';' at the outer level, without attributes and template
        // heads. Groups in parentheses and brackets (parameters, lambdas in default arguments) are taken whole; a
        // '{' after an '=' opens an initializer, which is skipped whole too.
        std::vector<std::size_t> head;
        std::optional<std::size_t> equals; // its place in `head`
        std::size_t i = m_at;
        while (i < m_tokens.size()) {
            if (is(i, "[") && is(i + 1, "[")) {
                auto past = past_group(i);
                if (!past)
                    return false;
                i = *past;
                continue;
            }
            if (word(i, "template") && is(i + 1, "<")) {
                auto past = past_angles(i + 1);
                if (!past)
                    return false;
                i = *past;
                continue;
            }
            if (is(i, "(") || is(i, "[")) {
                auto past = past_group(i);
                if (!past)
                    return false;
                for (std::size_t k = i; k < *past; ++k)
                    head.push_back(k);
                i = *past;
                continue;
            }
            if (is(i, "{") && equals) {
                auto past = past_group(i);
                if (!past)
                    return false;
                i = *past;
                continue;
            }
            if (is(i, "{") || is(i, ";") || is(i, "}"))
                break;
            if (is(i, "=") && !equals)
                equals = head.size();
            head.push_back(i);
            ++i;
        }
        if (i >= m_tokens.size() || is(i, "}")) {
            // A statement without its ';' before a closing brace or the end (a macro's own): it defines nothing
            // seen here.
            m_at = i;
            return true;
        }
        if (is(i, ";")) {
            declaration(head, equals);
            m_at = i + 1;
            return true;
        }
        return braced(head, equals, i);
    }

    // A head that ends in a '{' at the outer level (at `open`).
    bool braced(const std::vector<std::size_t>& head, std::optional<std::size_t> equals, std::size_t open)
    {
        const std::size_t first = head.empty() ? open : head.front();
        if (word(first, "namespace") || (word(first, "inline") && word(first + 1, "namespace"))) {
            std::size_t parts = 0;
            for (std::size_t k : head)
                if (identifier(k) && m_tokens[k].text != "namespace" && m_tokens[k].text != "inline") {
                    m_path.push_back(m_tokens[k].text);
                    ++parts;
                }
            if (parts == 0) {
                m_path.push_back(std::string(kAnonymous));
                parts = 1;
            }
            m_scopes.push_back(parts);
            m_at = open + 1;
            return true;
        }
        if (word(first, "extern") && head.size() == 2 && m_tokens[head[1]].kind == TokenKind::Literal) {
            m_scopes.push_back(0); // extern "C" { ... }: the enclosing namespace goes on
            m_at = open + 1;
            return true;
        }
        auto past_body = past_group(open);
        if (!past_body)
            return false;
        if (!head.empty()
            && (word(first, "struct") || word(first, "class") || word(first, "union") || word(first, "enum"))) {
            type_definition(head, open);
            // Declarators after the body (struct { ... } x;) define nothing of interest here: on to the ';'.
            std::size_t i = *past_body;
            while (i < m_tokens.size() && !is(i, ";") && !is(i, "}") && !is(i, "{"))
                ++i;
            m_at = is(i, ";") ? i + 1 : i;
            return true;
        }
        if (auto call = first_call(head)) {
            return function_definition(head, *call, open);
        }
        // A variable initialised in braces: T name { ... };
        if (!equals)
            if (auto name = last_name(head, head.size()))
                define(*name, m_tokens[head.front()].line);
        m_at = *past_body;
        return true;
    }

    // class, struct, union or enum with its body at `open`; an unscoped enum's enumerators too.
    void type_definition(const std::vector<std::size_t>& head, std::size_t open)
    {
        std::size_t k = 1;
        const bool is_enum = m_tokens[head[0]].text == "enum";
        bool scoped = false;
        if (is_enum && k < head.size() && (word(head[k], "class") || word(head[k], "struct"))) {
            scoped = true;
            ++k;
        }
        if (k < head.size() && word(head[k], "alignas"))
            k = group_end(head, k + 1) + 1; // alignas(...), taken into the head whole
        if (k < head.size() && identifier(head[k]) && m_tokens[head[k]].text != "final" && !is(head[k] + 1, "::"))
            define(m_tokens[head[k]].text, m_tokens[head[k]].line);
        if (!is_enum || scoped)
            return;
        // Enumerators: the identifiers that open the body or follow a ',' at its own level.
        int depth = 0;
        for (std::size_t i = open; i < m_tokens.size(); ++i) {
            if (is(i, "(") || is(i, "[") || is(i, "{"))
                ++depth;
            else if (is(i, ")") || is(i, "]") || is(i, "}")) {
                if (--depth == 0)
                    break;
            } else if (depth == 1 && identifier(i) && (is(i - 1, "{") || is(i - 1, ",")))
                define(m_tokens[i].text, m_tokens[i].line);
        }
    }

    // The place in `head` of the token that closes the group opening at head[open] (the last place when it does
    // not close there).
    std::size_t group_end(const std::vector<std::size_t>& head, std::size_t open) const
    {
        int depth = 0;
        for (std::size_t n = open; n < head.size(); ++n) {
            if (is(head[n], "(") || is(head[n], "[") || is(head[n], "{"))
                ++depth;
            else if ((is(head[n], ")") || is(head[n], "]") || is(head[n], "}")) && --depth == 0)
                return n;
        }
        return head.empty() ? 0 : head.size() - 1;
    }

    // The place in `head` of the '(' that opens a function's parameters (or a call's arguments), outside template
    // argument lists and after the name it follows; nullopt when the head has none. An operator's name is passed
    // over whole, decltype(...) and its kin are no names.
    std::optional<std::size_t> first_call(const std::vector<std::size_t>& head) const
    {
        int angles = 0;
        for (std::size_t n = 0; n < head.size(); ++n) {
            const std::size_t k = head[n];
            if (word(k, "operator")) {
                // operator(), operator==, operator"" _x: its parameters open after the symbol.
                std::size_t m = n + 1;
                if (m < head.size() && is(head[m], "("))
                    m += 2;
                while (m < head.size() && !is(head[m], "("))
                    ++m;
                return m < head.size() ? std::optional<std::size_t>(m) : std::nullopt;
            }
            if (is(k, "<") && n > 0 && (identifier(head[n - 1]) || is(head[n - 1], ">")))
                ++angles;
            else if (is(k, ">") && angles > 0)
                --angles;
            else if (is(k, "(") && angles == 0) {
                if (n > 0 && identifier(head[n - 1]) && !kKeywords.count(m_tokens[head[n - 1]].text))
                    return n;
                n = group_end(head, n); // decltype(...), alignas(...), noexcept(...): no name before it
            }
        }
        return std::nullopt;
    }

    // The name before the parameters at head[call]: "name", or "operator==" and its kin; empty when it is
    // qualified (a member or an entity declared elsewhere) or a macro's.
    std::string function_name(const std::vector<std::size_t>& head, std::size_t call) const
    {
        std::size_t operator_at = call;
        for (std::size_t n = 0; n < call; ++n)
            if (word(head[n], "operator"))
                operator_at = n;
        if (operator_at < call) {
            if (operator_at > 0 && is(head[operator_at - 1], "::"))
                return {};
            std::string name;
            for (std::size_t n = operator_at; n < call; ++n)
                name += m_tokens[head[n]].text;
            // Operators overload by their parameters: they are part of the name.
            return name + text_of(head[call], head[group_end(head, call)] + 1);
        }
        if (call == 0 || (call > 1 && (is(head[call - 2], "::") || is(head[call - 2], "~"))))
            return {}; // a member, or an entity declared elsewhere
        const std::string& name = m_tokens[head[call - 1]].text;
        return macro_name(name) ? std::string() : name;
    }

    // A function's head with its parameters at head[call]; its body, after any member initialisers, from `open`.
    bool function_definition(const std::vector<std::size_t>& head, std::size_t call, std::size_t open)
    {
        define(function_name(head, call), m_tokens[head[call]].line);
        // A constructor's initialisers (Name::Name() : a{1}, b(2) { ... }): a '{' right after a name or a template
        // argument list is an initialiser's; the body's follows a ')' or '}'.
        bool initialisers = false;
        for (std::size_t n = group_end(head, call) + 1; n < head.size(); ++n)
            if (is(head[n], ":"))
                initialisers = true;
        std::size_t i = open;
        while (initialisers && i < m_tokens.size() && (identifier(i - 1) || is(i - 1, ">"))) {
            auto past = past_group(i);
            if (!past)
                return false;
            i = *past;
            while (i < m_tokens.size() && !is(i, "{")) {
                if (is(i, "(") || is(i, "[")) {
                    auto group = past_group(i);
                    if (!group)
                        return false;
                    i = *group;
                } else {
                    ++i;
                }
            }
        }
        auto past_body = past_group(i);
        if (!past_body)
            return false;
        m_at = *past_body;
        return true;
    }

    // The last name in head[0, end) outside groups and template argument lists: a variable's.
    std::optional<std::string> last_name(const std::vector<std::size_t>& head, std::size_t end) const
    {
        std::optional<std::string> name;
        int angles = 0;
        int depth = 0;
        for (std::size_t n = 0; n < end; ++n) {
            const std::size_t k = head[n];
            if (is(k, "(") || is(k, "["))
                ++depth;
            else if (is(k, ")") || is(k, "]"))
                --depth;
            else if (depth == 0 && is(k, "<") && n > 0 && (identifier(head[n - 1]) || is(head[n - 1], ">")))
                ++angles;
            else if (depth == 0 && is(k, ">") && angles > 0)
                --angles;
            else if (depth == 0 && angles == 0 && identifier(k) && !kKeywords.count(m_tokens[k].text))
                name = m_tokens[k].text;
        }
        if (name && macro_name(*name))
            return std::nullopt;
        return name;
    }

    // A head that ends in ';'.
    void declaration(const std::vector<std::size_t>& head, std::optional<std::size_t> equals)
    {
        if (head.empty())
            return;
        const std::size_t first = head.front();
        const int line = m_tokens[first].line;
        if (word(first, "using")) {
            if (head.size() >= 3 && identifier(head[1]) && is(head[2], "="))
                define(m_tokens[head[1]].text, line, Definition::Kind::Alias, text_of(head[3], head.back() + 1));
            else if (!word(head[1], "namespace") && !word(head[1], "enum") && identifier(head.back()))
                define(m_tokens[head.back()].text, line, Definition::Kind::Using); // using a::b;
            return;
        }
        if (word(first, "namespace")) {
            if (head.size() >= 3 && identifier(head[1]) && is(head[2], "="))
                define(m_tokens[head[1]].text, line, Definition::Kind::Alias, text_of(head[3], head.back() + 1));
            return;
        }
        if (word(first, "typedef")) {
            if (auto name = last_name(head, head.size()))
                define(*name, line, Definition::Kind::Alias, text_of(first, head.back() + 1));
            return;
        }
        for (std::string_view defines_nothing :
            { "extern", "static_assert", "friend", "template", "struct", "class", "union", "enum" })
            if (word(first, defines_nothing))
                return; // declarations, explicit instantiations, forward declarations
        const auto call = first_call(head);
        if (equals) {
            // A variable (or a concept) with its initializer; a function's "= delete" has its parameters first.
            if (!call || *call > *equals)
                if (auto name = last_name(head, *equals))
                    define(*name, line);
            return;
        }
        if (call) {
            // A function's declaration, or a variable initialised in parentheses: the latter has a literal among them.
            const bool literal = std::any_of(head.begin() + static_cast<std::ptrdiff_t>(*call), head.end(),
                [&](std::size_t k) { return m_tokens[k].kind == TokenKind::Literal; });
            if (literal && *call > 0 && identifier(head[*call - 1]) && !macro_name(m_tokens[head[*call - 1]].text))
                define(m_tokens[head[*call - 1]].text, line);
            return;
        }
        if (auto name = last_name(head, head.size()))
            define(*name, line); // a variable without an initializer
    }

    static constexpr std::string_view kAnonymous = "{anonymous}";

    const std::vector<Token>& m_tokens;
    std::size_t m_at { 0 };
    std::vector<std::string> m_path; // the enclosing namespaces' names, kAnonymous for an anonymous one
    std::vector<std::size_t> m_scopes; // for each open namespace, how many names it added to m_path
    std::vector<Definition> m_found;
};

struct Source {
    std::string shown; // as the list names it
    fs::path path;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: check_unity_names <target sources> <source root>\n";
        return 2;
    }
    std::ifstream list(argv[1]);
    if (!list) {
        std::cerr << "check_unity_names: cannot read " << argv[1] << "\n";
        return 2;
    }
    const fs::path root = argv[2];
    std::map<std::string, std::vector<Source>> targets;
    std::string line;
    while (std::getline(list, line)) {
        const auto space = line.find(' ');
        if (line.empty())
            continue;
        if (space == std::string::npos || space + 1 == line.size()) {
            std::cerr << "check_unity_names: a line without a source: " << line << "\n";
            return 2;
        }
        std::string shown = line.substr(space + 1);
        fs::path path = fs::path(shown).is_absolute() ? fs::path(shown) : root / shown;
        targets[line.substr(0, space)].push_back({ std::move(shown), std::move(path) });
    }

    std::map<fs::path, std::vector<Definition>> read; // each source once, whichever targets compile it
    int repeats = 0;
    std::size_t sources = 0;
    for (const auto& [target, files] : targets) {
        // Each name with the sources that define it, in the list's order, each source once.
        std::map<std::string, std::vector<std::pair<const Source*, const Definition*>>> names;
        for (const auto& source : files) {
            auto found = read.find(source.path);
            if (found == read.end()) {
                std::ifstream in(source.path, std::ios::binary);
                if (!in) {
                    std::cerr << "check_unity_names: cannot read " << source.shown << "\n";
                    return 2;
                }
                std::ostringstream text;
                text << in.rdbuf();
                std::string error;
                auto tokens = tokenize(text.str(), error);
                std::optional<std::vector<Definition>> definitions;
                if (tokens)
                    definitions = Reader(*tokens).read(error);
                if (!definitions) {
                    std::cerr << "check_unity_names: cannot read the declarations of " << source.shown << ": " << error
                              << "\n";
                    return 2;
                }
                found = read.emplace(source.path, std::move(*definitions)).first;
                ++sources;
            }
            for (const auto& definition : found->second) {
                auto& where = names[definition.key];
                if (std::none_of(where.begin(), where.end(), [&](const auto& w) { return w.first == &source; }))
                    where.emplace_back(&source, &definition);
            }
        }
        for (const auto& [name, where] : names) {
            if (where.size() < 2)
                continue;
            const Definition& first = *where.front().second;
            if (std::all_of(where.begin(), where.end(), [&](const auto& w) {
                    return w.second->kind == first.kind
                        && (first.kind == Definition::Kind::Using
                            || (first.kind == Definition::Kind::Alias && w.second->alias == first.alias));
                }))
                continue; // using-declarations, or the same alias: each may be declared again
            std::cout << target << ": " << name << " is defined in";
            for (std::size_t n = 0; n < where.size(); ++n)
                std::cout << (n == 0            ? " "
                        : n + 1 == where.size() ? " and "
                                                : ", ")
                          << where[n].first->shown << ":" << where[n].second->line;
            std::cout << "\n";
            ++repeats;
        }
    }
    if (repeats != 0) {
        std::cout << repeats << " name(s) repeated within a target\n";
        return 1;
    }
    std::cout << targets.size() << " targets, " << sources
              << " sources: no name of an anonymous namespace repeats within a target\n";
    return 0;
}
