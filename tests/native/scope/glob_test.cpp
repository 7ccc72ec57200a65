/*
 * Checks the glob matcher against a table of patterns and texts, then checks that an escaped path
 * matches itself literally. Escaping is tested together with matching, because a real path that
 * holds pattern characters must be usable inside a pattern.
 */
#include <gtest/gtest.h>

#include "context/glob.hpp"

namespace {

struct Case {
    const char* pattern;
    const char* text;
    bool matches;
};

// Each row builds its own GlobPattern, so no state passes between rows. The "main" rows show that
// text without any separator is matched by the same rules, and as a whole: "mainx" fails.
TEST(GlobPatternTest, MatchesPathsByTheSyntaxRules) {
    const Case cases[] = {
        {"/a/b", "/a/b", true},
        {"/a/b", "/a/B", false},  // case-sensitive, like the file system
        {"/a/?", "/a/x", true},
        {"/a/?", "/a/xy", false},
        {"/a/?", "/a//", false},
        {"/a/?", "/a/é", true},  // one character, not one byte
        {"/a/*", "/a/x", true},
        {"/a/*", "/a/.hidden", true},
        {"/a/*", "/a/x/y", false},  // "*" stays inside one component
        {"/a/*", "/a", false},
        {"/a/**", "/a/x", true},
        {"/a/**", "/a/x/y/z", true},
        {"/a/**", "/a", false},  // everything below, not the folder itself
        {"/a/**", "/ab/x", false},
        {"/a/**/z", "/a/z", true},
        {"/a/**/z", "/a/x/y/z", true},
        {"/a/**/z", "/a/x/y/w", false},
        {"/a/[bc]", "/a/c", true},
        {"/a/[bc]", "/a/d", false},
        {"/a/[!bc]", "/a/d", true},
        {"/a/[a-c]x", "/a/bx", true},
        {"/a/[!a-c]x", "/a/bx", false},
        {"/a/[/]", "/a//", false},  // a class never matches the separator
        {"/a/x*y*z", "/a/xaaybbz", true},
        {"/a/[", "/a/[", true},  // an unterminated class is literal
        {"main", "main", true},
        {"main", "mainx", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(GlobPattern(c.pattern).matches(c.text), c.matches);
    }
}

// The last name is not valid UTF-8, so escaping, matching and unescaping must all keep raw bytes.
TEST(GlobPatternTest, EscapedPathMatchesOnlyItself) {
    const char* names[] = {"/data/[draft]", "/data/what?", "/data/*", "/data/a]b", "/data/back\\slash", "/data/\xff\xfe"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::string escaped = glob_escape(name);
        EXPECT_TRUE(GlobPattern(escaped).matches(name));
        EXPECT_EQ(glob_unescape(escaped), name);
    }
    // Unescaped, these three patterns would match: "*" takes "x", "?" takes the "x" of "whatx"...
    // and "[draft]" takes "d".
    EXPECT_FALSE(GlobPattern(glob_escape("/data/*")).matches("/data/x"));
    EXPECT_FALSE(GlobPattern(glob_escape("/data/what?")).matches("/data/whatx"));
    EXPECT_FALSE(GlobPattern(glob_escape("/data/[draft]")).matches("/data/d"));
    EXPECT_TRUE(GlobPattern(glob_escape("/data/[x]") + "/**").matches("/data/[x]/file"));
}

}  // namespace
