/*
 * Turns URL text into a normalised ParsedUrl and tests it against patterns compiled from text.
 * parse_http_url trims the input, reads the scheme, then cuts the rest into authority, fragment,
 * query and path, leaving the host to parse_host and the path to normalize_path. The UrlPattern
 * constructor cuts its own text along similar lines into eight component lists, which matches()
 * compares with the eight fields of a ParsedUrl. Literals are compared byte for byte, so both
 * sides must agree on form: scheme and host are lower-cased in both. A pattern whose constructor
 * returns early keeps m_valid false and matches nothing.
 */
#include "context/url_pattern.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "util/text.hpp"

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Changes ASCII letters only, so the result does not depend on the locale and bytes above 0x7F
// pass through.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Decodes in a single pass: "%41" gives "A", and "%2541" gives "%41", which is not decoded again.
// A "%" without two hex digits after it is copied as it stands.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Percent-encodes the bytes that may not stand in the component as they are.
std::string encode(std::string_view text, std::string_view also) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // "%" is in none of the callers' lists, so escapes already present survive and are not
        // encoded twice: "a b%20c" becomes "a%20b%20c".
        if (byte <= 0x20 || byte >= 0x7F || also.find(c) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    // A bare "0x" has no digits left after the prefix and counts as zero. A lone "0" never gets
    // here empty, because both prefixes need at least two characters.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        // hex_value serves all three bases; the comparison with base then rejects digits that are
        // too large, such as the 8 in "08".
        int digit = hex_value(c);
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * base + digit;
        // Stops the value near 2^40, so the next multiplication by at most 16 cannot overflow 64
        // bits however long the part is. The exact range is checked by parse_host, which knows how
        // many bytes the part has to fill.
        if (value > 0xFFFFFFFFull * 256) return std::nullopt;
    }
    return value;
}

// Keeps empty parts: "a..b" gives "a", "", "b", and "a." gives "a", "". The result therefore has
// at least one part, which lets callers use back() unchecked. The parts are views into the text,
// so that string must outlive them and stay unmodified.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The WHATWG host parser for special schemes, ASCII hosts only.
Result<std::string> parse_host(std::string_view input) {
    if (input.empty()) return fail("empty host");
    if (input.front() == '[') {
        if (input.back() != ']' || input.size() < 3) return fail("invalid IPv6 address");
        std::string address = lower_ascii(input);
        for (char c : address.substr(1, address.size() - 2))
            if (hex_value(c) < 0 && c != ':' && c != '.') return fail("invalid IPv6 address");
        return address;
    }
    // Decoding comes before the character checks, so an escaped delimiter such as "%2F" is refused
    // like a plain "/". A "%" that is left after decoding is refused as well.
    std::string host = lower_ascii(percent_decode(input));
    for (char c : host) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) return fail("unsupported host");
        if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return fail("invalid host");
    }
    // A host whose last label is a number is an IPv4 address.
    auto labels = split(host, '.');
    // One trailing dot is ignored when looking for a number, so "1.2.3.4." is still an address.
    // The size test keeps at least one label for back() below.
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
    std::string_view last = labels.back();
    // Only the last label decides. "1.2.example" stays a name, while "example.1" is taken for an
    // address and then fails, because "example" is not a number.
    bool numeric = !last.empty() && (std::all_of(last.begin(), last.end(), is_ascii_digit) ||
                                     (last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x' &&
                                      std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; })));
    if (!numeric) return host;
    if (labels.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto label : labels) {
        auto number = parse_ipv4_number(label);
        if (!number) return fail("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    // The last number fills all the bytes the earlier ones leave over. "10.1.258" has three
    // numbers, so the limit is 2^16 and 258 is accepted; with four numbers the limit is 2^8.
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Resolves dot segments on a stack of segments: "/a/./b/../c" becomes "/a/c". Backslashes count as
// slashes, so they are replaced before the split.
std::string normalize_path(std::string_view raw) {
    std::string path(raw);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::vector<std::string> segments;
    auto parts = split(path, '/');
    // The text starts with "/", so the first part is empty.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        // The lower-cased copy serves only to recognise dot segments, including escaped ones such
        // as "%2E"; the segment that is stored keeps its case.
        std::string segment = lower_ascii(parts[i]);
        bool last = i + 1 == parts.size();
        if (segment == "." || segment == "%2e") {
            // A dot segment at the end names a folder, so an empty segment is added to keep the
            // closing slash: "/a/." becomes "/a/" and "/a/b/.." becomes "/a/".
            if (last) segments.emplace_back();
            continue;
        }
        if (segment == ".." || segment == ".%2e" || segment == "%2e." || segment == "%2e%2e") {
            // A ".." at the root has nothing to remove and is dropped, so a path cannot climb
            // above "/".
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
            continue;
        }
        segments.push_back(encode(parts[i], "\"#<>?`{}"));
    }
    std::string out;
    for (const auto& segment : segments) out += "/" + segment;
    return out.empty() ? "/" : out;
}

}  // namespace

