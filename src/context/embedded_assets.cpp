#include "context/embedded_assets.hpp"

#include <brotli/decode.h>

// Decompresses an embedded file on each call, after a linear search for an exact path match. The
// store holds only views, so the embedded tables must outlive it.
std::optional<std::string> AssetStore::get_asset(std::string_view path) const {
    for (const auto& file : m_assets.asset_files) {
        if (file.path != path) continue;
        BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!state) return std::nullopt;
        std::string out;
        std::size_t available_in = file.size;
        const uint8_t* next_in = file.data;
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        // All input is handed over at once, so a request for more input means a truncated stream
        // and ends the loop as a failure. A 150000-byte file needs at least three rounds of the
        // 65536-byte buffer.
        while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            uint8_t buffer[65536];
            std::size_t available_out = sizeof buffer;
            uint8_t* next_out = buffer;
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
            out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
        }
        BrotliDecoderDestroyInstance(state);
        if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string_view, std::span<const unsigned char>>> AssetStore::list_assets() const {
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> entries;
    for (const auto& file : m_assets.asset_files) entries.emplace_back(file.path, std::span(file.data, file.size));
    return entries;
}

// The page path is ignored: each page gets the same global script hashes, copied into strings of
// their own.
std::vector<std::string> AssetStore::csp_hash_sources(std::string_view) const {
    return {m_assets.script_hashes.begin(), m_assets.script_hashes.end()};
}
