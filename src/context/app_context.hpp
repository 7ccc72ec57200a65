#pragma once
// The compiled-in application context: identity, the main window, the
// content security policy, packaging facts, the page's access rights and
// the store of the embedded page. Built once at start-up; constant after.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/capability.hpp"
#include "context/csp.hpp"
#include "context/embedded_assets.hpp"

struct WindowSettings {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    std::optional<double> x, y;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    std::string title = "Vantor";
    bool fullscreen = false, focus = true, focusable = true, transparent = false, maximized = false;
    bool visible = true, decorations = true, always_on_bottom = false, always_on_top = false;
    bool visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false;
    bool shadow = true, incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false;
    bool use_https_scheme = false, javascript_disabled = false, allow_link_preview = true;
    bool general_autofill_enabled = true;
    std::optional<bool> devtools;
    // The remaining settings of the window record (window class name, title
    // bar style, scroll bar style, proxy, data store identifier and the
    // platform-specific ones) stay at their defaults and have no meaning here.
};

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nothing when it does not parse.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct AppConfig {
    std::optional<std::string> product_name = "Vantor";
    std::optional<std::string> version = "0.9.9-beta.1";
    std::string identifier = "app.pexa.local";
    std::vector<WindowSettings> windows;
    CspMap csp;
    bool freeze_prototype = false;
    std::string development_url = "http://localhost:5173/";
    std::string front_end_folder = "../dist";
    std::vector<std::string> icons;
    std::vector<std::string> external_bin;
};

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    AppConfig config;
    PackageIdentity package;
    std::shared_ptr<AccessAuthority> authority;
    std::shared_ptr<AssetStore> assets;
};

WindowSettings main_window_settings();

// Assembles the context from the embedded page. Throws only on a constant
// that does not parse, which the constants of this program never do.
AppContext build_context(EmbeddedAssets assets);