// Needs a letter first, then letters, digits, "+", "-" or "." up to the first colon. Nothing after
// the colon is checked.
std::optional<std::string> url_scheme(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    return lower_ascii(text.substr(0, colon));
}

Result<ParsedUrl> parse_http_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces are dropped, tabs and line
    // breaks anywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

    // Runs on the text with tabs and line breaks already removed, so a scheme split by one, as in
    // "ht\ntp:", is still recognised.
    auto scheme = url_scheme(text);
    if (!scheme) return fail("relative URL without a base");
    if (*scheme != "http" && *scheme != "https") return fail("unsupported scheme " + *scheme);
    ParsedUrl url;
    url.scheme = *scheme;
    std::string_view rest = std::string_view(text).substr(scheme->size() + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

    std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        std::size_t colon = userinfo.find(':');
        url.username = encode(userinfo.substr(0, colon), "\"#<>?`{}/:;=@[\\]^|");
        if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), "\"#<>?`{}/:;=@[\\]^|");
    }
    std::string_view host_text = authority;
    std::string_view port_text;
    std::size_t bracket = authority.rfind(']');
    std::size_t colon = authority.rfind(':');
    // A colon inside the brackets of an IPv6 address is not a port separator; "[::1]" has no port,
    // "[::1]:8080" has 8080.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host_text = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    auto host = parse_host(host_text);
    if (!host) return fail(host.error());
    url.host = *host;
    if (!port_text.empty()) {
        if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) return fail("invalid port");
        std::uint32_t port = 0;
        // from_chars reports an error when the number does not fit 32 bits, and the second test
        // catches the rest above 65535.
        auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (error != std::errc() || port > 65535) return fail("invalid port");
        bool is_default = (url.scheme == "http" && port == 80) || (url.scheme == "https" && port == 443);
        // The port is rewritten from its number, which drops leading zeros: "0080" on http equals
        // 80 and leaves the field empty.
        if (!is_default) url.port = std::to_string(port);
    }

    // The fragment has to be cut off before the query is looked for, since a "?" after "#" belongs
    // to the fragment. "/p#x?y" has the fragment "x?y" and no query.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), "\"<>`");
        rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = encode(rest.substr(question + 1), "\"#<>'");
        rest = rest.substr(0, question);
    }
    url.path = rest.empty() ? "/" : normalize_path(rest);
    return url;
}

std::string ParsedUrl::request_target_url() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host;
    if (!port.empty()) out += ":" + port;
    out += path;
    // A query that is present but empty still writes its "?", so "/p?" and "/p" stay different
    // URLs.
    if (query) out += "?" + *query;
    return out;
}

std::string ParsedUrl::serialize() const {
    std::string out = request_target_url();
    if (fragment) out += "#" + *fragment;
    return out;
}

// ---------------------------------------------------------------------------

UrlPattern::Component UrlPattern::compile_component(std::string_view text, bool lower_case) {
    Component parts;
    auto literal = [&](char c) {
        // Neighbouring characters are gathered into one literal part, which keeps the list short
        // for the matcher.
        if (parts.empty() || parts.back().kind != Part::Kind::Literal) parts.push_back({Part::Kind::Literal, {}});
        parts.back().literal.push_back(lower_case ? lower(c) : c);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The character after a backslash is literal whatever it is, so "\*" stands for a star. A
        // backslash at the very end stands for itself.
        if (c == '\\' && i + 1 < text.size()) {
            literal(text[++i]);
        } else if (c == '*') {
            parts.push_back({Part::Kind::Wildcard, {}});
        } else if (c == ':' && i + 1 < text.size() && (is_ascii_alpha(text[i + 1]) || text[i + 1] == '_')) {
            while (i + 1 < text.size() && (is_ascii_alpha(text[i + 1]) || is_ascii_digit(text[i + 1]) || text[i + 1] == '_')) ++i;
            parts.push_back({Part::Kind::Segment, {}});
        } else {
            literal(c);
        }
    }
    return parts;
}

