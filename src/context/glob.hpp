#pragma once
// Glob patterns over absolute paths and window labels.
//
// Syntax: "?" matches one character, "*" any run of characters within one
// path component, "[...]" one character of a class ("[!...]" negates it,
// "a-z" is a range), and "**" standing as a whole component any number of
// components. "/" is the only separator and no wildcard ever matches it.
// A wildcard may match a leading "." of a file name. Characters compare
// exactly (case-sensitive), as the file system does.
//
// A pattern that a grant makes from a path escapes "[", "]", "?" and "*" by
// wrapping each in brackets ("[*]"), so that it matches only itself; no other
// character is special, so a backslash in a file name stays an ordinary
// character.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class GlobPattern {
public:
    // Compiles the pattern. Compiling never fails: an unterminated "[" is an
    // ordinary character.
    explicit GlobPattern(std::string_view pattern);

    bool matches(std::string_view text) const;
    const std::string& text() const { return m_text; }

private:
    enum class Kind : std::uint8_t { Char, AnyChar, AnySequence, AnyRecursive, Class };
    struct Range {
        char32_t first;
        char32_t last;
    };
    struct Token {
        Kind kind;
        char32_t ch = 0;        // Char
        bool negated = false;   // Class
        std::vector<Range> ranges;
    };

    bool match_from(std::size_t token, const std::u32string& text, std::size_t at) const;

    std::string m_text;
    std::vector<Token> m_tokens;
};

// Escapes the characters that have a meaning in patterns.
std::string glob_escape(std::string_view text);
// Undoes glob_escape; other text passes unchanged.
std::string glob_unescape(std::string_view pattern);
