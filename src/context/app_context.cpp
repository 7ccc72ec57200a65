/*
 * Assembles the constants that describe the application into one context and checks those that
 * must parse. build_context fills the configuration first, since the package identity takes its
 * name and version from there. The access authority comes last and takes ownership of the
 * permission catalog and a copy of the page's capability. The version parser works on any text and
 * reports failure as an empty result, which build_context turns into an exception.
 */
#include "context/app_context.hpp"

#include <charconv>
#include <stdexcept>

// Consumes the text from the left, each part shortening what remains. "0.9.9-beta.1" gives 0, 9,
// 9, the pre-release "beta.1" and an empty build.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    auto number = [&](std::string_view& rest, std::uint64_t& out) {
        // A lone "0" passes but "01" does not. A number too large for 64 bits fails in from_chars
        // and is refused too.
        if (rest.empty() || (rest.size() > 1 && rest[0] == '0' && rest[1] >= '0' && rest[1] <= '9')) return false;
        auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
        if (error != std::errc() || end == rest.data()) return false;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        return true;
    };
    std::string_view rest = text;
    if (!number(rest, version.major) || !rest.starts_with('.')) return std::nullopt;
    rest.remove_prefix(1);
    if (!number(rest, version.minor) || !rest.starts_with('.')) return std::nullopt;
    rest.remove_prefix(1);
    if (!number(rest, version.patch)) return std::nullopt;
    auto identifiers_ok = [](std::string_view part) {
        if (part.empty()) return false;
        std::size_t start = 0;
        // The bound includes the end so that a trailing dot is caught: after "beta." one more pass
        // sees an empty identifier and refuses it.
        while (start <= part.size()) {
            auto end = part.find('.', start);
            if (end == std::string_view::npos) end = part.size();
            auto id = part.substr(start, end - start);
            if (id.empty()) return false;
            for (char c : id)
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
                    return false;
            start = end + 1;
        }
        return true;
    };
    if (rest.starts_with('-')) {
        auto end = rest.find('+');
        // The pre-release ends at the first "+", so "-rc.1+a-b" splits into "rc.1" and "a-b".
        version.pre_release = std::string(rest.substr(1, end == std::string_view::npos ? rest.npos : end - 1));
        if (!identifiers_ok(version.pre_release)) return std::nullopt;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (rest.starts_with('+')) {
        version.build = std::string(rest.substr(1));
        if (!identifiers_ok(version.build)) return std::nullopt;
        rest = {};
    }
    // Anything left over, as in "1.2.3x", makes the whole text invalid.
    if (!rest.empty()) return std::nullopt;
    return version;
}

WindowSettings main_window_settings() {
    WindowSettings main;
    main.label = "main";
    main.url = "index.html";
    main.width = 1440;
    main.height = 900;
    main.min_width = 900;
    main.min_height = 640;
    main.title = "Vantor \u2014 0.9.9 BETA";
    return main;
}

AppContext build_context(EmbeddedAssets assets) {
    AppContext context;
    AppConfig& config = context.config;
    config.windows.push_back(main_window_settings());
    config.csp = make_csp();
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.png",  "icons/icon.icns",  "icons/icon.ico"};
    config.external_bin = {"runtime-sidecar/llama-server"};
    if (!config.development_url.starts_with("http://")) throw std::logic_error("development address does not parse");

    context.assets = std::make_shared<AssetStore>(assets);

    auto version = parse_semantic_version(*config.version);
    if (!version) throw std::logic_error("version does not parse");
    context.package = PackageIdentity{*config.product_name, *version, "Vantor", "Vantor local-first desktop beta",
                                      "pexa-local"};
    // The catalog is built here, on the start-up thread, and only held: the
    // page's rights are the capability that was resolved from it.
    PermissionCatalog catalog = build_permission_catalog();
    // Copies the shared constant, because the authority keeps a capability of its own.
    Capability capability = page_capability();
    context.authority = std::make_shared<AccessAuthority>(std::move(catalog), std::move(capability));
    return context;
}
