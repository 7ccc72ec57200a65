#pragma once
// The page's files, compiled into the executable as Brotli streams.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct AssetFile {
    std::string_view path;  // "/index.html", "/assets/…"
    const unsigned char* data;
    std::size_t size;
};

struct EmbeddedAssets {
    std::span<const AssetFile> asset_files;      // sorted by path
    std::span<const std::string_view> script_hashes;  // "'sha256-…'", ascending byte order
};

// Defined by the generated table (vantor_assets); tests make their own.
EmbeddedAssets embedded_assets();

// The store that serves the page: decompresses a file anew on every request.
class AssetStore {
public:
    explicit AssetStore(EmbeddedAssets assets) : m_assets(assets) {}

    // The file's bytes, or nothing when the path is unknown or does not decompress.
    std::optional<std::string> get_asset(std::string_view path) const;
    // Every entry in table order: path and the stored, still compressed bytes.
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> list_assets() const;
    // The hash sources that apply to an HTML page: its own (none for any page
    // here), then the global script sources.
    std::vector<std::string> csp_hash_sources(std::string_view page_path) const;

private:
    EmbeddedAssets m_assets;
};
