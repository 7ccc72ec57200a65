/*
 * Compiles a glob pattern into a list of tokens and matches whole texts against it by
 * backtracking. Pattern and text go through the same decoder, so a wildcard takes one character,
 * not one byte, and invalid bytes still compare equal to themselves. The escape function produces
 * patterns that the compiler reads back as plain characters, which lets a path be used as a
 * pattern for itself.
 */
#include "context/glob.hpp"

namespace {

// Bytes that are not valid UTF-8 become code points above the Unicode range,
// one per byte, so that they still compare exactly.
constexpr char32_t RAW_BYTE_BASE = 0x110000;

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one,
        // such as a stray continuation byte.
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        char32_t code = length == 1 ? byte : length == 2 ? (byte & 0x1F) : length == 3 ? (byte & 0x0F) : (byte & 0x07);
        // A sequence cut off by the end of the text is invalid, and the loop below then reads
        // nothing.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (next & 0x3F);
        }
        if (valid) {
            // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
            static constexpr char32_t MINIMUM[] = {0, 0, 0x80, 0x800, 0x10000};
            // The bytes C0 AF decode to 0x2F, below the minimum of 0x80 for two bytes, so they are
            // rejected and cannot pass for a "/".
            valid = code >= MINIMUM[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        }
        if (!valid) {
            // Only one byte is consumed, so decoding picks up again at the next one: FF becomes
            // 0x1100FF and a valid character after it survives.
            out.push_back(RAW_BYTE_BASE + byte);
            ++i;
            continue;
        }
        out.push_back(code);
        i += length;
    }
    return out;
}

// These are the characters glob_escape must wrap. "!" and "-" mean something only inside a class,
// so they need no escape.
bool is_special(char c) { return c == '[' || c == ']' || c == '?' || c == '*'; }

}  // namespace

GlobPattern::GlobPattern(std::string_view pattern) : m_text(pattern) {
    std::u32string chars = decode(pattern);
    std::size_t i = 0;
    while (i < chars.size()) {
        char32_t c = chars[i];
        if (c == U'?') {
            m_tokens.push_back({Kind::AnyChar});
            ++i;
            continue;
        }
        if (c == U'*') {
            // A run of stars is taken as a unit. Unless it is exactly two and fills a component,
            // it acts as a single "*", as in "a**" or "***".
            std::size_t run = 0;
            while (i + run < chars.size() && chars[i + run] == U'*') ++run;
            bool starts_component = i == 0 || chars[i - 1] == U'/';
            bool ends_component = i + run == chars.size() || chars[i + run] == U'/';
            if (run == 2 && starts_component && ends_component) {
                // "**" as a whole component: the separator after it belongs to
                // it, so that it can also stand for no component at all.
                m_tokens.push_back({Kind::AnyRecursive});
                i += run;
                if (i < chars.size()) ++i;  // the "/" that follows
                continue;
            }
            m_tokens.push_back({Kind::AnySequence});
            i += run;
            continue;
        }
        if (c == U'[') {
            // A class needs at least one member before its closing "]"; "[]]"
            // is the class of "]" alone.
            std::size_t j = i + 1;
            // The "!" is skipped before the members start, so "[!]]" is any character but "]" and
            // "/".
            bool negated = j < chars.size() && chars[j] == U'!';
            if (negated) ++j;
            std::size_t first_member = j;
            if (j < chars.size() && chars[j] == U']') ++j;
            while (j < chars.size() && chars[j] != U']') ++j;
            // Without a closing bracket the "[" falls through to the plain character at the end of
            // the loop; "[]" thus matches the two characters themselves.
            if (j < chars.size() && j > first_member) {
                Token token{Kind::Class};
                token.negated = negated;
                for (std::size_t k = first_member; k < j; ++k) {
                    // A "-" makes a range only with a member on both sides: "[a-z]" is one range,
                    // "[a-]" is "a" or "-". A reversed range matches nothing.
                    if (k + 2 < j && chars[k + 1] == U'-') {
                        token.ranges.push_back({chars[k], chars[k + 2]});
                        k += 2;
                    } else {
                        token.ranges.push_back({chars[k], chars[k]});
                    }
                }
                m_tokens.push_back(std::move(token));
                i = j + 1;
                continue;
            }
        }
        m_tokens.push_back({Kind::Char, c});
        ++i;
    }
}

// Tokens that take one character advance in the loop; the two that take a variable length recurse
// for the rest of the pattern at each possible end.
bool GlobPattern::match_from(std::size_t token, const std::u32string& text, std::size_t at) const {
    for (; token < m_tokens.size(); ++token) {
        const Token& t = m_tokens[token];
        switch (t.kind) {
        case Kind::Char:
            if (at >= text.size() || text[at] != t.ch) return false;
            ++at;
            break;
        case Kind::AnyChar:
            if (at >= text.size() || text[at] == U'/') return false;
            ++at;
            break;
        case Kind::Class: {
            // The separator is refused before the members are looked at, so not even a negated
            // class can match "/".
            if (at >= text.size() || text[at] == U'/') return false;
            bool member = false;
            for (const Range& range : t.ranges)
                if (text[at] >= range.first && text[at] <= range.last) member = true;
            if (member == t.negated) return false;
            ++at;
            break;
        }
        case Kind::AnySequence:
            // Tries the empty run first and grows it by one character. The rest is tried before
            // the stop test, so a run may end right at a "/" or at the end of the text.
            for (std::size_t end = at;; ++end) {
                if (match_from(token + 1, text, end)) return true;
                if (end >= text.size() || text[end] == U'/') return false;
            }
        case Kind::AnyRecursive:
            // At the end it takes everything left. The separator before it
            // is a token of its own, so "D/**" never matches "D" itself.
            if (token + 1 == m_tokens.size()) return true;
            // Otherwise it stands for zero or more whole components, each with
            // its separator.
            for (std::size_t start = at;;) {
                if (match_from(token + 1, text, start)) return true;
                std::size_t slash = text.find(U'/', start);
                if (slash == std::u32string::npos) return false;
                start = slash + 1;
            }
        }
    }
    // The tokens must use up the whole text: the pattern "/a" does not match "/a/b".
    return at == text.size();
}

bool GlobPattern::matches(std::string_view text) const { return match_from(0, decode(text), 0); }

// Working byte by byte is sound because these ASCII characters never occur inside a multi-byte
// UTF-8 sequence. "a*b" becomes "a[*]b".
std::string glob_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_special(c)) {
            out.push_back('[');
            out.push_back(c);
            out.push_back(']');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string glob_unescape(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Only a bracketed special character is unwrapped, so "[*]" becomes "*" while a class such
        // as "[a]" stays as it is.
        if (pattern[i] == '[' && i + 2 < pattern.size() && is_special(pattern[i + 1]) && pattern[i + 2] == ']') {
            out.push_back(pattern[i + 1]);
            i += 2;
            continue;
        }
        out.push_back(pattern[i]);
    }
    return out;
}
