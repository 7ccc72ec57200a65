/*
 * Turns a request path into an embedded page file and, for HTML, a content security policy that
 * fits it. serve_asset decodes the path, tries a few candidate names in the store and labels the
 * first hit with a MIME type. In an HTML body it swaps the nonce placeholders for random numbers
 * and writes the same numbers, with the store's script hashes, into a copy of the base policy.
 * Body and policy therefore belong together and must be sent as a pair.
 */
#include "context/csp.hpp"

#include <sys/random.h>

#include <cstring>
#include <vector>

#include "util/text.hpp"

// default-src covers the resource kinds without a directive of their own; script-src and style-src
// are the two that serve_asset extends for each HTML response.
CspMap make_csp() {
    CspMap csp;
    csp.emplace("connect-src", "'self' ipc: http://ipc.localhost");
    csp.emplace("default-src", "'self'");
    csp.emplace("font-src", "'self' data:");
    csp.emplace("img-src", "'self' data: blob:");
    // No script CDN: the page loads nothing from outside its own origin.
    csp.emplace("script-src", "'self'");
    csp.emplace("style-src", "'self' 'unsafe-inline'");
    return csp;
}

std::uint64_t os_random64() {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t have = 0;
    // getrandom may deliver fewer bytes than asked, so the loop requests the rest until all eight
    // are there; a failed call adds nothing and is repeated.
    while (have < sizeof value) {
        ssize_t got = getrandom(bytes + have, sizeof value - have, 0);
        if (got > 0) have += static_cast<std::size_t>(got);
    }
    return value;
}

namespace {

// Replaces every sequence that is not valid UTF-8 by U+FFFD, one per bad byte.
std::string repair_utf8(const std::string& bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    std::string out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t best = 0;
        // The shortest valid length is exactly one character, since a cut-off character is not
        // valid. The bytes 61 FF 62 give "a", U+FFFD, "b".
        for (std::size_t length = 1; length <= 4 && at + length <= bytes.size(); ++length)
            if (is_valid_utf8(std::string_view(bytes).substr(at, length))) {
                best = length;
                break;
            }
        if (best == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(bytes, at, best);
            at += best;
        }
    }
    return out;
}

std::string mime_type_for(std::string_view path) {
    struct Entry {
        std::string_view suffix, mime;
    };
    static constexpr Entry TYPES[] = {
        {".html", "text/html"},     {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},       {".svg", "image/svg+xml"},  {".png", "image/png"},
        {".ico", "image/x-icon"},   {".json", "application/json"}, {".woff2", "font/woff2"},
        {".woff", "font/woff"},     {".txt", "text/plain"},
    };
    // Matching is case-sensitive. No suffix in the table is the ending of another, so the entries
    // may stand in any order.
    for (const auto& entry : TYPES)
        if (path.ends_with(entry.suffix)) return std::string(entry.mime);
    return "application/octet-stream";
}

// Replaces each placeholder by its own fresh number; answers the nonce sources in page order.
std::vector<std::string> replace_nonces(std::string& html, std::string_view placeholder,
                                        const std::function<std::uint64_t()>& random64) {
    std::vector<std::string> sources;
    std::size_t at = 0;
    while ((at = html.find(placeholder, at)) != std::string::npos) {
        std::string number = std::to_string(random64());
        html.replace(at, placeholder.size(), number);
        at += number.size();
        sources.push_back("'nonce-" + number + "'");
    }
    return sources;
}

// Counts 'self' only when a blank touches it on either side or when it is the whole list; 6 is its
// length with the quotes.
bool holds_self(const std::string& sources) {
    std::size_t at = 0;
    while ((at = sources.find("'self'", at)) != std::string::npos) {
        bool blank_after = at + 6 < sources.size() && sources[at + 6] == ' ';
        bool blank_before = at > 0 && sources[at - 1] == ' ';
        if (blank_after || blank_before || sources == "'self'") return true;
        at += 6;
    }
    return false;
}

void extend_directive(CspMap& csp, const std::string& name, const std::vector<std::string>& nonces,
                      const std::vector<std::string>& hashes) {
    if (nonces.empty() && hashes.empty()) return;
    // Creates the directive when the policy lacks it. A directive that exists no longer falls back
    // to default-src, so 'self' is put in before the rest: an empty list with nonce 42 becomes
    // "'self' 'nonce-42'".
    std::string& sources = csp[name];
    if (!holds_self(sources)) sources += sources.empty() ? "'self'" : " 'self'";
    for (const auto& list : {&nonces, &hashes})
        for (const auto& source : *list) {
            if (!sources.empty()) sources += ' ';
            sources += source;
        }
}

}  // namespace

std::string percent_decode_path(std::string_view path) {
    std::string bytes;
    bytes.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // A '%' without two hex digits behind it stays as written: "%41" gives "A", while "%4" and
        // "%zz" are kept.
        if (path[i] == '%' && i + 2 < path.size()) {
            int high = hex_value(path[i + 1]);
            int low = hex_value(path[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        bytes += path[i];
    }
    // Repair waits until everything is decoded, because one character may be spread over several
    // escapes, as in "%C3%A9".
    return repair_utf8(bytes);
}

std::optional<ServedAsset> serve_asset(const AssetStore& store, const CspMap& csp, std::string_view request_path,
                                       const std::function<std::uint64_t()>& random64) {
    std::string path(request_path);
    if (path.ends_with('/')) path.pop_back();
    path = percent_decode_path(path);
    if (path.empty()) path = "index.html";
    auto with_slash = [](const std::string& p) { return p.starts_with('/') ? p : "/" + p; };

    // "/docs/" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html". An unknown
    // path thus gets the start page, with the MIME type of the file found, not of the one
    // requested.
    const std::string candidates[] = {with_slash(path), with_slash(path + ".html"), with_slash(path + "/index.html"),
                                      "/index.html"};
    for (const auto& candidate : candidates) {
        auto body = store.get_asset(candidate);
        if (!body) continue;
        ServedAsset served{candidate, std::move(*body), mime_type_for(candidate), std::nullopt};
        if (!candidate.ends_with(".html")) return served;

        // Works on a copy, so that nonces of one response never reach the next.
        CspMap policy = csp;
        std::vector<std::string> script_hashes;
        for (auto& source : store.csp_hash_sources(candidate)) script_hashes.push_back(std::move(source));
        auto script_nonces = replace_nonces(served.body, SCRIPT_NONCE_PLACEHOLDER, random64);
        extend_directive(policy, "script-src", script_nonces, script_hashes);
        auto style_nonces = replace_nonces(served.body, STYLE_NONCE_PLACEHOLDER, random64);
        extend_directive(policy, "style-src", style_nonces, {});

        std::string text;
        for (const auto& [name, sources] : policy) {
            if (!text.empty()) text += "; ";
            text += name + " " + sources;
        }
        served.content_security_policy = std::move(text);
        return served;
    }
    return std::nullopt;
}
