#pragma once
// URLs as the page's HTTP service sees them, and the URL patterns of the
// capability's HTTP scope.
//
// The parser follows the WHATWG URL rules for the two schemes the service
// speaks (http and https): scheme and host lower-cased, the numeric forms of
// IPv4 addresses ("2130706433", "0x7f.1") written as dotted quads, the
// default port dropped, dot segments removed, unsafe characters
// percent-encoded. The service connects to the serialised result, never to
// the text it was given, so the address that was checked is the address
// that is reached.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

struct ParsedUrl {
    std::string scheme;    // lower case, without ":"
    std::string username;
    std::string password;
    std::string host;      // lower case; IPv6 in brackets
    std::string port;      // empty for the scheme's default port
    std::string path;      // starts with "/"
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    std::string serialize() const;
    // The URL without its fragment, as it goes on the wire.
    std::string request_target_url() const;
};

// Parses an absolute http or https URL. Any other scheme, or a malformed
// URL, fails.
Result<ParsedUrl> parse_http_url(std::string_view text);
// The scheme of an absolute URL, lower case, or nothing.
std::optional<std::string> url_scheme(std::string_view text);

// One pattern of the WHATWG URL Pattern standard, compiled from its
// constructor string. Each component is literal text, "*" (any text), a named
// group ":name" (one path segment in the pathname, one label in the
// hostname, any non-empty text elsewhere) and "\" escapes; regular
// expression groups are not supported and make the pattern match nothing.
// Absent or empty search and hash, and a pathname that is absent, empty or
// "/", become "*"; absent username and password are "*".
class UrlPattern {
public:
    explicit UrlPattern(std::string_view constructor_string);
    bool matches(const ParsedUrl& url) const;
    const std::string& text() const { return m_text; }

private:
    struct Part {
        enum class Kind { Literal, Wildcard, Segment } kind;
        std::string literal;
    };
    using Component = std::vector<Part>;

    static Component compile_component(std::string_view text, bool lower_case);
    static bool match_component(const Component& component, std::string_view value, char segment_separator);

    std::string m_text;
    bool m_valid = false;
    Component m_protocol, m_username, m_password, m_hostname, m_port, m_pathname, m_search, m_hash;
};
