#pragma once
// The page's content security policy and the serving of embedded page files
// with it: every HTML response gets fresh nonces for its script elements and
// the hash sources of the embedded scripts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "context/embedded_assets.hpp"

// Directive name -> its sources. Unordered on purpose: nothing may depend on
// the order in which the directives are written.
using CspMap = std::unordered_map<std::string, std::string>;

// The markers in the page that stand where a fresh nonce belongs.
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__VANTOR_SCRIPT_NONCE__";
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__VANTOR_STYLE_NONCE__";

CspMap make_csp();

struct ServedAsset {
    std::string path;  // the asset finally served
    std::string body;
    std::string mime_type;
    std::optional<std::string> content_security_policy;  // HTML only
};

// Resolves a request path with the fallbacks ("", ".html", "/index.html",
// "index.html") and serves it; nothing when even "index.html" is missing.
// `random64` supplies the nonces.
std::optional<ServedAsset> serve_asset(const AssetStore& store, const CspMap& csp, std::string_view request_path,
                                       const std::function<std::uint64_t()>& random64);

// A 64-bit number from the operating system's random generator.
std::uint64_t os_random64();

// Percent-decodes a path; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode_path(std::string_view path);