// Succeeds only when the parts use up the whole value; an empty component therefore matches
// nothing but an empty value. A separator of 0 lets a segment run over any character.
bool UrlPattern::match_component(const Component& component, std::string_view value, char segment_separator) {
    // Backtracking over at most a handful of parts.
    auto match = [&](auto& self, std::size_t part, std::size_t at) -> bool {
        if (part == component.size()) return at == value.size();
        const Part& p = component[part];
        if (p.kind == Part::Kind::Literal) {
            // at never exceeds value.size(), because a literal moves it only after matching in
            // full; substr therefore cannot throw here.
            if (value.substr(at, p.literal.size()) != p.literal) return false;
            return self(self, part + 1, at + p.literal.size());
        }
        for (std::size_t end = at; end <= value.size(); ++end) {
            if (p.kind == Part::Kind::Segment) {
                if (end == at) continue;  // a named group needs at least one character
                // Once the run reaches a separator, every longer run would contain it too, so the
                // search for this segment ends. ":id" takes "42" but cannot cross into "42/edit".
                if (segment_separator && value[end - 1] == segment_separator) return false;
            }
            if (self(self, part + 1, end)) return true;
        }
        return false;
    };
    return match(match, 0, 0);
}

UrlPattern::UrlPattern(std::string_view text) : m_text(text) {
    // Regular expression groups are outside what this engine supports.
    if (text.find('(') != std::string_view::npos) return;
    std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return;
    // Scheme and hostname patterns are lower-cased because parse_http_url lower-cases those
    // fields; the other components stay case-sensitive.
    m_protocol = compile_component(text.substr(0, scheme_end), true);
    std::string_view rest = text.substr(scheme_end + 3);

    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    m_username = compile_component("*", false);
    m_password = compile_component("*", false);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        std::size_t colon = userinfo.find(':');
        m_username = compile_component(userinfo.substr(0, colon), false);
        if (colon != std::string_view::npos) m_password = compile_component(userinfo.substr(colon + 1), false);
    }
    std::string_view host = authority;
    std::string_view port;
    std::size_t bracket = authority.rfind(']');
    std::size_t colon = authority.rfind(':');
    // A ":" followed by a name is a named group of the hostname, not a port.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket) &&
        (colon + 1 == authority.size() || is_ascii_digit(authority[colon + 1]) || authority[colon + 1] == '*')) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    m_hostname = compile_component(host, true);
    // Without a port in the pattern this component is empty and matches only an empty
    // ParsedUrl::port, which means the scheme's default port. "*" accepts every port.
    m_port = compile_component(port, false);

    std::string_view pathname = rest;
    std::string_view search, hash;
    if (std::size_t h = rest.find('#'); h != std::string_view::npos) {
        hash = rest.substr(h + 1);
        pathname = rest.substr(0, h);
    }
    if (std::size_t q = pathname.find('?'); q != std::string_view::npos) {
        search = pathname.substr(q + 1);
        pathname = pathname.substr(0, q);
    }
    m_pathname = compile_component(pathname.empty() || pathname == "/" ? "*" : pathname, false);
    m_search = compile_component(search.empty() ? "*" : search, false);
    m_hash = compile_component(hash.empty() ? "*" : hash, false);
    // Set last, once all the components are filled; the early returns above leave it false.
    m_valid = true;
}

bool UrlPattern::matches(const ParsedUrl& url) const {
    if (!m_valid) return false;
    // A segment stops at "." in the hostname and at "/" in the path, while "*" crosses both.
    // Absent query and fragment compare as empty text, which "*" accepts.
    return match_component(m_protocol, url.scheme, 0) && match_component(m_username, url.username, 0) &&
           match_component(m_password, url.password, 0) && match_component(m_hostname, url.host, '.') &&
           match_component(m_port, url.port, 0) && match_component(m_pathname, url.path, '/') &&
           match_component(m_search, url.query.value_or(""), 0) &&
           match_component(m_hash, url.fragment.value_or(""), 0);
}
