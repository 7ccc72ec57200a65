/*
 * Tests for how embedded pages are looked up and served, for the policy sent with them, and for
 * the constants of the application context. The serving tests compress a small page table with
 * Brotli, build an AssetStore over it and call serve_asset with a chosen source of random numbers,
 * so that nonces can be predicted. The resulting policy text is split back into directives and
 * compared one by one.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "context/app_context.hpp"
#include "context/csp.hpp"

namespace {

// The size variable goes in as the capacity of the buffer and comes back as the number of bytes
// written, which is why the string is cut to it afterwards.
std::string compress(const std::string& text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// A small page table built in the test.
struct Fixture {
    std::map<std::string, std::string> pages;
    std::vector<std::string> packed;
    std::vector<AssetFile> files;
    std::vector<std::string_view> hashes{"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='",
                                         "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"};
    // Declared last, so it is destroyed first: the asset entries given to it point into the packed
    // strings above.
    std::unique_ptr<AssetStore> store;

    explicit Fixture(std::map<std::string, std::string> table) : pages(std::move(table)) {
        packed.reserve(pages.size() + 1);
        for (const auto& [path, text] : pages) packed.push_back(compress(text));
        // Pointers are taken in a second loop, once packed has stopped growing, as growth could
        // move the strings. Both loops walk the same sorted map, so packed[i] is the text of the
        // i-th page.
        std::size_t i = 0;
        for (const auto& [path, text] : pages) {
            files.push_back(AssetFile{path, reinterpret_cast<const unsigned char*>(packed[i].data()), packed[i].size()});
            ++i;
        }
        store = std::make_unique<AssetStore>(EmbeddedAssets{files, hashes});
    }
};

const std::map<std::string, std::string> PAGES = {
    {"/index.html", "<script nonce=\"__VANTOR_SCRIPT_NONCE__\" src=\"/assets/a.js\"></script>"
                    "<script nonce=\"__VANTOR_SCRIPT_NONCE__\" src=\"/assets/b.js\"></script>"},
    {"/about.html", "<p>about</p>"},
    {"/docs/index.html", "<p>docs</p>"},
    {"/assets/a.js", "console.log(1)"},
    {"/assets/style.css", "body{}"},
};

// Splits at "; " and then at the first blank, so "font-src 'self' data:" becomes the key
// "font-src" with the value "'self' data:". A directive that occurs twice fails the test, because
// the map refuses the second one. After the last part the position is the text size plus 2, which
// ends the loop.
std::map<std::string, std::string> parse_policy(const std::string& text) {
    std::map<std::string, std::string> directives;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto end = text.find("; ", at);
        if (end == std::string::npos) end = text.size();
        auto part = text.substr(at, end - at);
        auto blank = part.find(' ');
        EXPECT_TRUE(directives.emplace(part.substr(0, blank), part.substr(blank + 1)).second) << part;
        at = end + 2;
    }
    return directives;
}

TEST(AssetServing, PathFallbacks) {
    Fixture fixture(PAGES);
    const CspMap csp = make_csp();
    struct Case {
        const char* request;
        const char* served;
    };
    // An extensionless path can reach a page of that name or the index of that folder, and an
    // unknown one ends at the main page. Escapes are decoded before the lookup: %61 is "a", so the
    // script is found. The bytes FF FE are not valid UTF-8 and must still lead to the main page.
    const Case cases[] = {
        {"/", "/index.html"},          {"", "/index.html"},          {"/index.html", "/index.html"},
        {"/about", "/about.html"},     {"/docs", "/docs/index.html"}, {"/docs/", "/docs/index.html"},
        {"/nope", "/index.html"},      {"/assets/a.js", "/assets/a.js"}, {"/assets/%61.js", "/assets/a.js"},
        {"/%ff%fe", "/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = serve_asset(*fixture.store, csp, c.request, os_random64);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->path, c.served);
        // Pages carry a policy and scripts do not.
        EXPECT_EQ(served->content_security_policy.has_value(), served->path.ends_with(".html"));
    }
}

TEST(AssetServing, PolicyCarriesFreshNoncesThenHashes) {
    Fixture fixture(PAGES);
    std::uint64_t next = 41;
    // Increments before returning, so the two script tags of the page receive 42 and 43. Each
    // placeholder takes its own number, and none may remain in the body.
    auto counter = [&next] { return ++next; };
    auto served = serve_asset(*fixture.store, make_csp(), "/", counter);
    ASSERT_TRUE(served && served->content_security_policy);
    EXPECT_NE(served->body.find("nonce=\"42\""), std::string::npos);
    EXPECT_NE(served->body.find("nonce=\"43\""), std::string::npos);
    EXPECT_EQ(served->body.find("__VANTOR"), std::string::npos);
    auto directives = parse_policy(*served->content_security_policy);
    EXPECT_EQ(directives.size(), 6u);
    // The order is fixed: what the directive already had, then the nonces in page order, then the
    // hashes of the store.
    EXPECT_EQ(directives["script-src"],
              "'self' 'nonce-42' 'nonce-43' 'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' "
              "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='");
    EXPECT_EQ(directives["style-src"], "'self' 'unsafe-inline'");
    EXPECT_EQ(directives["connect-src"], "'self' ipc: http://ipc.localhost");
    EXPECT_EQ(directives["default-src"], "'self'");
    EXPECT_EQ(directives["font-src"], "'self' data:");
    EXPECT_EQ(directives["img-src"], "'self' data: blob:");

    // With the system's random source, two requests for the same page must differ, as a nonce may
    // not be reused.
    auto again = serve_asset(*fixture.store, make_csp(), "/", os_random64);
    auto first = serve_asset(*fixture.store, make_csp(), "/", os_random64);
    EXPECT_NE(again->body, first->body);
}

// With script-src erased, the directive still appears because of the hashes, and has to start with
// 'self' (seven characters with the blank). The style directive already has 'self', so only the
// nonce is added to it.
TEST(AssetServing, SelfIsNotAddedTwiceAndEmptyDirectivesGetIt) {
    Fixture fixture(std::map<std::string, std::string>{{"/index.html", "<style nonce=\"__VANTOR_STYLE_NONCE__\"></style>"}});
    CspMap csp = make_csp();
    csp.erase("script-src");
    auto served = serve_asset(*fixture.store, csp, "/", [] { return 7ull; });
    auto directives = parse_policy(*served->content_security_policy);
    EXPECT_EQ(directives["script-src"].substr(0, 7), "'self' ");
    EXPECT_EQ(directives["style-src"], "'self' 'unsafe-inline' 'nonce-7'");
}

// Data that cannot be unpacked gives the same empty result as a missing path, yet the entry is
// still listed.
TEST(AssetStore, CorruptDataIsNothing) {
    std::string garbage = "not brotli at all";
    AssetFile file{"/index.html", reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size()};
    AssetStore store(EmbeddedAssets{std::span<const AssetFile>(&file, 1), {}});
    EXPECT_FALSE(store.get_asset("/index.html"));
    EXPECT_FALSE(store.get_asset("/missing"));
    EXPECT_EQ(store.list_assets().size(), 1u);
}

TEST(AppContext, Constants) {
    AppContext context = build_context(EmbeddedAssets{});
    ASSERT_EQ(context.config.windows.size(), 1u);
    const auto& main = context.config.windows[0];
    EXPECT_EQ(main.label, "main");
    // The three escaped bytes are an em dash in UTF-8. The blank after them also ends the last
    // escape; a digit there would be read as part of it.
    EXPECT_EQ(main.title, "Vantor \xE2\x80\x94 0.9.9 BETA");
    EXPECT_EQ(main.width, 1440);
    EXPECT_EQ(main.height, 900);
    EXPECT_EQ(main.min_width, 900);
    EXPECT_EQ(main.min_height, 640);
    EXPECT_TRUE(main.resizable);
    EXPECT_EQ(context.config.csp.size(), 6u);
    EXPECT_EQ(context.config.icons.size(), 6u);
    EXPECT_EQ(context.config.external_bin, std::vector<std::string>{"runtime-sidecar/llama-server"});
    EXPECT_EQ(context.package.version.major, 0u);
    EXPECT_EQ(context.package.version.minor, 9u);
    EXPECT_EQ(context.package.version.patch, 9u);
    EXPECT_EQ(context.package.version.pre_release, "beta.1");
    EXPECT_EQ(context.package.name, "Vantor");
    EXPECT_EQ(context.package.package_name, "pexa-local");
}

TEST(AppContext, SemanticVersions) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Build metadata is accepted. Refused are a leading zero, a missing patch number, an empty
    // pre-release, an empty identifier between dots, and a "v" in front.
    const Case cases[] = {{"0.9.9-beta.1", true}, {"1.2.3", true},  {"1.2.3+build.5", true}, {"01.2.3", false},
                          {"1.2", false},         {"1.2.3-", false}, {"1.2.3-a..b", false},  {"v1.2.3", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.ok);
    }
}

}  // namespace
